#pragma once

// A realistic plant in a console's device register: two buildings of the own bus with heating
// points and zone controllers on several floors, a GSM node with its boiler house, some devices in
// alarm and some silent for hours. Used by the screenshot tool and by the window tests.

#include "storage/Db.h"

#include <QDateTime>
#include <QString>

#include <vector>

namespace plant {

struct Device {
    int node;
    const char* nodeName;
    int number;
    int type;
    int building;
    const char* buildingName;
    int floor = 0;
    const char* floorName = "";
    int circuit = 0;
    int zone = 0;
    const char* zoneName = "";
    int temp = 150;
    int alarm = 0;
    int silentMinutes = 0; // last heard this long before `now`
};

inline const std::vector<Device>& devices() {
    static const std::vector<Device> list = {
        {0, "", 5, 8, 1, "Школа №5", 0, "", 0, 0, "", 150, 1},
        {0, "", 12, 4, 1, "Школа №5"},
        {0, "", 21, 2, 2, "Больница"},
        {0, "", 22, 2, 2, "Больница", 0, "", 0, 0, "", 150, 4, 180},
        {0, "", 30, 8, 2, "Больница"},
        {0, "", 101, 6, 1, "Школа №5", 1, "1 этаж", 0, 1, "Класс 1", 21},
        {0, "", 101, 6, 1, "Школа №5", 1, "1 этаж", 1, 2, "Класс 2", 22},
        {0, "", 102, 6, 1, "Школа №5", 1, "1 этаж", 0, 3, "Спортзал", 17, 2},
        {0, "", 103, 6, 1, "Школа №5", 2, "2 этаж", 0, 4, "Кабинет", 23},
        {0, "", 103, 6, 1, "Школа №5", 2, "2 этаж", 1, 5, "", 20},
        {0, "", 111, 6, 2, "Больница", 1, "1 этаж", 0, 6, "Палата 1", 24},
        {0, "", 111, 6, 2, "Больница", 1, "1 этаж", 2, 0, "", 19},
        {0, "", 50, 7, 2, "Больница", 0, "", 0, 0, "", 150, 0, 600},
        {7, "Поселок Северный", 40, 2, 3, "Котельная"},
        {7, "Поселок Северный", 41, 4, 3, "Котельная", 0, "", 0, 0, "", 150, 1},
    };
    return list;
}

// Adds the plant's rows to SPISKEL of an open event database.
inline void fill(kelcon::DbConnection& db, const QDateTime& now) {
    for (const Device& d : devices()) {
        db.execute(QStringLiteral(
                       "insert into SPISKEL (UZELIDENT,NAMEUZEL,PRIBORNO,TYPENO,LASTDATE,NOMZDAN,NAMEZDAN,"
                       "NOMETAZ,NAMEETAZ,NOMKONT,NOMZON,NAMEZON,TEMPZON,SPISAVAR1) values (:U,:NU,:P,:T,"
                       ":L,:Z,:NZ,:E,:NE,:K,:ZO,:NZO,:TZ,:A)"),
                   {{QStringLiteral("U"), d.node},
                    {QStringLiteral("NU"), QString::fromUtf8(d.nodeName)},
                    {QStringLiteral("P"), d.number},
                    {QStringLiteral("T"), d.type},
                    {QStringLiteral("L"), now.addSecs(-60 * qint64(d.silentMinutes))},
                    {QStringLiteral("Z"), d.building},
                    {QStringLiteral("NZ"), QString::fromUtf8(d.buildingName)},
                    {QStringLiteral("E"), d.floor},
                    {QStringLiteral("NE"), QString::fromUtf8(d.floorName)},
                    {QStringLiteral("K"), d.circuit},
                    {QStringLiteral("ZO"), d.zone},
                    {QStringLiteral("NZO"), QString::fromUtf8(d.zoneName)},
                    {QStringLiteral("TZ"), d.temp},
                    {QStringLiteral("A"), d.alarm}});
    }
    db.commit();
}

} // namespace plant
