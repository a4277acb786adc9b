/*
 * Keeps SPISKEL's rows in memory, grouped per controller (node, number, type) and sorted by
 * circuit, and applies frames to them as the SQL register does. load fills the mirror from the
 * table. update sorts a frame into items, applies each one to the rows, then reports each changed
 * row once through a callback, flagged when the row is new. byBuilding_ indexes controllers by
 * node and building number so that names can be spread without walking every row, and
 * pointListVersion_ grows whenever a change may alter what the heating-point list shows.
 * QueuedFrameStore feeds frames to the mirror and posts the changed rows and the frames to its
 * writer.
 */
#include "can/RegisterMirror.h"

#include "can/DeviceRegister.h"
#include "can/RegisterNames.h"
#include "storage/Db.h"

#include <algorithm>

namespace kelcon {

using namespace register_names;

namespace {

// What a CHAR column gives back: the text without the blanks it was padded with.
QString asStored(const QString& text) {
    // For example, "Zone 1  " becomes "Zone 1". Only trailing blanks go and leading ones stay, so
    // mirrored names compare equal to what the column returns.
    qsizetype n = text.size();
    while (n > 0 && text[n - 1] == u' ')
        --n;
    return text.left(n);
}

// NULL never equals a number, just as a NULL column never satisfies an equality condition in SQL.
bool equals(const DbValue& v, int x) {
    return !v.isNull() && v.toInt64() == x;
}

// What the heating-point list shows of a row, besides its key.
auto pointListFields(const RegisterRow& r) {
    // Returns references, so a caller that wants a snapshot must copy the values first.
    return std::tie(r.nameUzel, r.nameZdan, r.nomZdan, r.nomKont, r.avar);
}

// A controller's rows by circuit, the one without a circuit first: the first row, whose place a
// frame of the whole controller carries over to every row, is the same here and in the table.
std::size_t placeOf(const std::vector<RegisterRow>& rows, const RegisterRow& row) {
    // NULL sorts before every number and two NULLs tie. upper_bound puts a new row after its
    // equals: with circuits NULL, 0, 2 already present, a row with circuit 1 goes to index 2. The
    // rows must already be in this order, which every insertion through placeOf keeps.
    const auto before = [](const DbValue& a, const DbValue& b) {
        if (a.isNull() || b.isNull())
            return a.isNull() && !b.isNull();
        return a.toInt64() < b.toInt64();
    };
    return std::size_t(std::upper_bound(rows.begin(), rows.end(), row,
                                        [&](const RegisterRow& x, const RegisterRow& y) {
                                            return before(x.nomKont, y.nomKont);
                                        }) -
                       rows.begin());
}

} // namespace

void RegisterMirror::add(RegisterRow row) {
    // Every structural change bumps the version, even when the list would look the same.
    ++pointListVersion_;
    const DeviceKey device{row.node, row.number, row.type};
    indexBuilding(device, row.nomZdan);
    std::vector<RegisterRow>& rows = rows_[device];
    rows.insert(rows.begin() + std::ptrdiff_t(placeOf(rows, row)), std::move(row));
}

// Rows without a building number are not indexed and so never receive a spread name.
void RegisterMirror::indexBuilding(const DeviceKey& device, const DbValue& nomZdan) {
    // Entries are only added: one left behind by a row that moved is skipped by the lookup,
    // which checks every row it is given, and a controller has a handful of buildings at most.
    if (!nomZdan.isNull())
        byBuilding_[BuildingKey{device.node, nomZdan.toInt64()}].insert(device);
}

void RegisterMirror::load(DbConnection& db) {
    ++pointListVersion_;
    rows_.clear();
    byBuilding_.clear();
    // Replaces the whole mirror; add rebuilds the building index as rows arrive.
    db.forEach(registerSelect(), {}, [&](const DbRow& r) {
        // A row without its key is matched by no statement of the register.
        if (r.at(0).isNull() || r.at(2).isNull() || r.at(3).isNull())
            return true;
        add(registerRowOf(r));
        return true;
    });
}

int RegisterMirror::rowCount() const {
    int n = 0;
    for (const auto& rows : rows_)
        n += int(rows.size());
    return n;
}

void RegisterMirror::forEachRow(const std::function<void(const RegisterRow&)>& fn) const {
    for (const auto& rows : rows_)
        for (const RegisterRow& r : rows)
            fn(r);
}

// Returns null for an unknown controller and for one whose vector is empty, which rows_[device] in
// applyItem can leave behind. Otherwise it returns the first row: the one without a circuit, or
// else the lowest circuit.
const RegisterRow* RegisterMirror::find(UzelIdent node, int number, int type) const {
    const auto it = rows_.constFind(DeviceKey{node, number, type});
    return it == rows_.cend() || it->empty() ? nullptr : &it->front();
}

QString RegisterMirror::buildingName(UzelIdent node, int number, int type) const {
    const RegisterRow* row = find(node, number, type);
    // Trims blanks at both ends, unlike asStored.
    return row ? row->nameZdan.toString().trimmed() : QString();
}

// Leaves byBuilding_ entries in place; spread skips keys that no longer have rows.
void RegisterMirror::remove(UzelIdent node, int number, int type) {
    ++pointListVersion_;
    rows_.remove(DeviceKey{node, number, type});
}

// Drops the rows whose RegisterKey equals key and puts the stored ones in at their sorted places;
// a controller left with no rows loses its entry.
void RegisterMirror::correct(const RegisterKey& key, const QList<RegisterRow>& stored) {
    ++pointListVersion_;
    const DeviceKey device{key.node, key.number, key.type};
    std::vector<RegisterRow>& rows = rows_[device];
    std::erase_if(rows, [&](const RegisterRow& r) { return RegisterKey::of(r) == key; });
    for (const RegisterRow& r : stored) {
        indexBuilding(device, r.nomZdan);
        rows.insert(rows.begin() + std::ptrdiff_t(placeOf(rows, r)), r);
    }
    if (rows.empty())
        rows_.remove(device);
}

// changed is called only after all items are applied, so it sees each row's final values.
void RegisterMirror::update(const TCanFrame& frame, UzelIdent node, const Changed& changed) {
    std::vector<Touched> touched;
    const std::vector<RegisterItem> items = registerItems(frame);
    if (items.empty())
        applyItem(frame, node, RegisterItem{}, touched);
    for (const RegisterItem& item : items)
        applyItem(frame, node, item, touched);
    // Each row once, as it stands after the whole frame; a row new with this frame is inserted.
    for (std::size_t i = 0; i < touched.size(); ++i) {
        // A row touched more than once is reported at its first entry, and it counts as inserted
        // if any of its entries was an insert. For example, if one item creates circuit 3's row
        // and a second item updates it, there is one call, with insert true.
        const Touched& t = touched[i];
        bool seen = false, insert = t.insert;
        for (std::size_t j = 0; j < i && !seen; ++j)
            seen = touched[j].device == t.device && touched[j].index == t.index;
        if (seen)
            continue;
        for (std::size_t j = i + 1; j < touched.size(); ++j)
            insert =
                insert || (touched[j].device == t.device && touched[j].index == t.index && touched[j].insert);
        // Every touched entry names a row that was found in or inserted into rows_[t.device], and
        // indices were shifted at each insert, so the lookup lands on that row.
        changed(rows_[t.device][t.index], insert);
    }
}

void RegisterMirror::applyItem(const TCanFrame& f, UzelIdent node, const RegisterItem& item,
                               std::vector<Touched>& touched) {
    const std::uint32_t w = f.ident;
    const int number = deviceNumber(w);
    const int type = deviceType(w);
    const auto [zoneItem, tempItem, alarmItem, avarColumn, nomKont] = itemTarget(w, item);
    // Zone and temperature items reach only the rows of their circuit; other items reach every row
    // of the controller.
    const bool byKont = zoneItem || tempItem;

    const DeviceKey device{node, number, type};
    std::vector<RegisterRow>& rows = rows_[device];
    // A row whose circuit is NULL never matches a circuit item.
    const auto matches = [&](const RegisterRow& r) { return !byKont || equals(r.nomKont, nomKont); };

    Place p;
    p.nomKont = nomKont;
    // Because rows are sorted by circuit, the first match is the row the SQL select takes with its
    // order by.
    const auto first = std::find_if(rows.begin(), rows.end(), matches);
    const bool found = first != rows.end();
    if (found) {
        p.zdan = NameBytes::fromText(first->nameZdan.toString());
        p.nomZdan = first->nomZdan.toInt();
        p.etaz = NameBytes::fromText(first->nameEtaz.toString());
        p.nomEtaz = first->nomEtaz.toInt();
        p.zon = NameBytes::fromText(first->nameZon.toString());
        p.nomZon = first->nomZon.toInt();
        p.nomKont = first->nomKont.toInt();
    }

    applyNameFrame(f, p);

    // Names are kept without trailing blanks so they match what load reads back from the table.
    const QString nameUzel = asStored(nodeName_ ? nodeName_(node) : QString());
    const QDateTime now = clock_.now();
    const QString zdan = asStored(p.zdan.text());
    const QString etaz = asStored(p.etaz.text());

    if (!found) {
        RegisterRow r;
        r.node = node;
        r.number = number;
        r.type = type;
        r.nameUzel = nameUzel;
        r.nomZdan = p.nomZdan;
        r.nameZdan = zdan;
        r.nomEtaz = p.nomEtaz;
        r.nameEtaz = etaz;
        r.nomZon = p.nomZon;
        r.nomKont = p.nomKont;
        r.nameZon = asStored(p.zon.text());
        r.lastDate = now;
        r.tempZon = tempItem ? int(item.value) : kNoValue;
        // avarColumn counts SpisAvar columns from 1, while avar is indexed from 0.
        if (alarmItem)
            r.avar[std::size_t(avarColumn - 1)] = int(item.value);
        indexBuilding(device, r.nomZdan);
        ++pointListVersion_;
        const std::size_t at = placeOf(rows, r);
        rows.insert(rows.begin() + std::ptrdiff_t(at), std::move(r));
        // The insert shifts later rows of this controller, so earlier touched entries at or after
        // the new index move up by one.
        for (Touched& t : touched) {
            if (t.device == device && t.index >= at)
                ++t.index;
        }
        touched.push_back({device, at, true});
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            RegisterRow& r = rows[i];
            if (!matches(r))
                continue;
            // Copies the shown fields into values before the edit, so the comparison after it can
            // tell whether this row's list line changed.
            const auto shown =
                std::apply([](const auto&... f) { return std::make_tuple(f...); }, pointListFields(r));
            r.nameZdan = zdan;
            if (!equals(r.nomZdan, p.nomZdan)) {
                r.nomZdan = p.nomZdan;
                indexBuilding(device, r.nomZdan);
            }
            r.lastDate = now;
            r.nomEtaz = p.nomEtaz;
            r.nameEtaz = etaz;
            r.nameUzel = nameUzel;
            if (alarmItem) {
                r.avar[std::size_t(avarColumn - 1)] = int(item.value);
            } else if (zoneItem) {
                r.nameZon = asStored(p.zon.text());
                r.nomZon = p.nomZon;
            } else if (tempItem) {
                r.tempZon = int(item.value);
            }
            if (pointListFields(r) != shown)
                ++pointListVersion_;
            touched.push_back({device, i, false});
        }
    }

