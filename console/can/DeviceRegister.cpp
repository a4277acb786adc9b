/*
 * Turns each CAN frame into register items and writes them into SPISKEL through SQL. registerItems
 * reads the identifier word and data bytes into a list of at most seven (kind, value) pairs.
 * update runs applyItem once per pair, or once with an empty item when the frame yields none.
 * applyItem reads the controller's first matching row and lets the frame change that place. It
 * then inserts a row when none was found or updates the existing ones, and finally copies
 * building, floor or zone names to the other rows that share them.
 */
#include "can/DeviceRegister.h"

#include "can/RegisterNames.h"

#include "core/Cp1251.h"
#include "storage/Db.h"

namespace kelcon {

using namespace register_names;

namespace {

// Narrows a statement to one circuit; the select and the update both use it for zone-name and
// temperature items, and each time NomerKont must be bound in the parameters.
QString nomKontFilter() {
    return QStringLiteral(" and NomKont=:NomerKont");
}

} // namespace

// The branches are tried in order and the first match decides, so a frame that passes a name test
// is never also read as alarm words.
std::vector<RegisterItem> registerItems(const TCanFrame& f) {
    const std::uint32_t w = f.ident;
    const int len = f.dataLength();
    const int type = deviceType(w);
    // Keeps only the masked bits of the word; the later branches compare them against fixed class
    // values.
    const std::uint32_t cls = w & 0x8000FF0Fu;
    std::vector<RegisterItem> items;

    if (isBuildingName(w) && len > 3) {
        items.push_back({register_item::kBuildingName, 0});
    } else if (isZoneName(w) && type == 6 && len > 3) {
        items.push_back({register_item::kZoneName, 0});
    } else if (isFloorName(w) && type == 6 && len > 3) {
        items.push_back({register_item::kFloorName, 0});
    } else if (cls == 0 && type == 6 && len > 1) {
        // The value is the second data byte, stored in the one alarm column this kind names.
        items.push_back({register_item::kKel06Alarm, f.data[1]});
    } else if (cls == 0x8000FF09u && type == 6 && len > 1) {
        // Zone temperatures: parameter 0 of zone circuits 0-5.
        for (int i = 0; i < 4 && 2 * i < len; ++i) {
            // Data come as (code, value) byte pairs, at most four. A code whose low five bits are
            // zero and whose top three bits are 0-5 names a zone circuit: code 0x40 gives circuit
            // 2, so kind kZoneTemp0 + 2 = 14, and the value is the byte after it. Other codes are
            // dropped.
            const int code = f.data[std::size_t(2 * i)];
            if ((code & 0x1F) == 0 && (code >> 5) <= 5)
                items.push_back({register_item::kZoneTemp0 + (code >> 5), f.data[std::size_t(2 * i + 1)]});
        }
    } else if (cls == 1 && len == 0) {
        // A frame with no data in this class yields all seven alarm words (kinds 2-8) with value
        // 0, so each of SpisAvar1-7 is written as 0.
        for (int kind = register_item::kAlarmWord0; kind <= register_item::kAlarmWord6; ++kind)
            items.push_back({kind, 0});
    } else if ((cls == 0 && len > 1) || cls == 0x8000FF0Bu) {
        for (int i = 0; i < 4 && 2 * i < len; ++i) {
            const int code = f.data[std::size_t(2 * i)];
            // Codes 0-6 select alarm words 0-6, and higher codes are skipped. For example, code 3
            // with value 0x12 becomes kind kAlarmWord0 + 3 = 5 with value 0x12.
            if (code <= 6)
                items.push_back({register_item::kAlarmWord0 + code, f.data[std::size_t(2 * i + 1)]});
        }
    }
    if (items.size() > 7)
        items.resize(7);
    return items;
}

void DeviceRegister::update(const TCanFrame& frame, UzelIdent node) {
    const std::vector<RegisterItem> items = registerItems(frame);
    // A frame that yields no items still refreshes the row's time, node name and place, because
    // the default item has kind kNone and value 0.
    if (items.empty()) {
        applyItem(frame, node, RegisterItem{});
        return;
    }
    // Each item runs its own select and write, so a later item reads what an earlier one stored.
    for (const RegisterItem& item : items)
        applyItem(frame, node, item);
}

// The key is node, device number and type taken from the identifier word. Zone and temperature
// items narrow it to one circuit; every other item reaches all of the controller's rows.
void DeviceRegister::applyItem(const TCanFrame& f, UzelIdent node, const RegisterItem& item) {
    const std::uint32_t w = f.ident;
    const int number = deviceNumber(w);
    const int type = deviceType(w);
    // The three flags pick the column group written below, avarColumn is the SpisAvar number, and
    // nomKont is the circuit bound as NomerKont.
    const auto [zoneItem, tempItem, alarmItem, avarColumn, nomKont] = itemTarget(w, item);

    DbParams key{{QStringLiteral("NomerUstr"), number},
                 {QStringLiteral("TypeUstr"), type},
                 {QStringLiteral("Uzel_ID"), node}};
    // Only the columns the update carries over: this runs for every frame, and fetching the whole
    // row (a time stamp and four texts more to decode) costs a quarter of the dispatch.
    QString select = QStringLiteral("select NameZdan, NomZdan, NameEtaz, NomEtaz, NameZon, NomZon, NomKont "
                                    "from SPISKEL where PriborNo=:NomerUstr "
                                    "and TypeNo=:TypeUstr and UzelIdent=:Uzel_ID");
    if (zoneItem || tempItem) {
        select += nomKontFilter();
        key.set(QStringLiteral("NomerKont"), nomKont);
    }
    // The controller's first row is its lowest circuit, as in the register in memory.
    select += QStringLiteral(" order by NomKont");

    Place p;
    // Seeded with the item's circuit, so a new row takes it when no stored row is found.
    p.nomKont = nomKont;
    bool found = false;
    // Returning false stops the walk after the first row, which the order by makes the lowest
    // circuit; found records that any row exists.
    db_.forEach(select, key, [&](const DbRow& row) {
        p.zdan = NameBytes::fromText(row.toString(QStringLiteral("NAMEZDAN")));
        p.nomZdan = row.toInt(QStringLiteral("NOMZDAN"));
        p.etaz = NameBytes::fromText(row.toString(QStringLiteral("NAMEETAZ")));
        p.nomEtaz = row.toInt(QStringLiteral("NOMETAZ"));
        p.zon = NameBytes::fromText(row.toString(QStringLiteral("NAMEZON")));
        p.nomZon = row.toInt(QStringLiteral("NOMZON"));
        p.nomKont = row.toInt(QStringLiteral("NOMKONT"));
        found = true;
        return false;
    });

    // Runs after the read, so the frame changes the stored place rather than a blank one;
    // everything written below is taken from p.
    applyNameFrame(f, p);

    DbParams params = key;
    params.set(QStringLiteral("NamZd"), p.zdan.text());
    params.set(QStringLiteral("NomerZd"), p.nomZdan);
    params.set(QStringLiteral("NamEt"), p.etaz.text());
    params.set(QStringLiteral("NomerEt"), p.nomEtaz);
    // Without a node-name function, the node's name is written as an empty string.
    params.set(QStringLiteral("NamUzel"), nodeName_ ? nodeName_(node) : QString());
    params.set(QStringLiteral("DateTime"), clock_.now());

    // The first frame of this controller, or of this circuit for zone and temperature items,
    // inserts one row holding the whole place.
    if (!found) {
        params.set(QStringLiteral("NomerKont"), p.nomKont);
        params.set(QStringLiteral("NomerZon"), p.nomZon);
        params.set(QStringLiteral("NamZon"), p.zon.text());
        // A row created by any item other than a temperature gets kNoValue as its temperature.
        params.set(QStringLiteral("TekTempZ"), tempItem ? int(item.value) : kNoValue);
        // Alarm words the item does not carry stay NULL, as they always have; readers take NULL as 0.
        for (int i = 1; i <= 7; ++i)
            params.set(QStringLiteral("Avar%1").arg(i), DbValue());
        if (alarmItem)
            params.set(QStringLiteral("Avar%1").arg(avarColumn), int(item.value));
        db_.execute(
            QStringLiteral("insert into SPISKEL (UzelIdent, NameUzel, PriborNo, TypeNo, NomZdan, NameZdan, "
                           "NomEtaz, NameEtaz, NomZon, NomKont, NameZon, LastDate, TempZon, SpisAvar1, "
                           "SpisAvar2, SpisAvar3, SpisAvar4, SpisAvar5, SpisAvar6, SpisAvar7) "
                           "values (:Uzel_ID, :NamUzel, :NomerUstr, :TypeUstr, :NomerZd, :NamZd, :NomerEt, "
                           ":NamEt, :NomerZon, :NomerKont, :NamZon, :DateTime, :TekTempZ, :Avar1, :Avar2, "
                           ":Avar3, :Avar4, :Avar5, :Avar6, :Avar7)"),
            params);
    } else {
        // Every update rewrites the building, floor, time and node name; at most one more column
        // group follows, chosen by the item.
        QString sql =
            QStringLiteral("update SPISKEL set NameZdan=:NamZd, NomZdan=:NomerZd, LastDate=:DateTime, "
                           "NomEtaz=:NomerEt, NameEtaz=:NamEt, NameUzel=:NamUzel");
        if (alarmItem) {
            sql += QStringLiteral(", SpisAvar%1=:Avar").arg(avarColumn);
            params.set(QStringLiteral("Avar"), int(item.value));
        } else if (zoneItem) {
            sql += QStringLiteral(", NameZon=:NamZon, NomZon=:NomerZon");
            params.set(QStringLiteral("NamZon"), p.zon.text());
            params.set(QStringLiteral("NomerZon"), p.nomZon);
        } else if (tempItem) {
            sql += QStringLiteral(", TempZon=:TekTempZ");
            params.set(QStringLiteral("TekTempZ"), int(item.value));
        }
        sql += QStringLiteral(" where UzelIdent=:Uzel_ID and PriborNo=:NomerUstr and TypeNo=:TypeUstr");
        // Zone and temperature items change only their circuit's row; the others change every row
        // of the controller.
        if (zoneItem || tempItem)
            sql += nomKontFilter();
        db_.execute(sql, params);
    }

    // Names shared by several rows follow the controller that reports them.
    if (item.kind == register_item::kBuildingName) {
        // The building name goes to every row of this node with the same building number, whatever
        // its device type.
        db_.execute(QStringLiteral(
                        "update SPISKEL set NameZdan=:NamZd where UzelIdent=:Uzel_ID and NomZdan=:NomerZd"),
                    {{QStringLiteral("NamZd"), p.zdan.text()},
                     {QStringLiteral("Uzel_ID"), node},
                     {QStringLiteral("NomerZd"), p.nomZdan}});
    } else if (item.kind == register_item::kFloorName) {
        // Floor names reach only type-6 rows in the same building and on the same floor.
        db_.execute(QStringLiteral("update SPISKEL set NameEtaz=:NamEt where TypeNo=6 and UzelIdent=:Uzel_ID "
                                   "and NomZdan=:NomerZd and NomEtaz=:NomerEt"),
                    {{QStringLiteral("NamEt"), p.etaz.text()},
                     {QStringLiteral("Uzel_ID"), node},
                     {QStringLiteral("NomerZd"), p.nomZdan},
                     {QStringLiteral("NomerEt"), p.nomEtaz}});
    } else if (zoneItem && p.nomZon != 0) {
        // Zone names are spread only for a nonzero zone number, and only to type-6 rows with the
        // same building, floor and zone.
        db_.execute(QStringLiteral("update SPISKEL set NameZon=:NamZon where TypeNo=6 and UzelIdent=:Uzel_ID "
                                   "and NomZdan=:NomerZd and NomEtaz=:NomerEt and NomZon=:NomerZon"),
                    {{QStringLiteral("NamZon"), p.zon.text()},
                     {QStringLiteral("Uzel_ID"), node},
                     {QStringLiteral("NomerZd"), p.nomZdan},
                     {QStringLiteral("NomerEt"), p.nomEtaz},
                     {QStringLiteral("NomerZon"), p.nomZon}});
    }
}

} // namespace kelcon
