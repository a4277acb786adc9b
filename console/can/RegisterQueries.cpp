/*
 * Computes the register's lists from the in-memory mirror, row for row as the list statements
 * compute them from SPISKEL. Each function walks every row once through forEachRow and filters on
 * type and columns. It then either collects rows to sort afterwards, or merges them in a std::map
 * whose tuple keys fix both the grouping and the output order. Columns become optional keys, so
 * NULL orders before any value and texts compare by their Windows-1251 bytes. Aggregate folds a
 * group's non-NULL integers into a minimum, a maximum and a truncated average, and grouped lines
 * always come before the ungrouped ones.
 */
#include "can/RegisterQueries.h"

#include "can/RegisterMirror.h"
#include "core/Cp1251.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>

namespace kelcon {

namespace {

// A column as the statements sort and group it: NULL before every value, texts by their bytes.
using TextKey = std::optional<QByteArray>;
using IntKey = std::optional<qint64>;

// NULL stays an empty optional, which compares below every filled one; a text becomes its
// Windows-1251 bytes, so order and grouping follow those bytes rather than Unicode order.
TextKey textKey(const DbValue& v) {
    return v.isNull() ? TextKey() : TextKey(toCp1251(v.toString()));
}

IntKey intKey(const DbValue& v) {
    return v.isNull() ? IntKey() : IntKey(v.toInt64());
}

// A NULL column never equals a given number.
bool equals(const DbValue& v, int x) {
    return !v.isNull() && v.toInt64() == x;
}

// min, max and avg over the values that are not NULL; avg as the engine gives it for a SMALLINT
// column (a whole number, cut toward zero).
struct Aggregate {
    qint64 min = 0, max = 0, sum = 0, count = 0;
    void add(const DbValue& v) {
        if (v.isNull())
            return;
        const qint64 x = v.toInt64();
        // The first counted value sets min and max directly, so the zero start values never reach
        // the result; for example, 5 then -3 give min -3 and max 5.
        min = count == 0 ? x : std::min(min, x);
        max = count == 0 ? x : std::max(max, x);
        sum += x;
        ++count;
    }
    DbValue minValue() const { return count ? DbValue(min) : DbValue(); }
    DbValue maxValue() const { return count ? DbValue(max) : DbValue(); }
    // Integer division cuts toward zero: 20, 21 and 21 give 62 / 3 = 20, and -3 and -4 give -7 / 2
    // = -3.
    DbValue avgValue() const { return count ? DbValue(sum / count) : DbValue(); }
};

} // namespace

// KEL-06 (type 6) rows merge in an ordered map, whose key order is also their output order; every
// other row stays one line and is sorted by node, number and type afterwards.
std::vector<InactiveDevice> inactiveInRegister(const RegisterMirror& mirror, const QDateTime& neact02,
                                               const QDateTime& neact06) {
    // KEL-06: one line per (last activity, building name, building, node), its lowest number.
    using GroupKey = std::tuple<QDateTime, TextKey, IntKey, UzelIdent>;
    std::map<GroupKey, InactiveDevice> zones;
    std::vector<InactiveDevice> others;
    mirror.forEachRow([&](const RegisterRow& r) {
        // A row with no last activity is left out, whatever the thresholds.
        if (r.lastDate.isNull())
            return;
        const QDateTime last = r.lastDate.toDateTime();
        const bool zone = r.type == 6;
        // Only strictly earlier times count: a row last heard exactly at its threshold is still
        // active.
        if (last >= (zone ? neact06 : neact02))
            return;
        InactiveDevice d{r.node, r.number, r.type, r.nomZdan, r.nameZdan, last};
        if (!zone) {
            others.push_back(std::move(d));
            return;
        }
        const auto [it, added] =
            zones.try_emplace(GroupKey{last, textKey(r.nameZdan), intKey(r.nomZdan), r.node}, d);
        // A later row with the same key keeps the first row's fields and only lowers the number;
        // for example, rows 12 and 9 give one line numbered 9.
        if (!added)
            it->second.number = std::min(it->second.number, r.number);
    });
    std::sort(others.begin(), others.end(), [](const InactiveDevice& a, const InactiveDevice& b) {
        return std::tie(a.node, a.number, a.type) < std::tie(b.node, b.number, b.type);
    });
    std::vector<InactiveDevice> out;
    out.reserve(zones.size() + others.size());
    for (auto& [key, d] : zones)
        out.push_back(std::move(d));
    std::move(others.begin(), others.end(), std::back_inserter(out));
    return out;
}

// The sort runs on node name, building name, type and number; node and circuit last break ties
// between rows that match on all the rest.
std::vector<const RegisterRow*> pointListRows(const RegisterMirror& mirror) {
    // Each row's key is made once: a city's register has tens of thousands of rows, and the
    // remote consoles ask for this list several times a second.
    using Key = std::tuple<TextKey, TextKey, int, int, UzelIdent, IntKey>;
    std::vector<std::pair<Key, const RegisterRow*>> keyed;
    keyed.reserve(std::size_t(mirror.rowCount()));
    mirror.forEachRow([&](const RegisterRow& r) {
        if (r.type != 6)
            keyed.emplace_back(
                Key{textKey(r.nameUzel), textKey(r.nameZdan), r.type, r.number, r.node, intKey(r.nomKont)},
                &r);
    });
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const RegisterRow*> rows;
    rows.reserve(keyed.size());
    for (const auto& [key, row] : keyed)
        rows.push_back(row);
    return rows;
}

// KEL-06 rows with a nonzero zone number are grouped by building, floor and zone (name and number
// each), node and node name. Rows with zone 0 are listed one by one, and rows whose zone is NULL
// are left out.
std::vector<ZoneListRow> zoneListRows(const RegisterMirror& mirror) {
    using GroupKey = std::tuple<TextKey, IntKey, TextKey, IntKey, TextKey, IntKey, UzelIdent, TextKey>;
    struct Group {
        ZoneListRow row;
        Aggregate kont, temp, avar;
    };
    std::map<GroupKey, Group> zones;
    std::vector<ZoneListRow> single;
    mirror.forEachRow([&](const RegisterRow& r) {
        if (r.type != 6 || r.nomZon.isNull())
            return;
        ZoneListRow z;
        z.node = r.node;
        z.nameUzel = r.nameUzel;
        z.nameZdan = r.nameZdan;
        z.nomZdan = r.nomZdan;
        z.nameEtaz = r.nameEtaz;
        z.nomEtaz = r.nomEtaz;
        z.nameZon = r.nameZon;
        z.nomZon = r.nomZon;
        z.number = r.number;
        // A zone-0 row is not aggregated: its own circuit and first alarm word are shown, and its
        // temperature fills min, average and max alike.
        if (r.nomZon.toInt64() == 0) {
            z.nomKont = r.nomKont;
            z.minTemp = z.avgTemp = z.maxTemp = r.tempZon;
            z.avar = r.avar[0];
            single.push_back(std::move(z));
            return;
        }
        const GroupKey key{textKey(r.nameZdan),
                           intKey(r.nomZdan),
                           textKey(r.nameEtaz),
                           intKey(r.nomEtaz),
                           textKey(r.nameZon),
                           intKey(r.nomZon),
                           r.node,
                           textKey(r.nameUzel)};
        // The first row of a group supplies the descriptive columns. Every row, that first one
        // included, then lowers the number and adds its circuit, temperature and first alarm word
        // to the aggregates, NULLs skipped.
        Group& g = zones.try_emplace(key, Group{z, {}, {}, {}}).first->second;
        g.row.number = std::min(g.row.number, r.number);
        g.kont.add(r.nomKont);
        g.temp.add(r.tempZon);
        g.avar.add(r.avar[0]);
    });
    // Ungrouped lines sort by node, number and circuit, with a NULL circuit first.
    std::sort(single.begin(), single.end(), [](const ZoneListRow& a, const ZoneListRow& b) {
        return std::make_tuple(a.node, a.number, intKey(a.nomKont)) <
               std::make_tuple(b.node, b.number, intKey(b.nomKont));
    });
    std::vector<ZoneListRow> out;
    out.reserve(zones.size() + single.size());
    // A group shows its lowest circuit and its highest first alarm word; each is NULL when no row
    // of the group had a value.
    for (auto& [key, g] : zones) {
        g.row.nomKont = g.kont.minValue();
        g.row.minTemp = g.temp.minValue();
        g.row.avgTemp = g.temp.avgValue();
        g.row.maxTemp = g.temp.maxValue();
        g.row.avar = g.avar.maxValue();
        out.push_back(std::move(g.row));
    }
    std::move(single.begin(), single.end(), std::back_inserter(out));
    return out;
}

TempSpread zoneTemperatures(const RegisterMirror& mirror, UzelIdent node, std::optional<int> nomZdan,
                            std::optional<int> nomEtaz, std::optional<int> nomZon) {
    Aggregate temp;
    // A filter left empty matches any value; a given one needs an equal column, so a NULL column
    // never passes it.
    mirror.forEachRow([&](const RegisterRow& r) {
        if (r.type != 6 || r.node != node || (nomZdan && !equals(r.nomZdan, *nomZdan)) ||
            (nomEtaz && !equals(r.nomEtaz, *nomEtaz)) || (nomZon && !equals(r.nomZon, *nomZon)))
            return;
        temp.add(r.tempZon);
    });
    return TempSpread{temp.minValue(), temp.avgValue(), temp.maxValue()};
}

} // namespace kelcon