    // Names shared by several rows follow the controller that reports them: every rule below
    // asks for the building, so the building's controllers are all there is to look at.
    const auto spread = [&](auto&& applies, auto&& set) {
        // Only controllers indexed under this node and building are visited; entries whose rows
        // are gone or no longer match are skipped.
        const auto building = byBuilding_.constFind(BuildingKey{node, p.nomZdan});
        if (building == byBuilding_.cend())
            return;
        for (const DeviceKey& other : *building) {
            const auto found = rows_.find(other);
            if (found == rows_.end())
                continue;
            std::vector<RegisterRow>& its = *found;
            for (std::size_t i = 0; i < its.size(); ++i) {
                RegisterRow& r = its[i];
                if (r.node == node && applies(r)) {
                    set(r);
                    touched.push_back({other, i, false});
                }
            }
        }
    };
    if (item.kind == register_item::kBuildingName) {
        spread([&](const RegisterRow& r) { return equals(r.nomZdan, p.nomZdan); },
               [&](RegisterRow& r) {
                   // Of the spread names only the building name is among pointListFields, so floor
                   // and zone spreads leave the version unchanged.
                   if (r.nameZdan != DbValue(zdan))
                       ++pointListVersion_;
                   r.nameZdan = zdan;
               });
    } else if (item.kind == register_item::kFloorName) {
        spread(
            [&](const RegisterRow& r) {
                return r.type == 6 && equals(r.nomZdan, p.nomZdan) && equals(r.nomEtaz, p.nomEtaz);
            },
            [&](RegisterRow& r) { r.nameEtaz = etaz; });
    } else if (zoneItem && p.nomZon != 0) {
        const QString zon = asStored(p.zon.text());
        spread(
            [&](const RegisterRow& r) {
                return r.type == 6 && equals(r.nomZdan, p.nomZdan) && equals(r.nomEtaz, p.nomEtaz) &&
                       equals(r.nomZon, p.nomZon);
            },
            [&](RegisterRow& r) { r.nameZon = zon; });
    }
}

// Each row the frame changed is posted to the writer once, together with its insert flag.
void QueuedFrameStore::updateRegister(const TCanFrame& frame, UzelIdent node) {
    mirror_.update(frame, node,
                   [this](const RegisterRow& row, bool insert) { writer_.postRow(row, insert); });
}

// The frame goes to the writer without touching the mirror.
void QueuedFrameStore::logFrame(const TCanFrame& frame, const QDateTime& receiveTime, UzelIdent node) {
    writer_.postFrame(frame, receiveTime, node);
}

} // namespace kelcon
