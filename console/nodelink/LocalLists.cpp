/*
 * Builds this console's list replies from the register in memory. Each mirror row becomes a fixed
 * wire record (TablIPTP, TablIPTZ, TablNoActUstr) in a vector, and buildRecordReply packs the
 * vector as code, length word and raw record bytes. pointList goes through PointListCache, which
 * rebuilds only when the mirror's point-list version moves. zoneList, zoneSummary and inactiveList
 * are built afresh on each call. forget only hands devices to the removal callback and leaves the
 * mirror as it is.
 */
#include "nodelink/LocalLists.h"

#include "can/RegisterMirror.h"
#include "can/RegisterQueries.h"
#include "core/Cp1251.h"
#include "nodelink/Messages.h"
#include "nodelink/Records.h"

namespace kelcon {

namespace {

// As the statements' readers turn a column into a record's field.
template <std::size_t N> void setText(char (&field)[N], const DbValue& value) {
    setTextField(field, toCp1251(value.toString()));
}

// Keeps the low eight bits and drops the rest: 300 becomes 44, and -1 becomes 255.
std::uint8_t lowByte(const DbValue& value) {
    return std::uint8_t(value.toInt64() & 0xFF);
}

// Gives buildRecordReply a span over the vector, which is then sent as its raw bytes, so an empty
// vector yields a reply with a zero payload length.
template <WireRecord T> QByteArray recordReply(Code code, const std::vector<T>& records) {
    return buildRecordReply<T>(code, std::span<const T>(records));
}

} // namespace

QByteArray LocalLists::pointList() {
    return pointList_.reply();
}

QByteArray LocalLists::zoneList() {
    return zoneListReply(mirror_);
}

QByteArray pointListReply(const RegisterMirror& mirror) {
    std::vector<TablIPTP> out;
    // rowCount is only an upper bound, since rows of other types are skipped below.
    out.reserve(std::size_t(mirror.rowCount()));
    for (const RegisterRow* row : pointListRows(mirror)) {
        // Only rows of type 2, 4 or 8 go into QTP.
        if (row->type != 2 && row->type != 4 && row->type != 8)
            continue;
        TablIPTP r;
        r.uzelIdent = std::int32_t(row->node);
        setText(r.nameUzel, row->nameUzel);
        r.priborNo = std::uint16_t(row->number);
        r.nomZdan = lowByte(row->nomZdan);
        r.typeNo = std::uint8_t(row->type);
        setText(r.nameZdan, row->nameZdan);
        // avar becomes 1 when any word is nonzero; if all are zero it keeps the value TablIPTP
        // starts with.
        for (const DbValue& word : row->avar) {
            if (word.toInt64() != 0)
                r.avar = 1;
        }
        out.push_back(r);
    }
    return recordReply(Code::QTP, out);
}

QByteArray PointListCache::reply() {
    // version_ starts empty, so the first call always builds; after that a call rebuilds only when
    // pointListVersion differs from the one last built.
    if (version_ != mirror_.pointListVersion()) {
        reply_ = pointListReply(mirror_);
        version_ = mirror_.pointListVersion();
    }
    // QByteArray is implicitly shared, so returning the cached reply copies no record bytes.
    return reply_;
}

QByteArray zoneListReply(const RegisterMirror& mirror) {
    std::vector<TablIPTZ> out;
    for (const ZoneListRow& row : zoneListRows(mirror)) {
        TablIPTZ r;
        r.uzelIdent = std::int32_t(row.node);
        setText(r.nameUzel, row.nameUzel);
        r.priborNo = std::uint16_t(row.number);
        r.nomZdan = lowByte(row.nomZdan);
        r.nomEtaz = lowByte(row.nomEtaz);
        r.nomZon = lowByte(row.nomZon);
        setText(r.nameEtaz, row.nameEtaz);
        setText(r.nameZdan, row.nameZdan);
        setText(r.nameZon, row.nameZon);
        r.nomKont = lowByte(row.nomKont);
        r.minTemp = lowByte(row.minTemp);
        r.avgTemp = lowByte(row.avgTemp);
        r.maxTemp = lowByte(row.maxTemp);
        // Any nonzero value counts as an alarm: 5 and -3 both give 1.
        r.avar = row.avar.toInt64() != 0 ? 1 : 0;
        out.push_back(r);
    }
    return recordReply(Code::QTZ, out);
}

QByteArray LocalLists::zoneSummary(std::uint8_t nomZdan, std::uint8_t nomEtaz) {
    // A zero building or floor means no filter on it: nomZdan 3 with nomEtaz 0 asks for every
    // floor of building 3.
    const TempSpread t =
        zoneTemperatures(mirror_, 0, nomZdan != 0 ? std::optional<int>(nomZdan) : std::nullopt,
                         nomEtaz != 0 ? std::optional<int>(nomEtaz) : std::nullopt, std::nullopt);
    return buildQtt(lowByte(t.min), lowByte(t.avg), lowByte(t.max));
}

QByteArray LocalLists::inactiveList() {
    const QDateTime now = clock_.now();
    std::vector<TablNoActUstr> out;
    // Both thresholds are minutes in the settings, turned into instants before now: a threshold of
    // 30 gives now minus 1800 seconds.
    for (const InactiveDevice& d :
         inactiveInRegister(mirror_, now.addSecs(-60 * qint64(state_.settings().neact02)),
                            now.addSecs(-60 * qint64(state_.settings().neact06)))) {
        TablNoActUstr r;
        r.uzelIdent = std::int32_t(d.node);
        r.priborNo = std::uint16_t(d.number);
        r.nomZdan = lowByte(d.nomZdan);
        r.typeNo = std::uint8_t(d.type & 0xFF);
        setText(r.nameZdan, d.nameZdan);
        r.lastDate = toDayCount(d.lastDate);
        out.push_back(r);
    }
    return recordReply(Code::QNW, out);
}

// Each device is passed to the callback once per occurrence, so a duplicate in the list is removed
// twice; the mirror is not changed here.
void LocalLists::forget(const std::vector<Device>& devices) {
    for (const Device& d : devices)
        remove_(d.node, d.number, d.type);
}

} // namespace kelcon
