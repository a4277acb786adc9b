/*
 * Checks the alarm-line texts that alarmText and typeAlarmText produce from bus frames. Each frame
 * is built for device 12 of a chosen type, with a frame class OR-ed into its identifier. It then
 * goes through alarmText along with a stubbed register of building and node names, and both the
 * text and the signal flag are compared. A table of cases covers joining, padding, missing texts
 * and nodes. A per-type table holds every bit's text, checked with all bits set. A counter shows
 * that the register is consulted only when an alarm line results.
 */
#include "can/AlarmText.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

using namespace kelcon;

namespace {

// The one device number in every frame. registerNames matches on it, and every expected line ends
// with it as "адрес № 0012".
constexpr int kNomer = 12;

// The identifier is makeDeviceKey(kNomer, type) OR-ed with the class bits. len takes the full
// count of `data`, but at most eight bytes are copied, so an empty list gives a frame of length 0.
TCanFrame frame(int type, std::uint32_t cls, std::vector<int> data) {
    TCanFrame f;
    f.ident = makeDeviceKey(kNomer, type) | cls;
    f.len = std::uint8_t(data.size());
    for (std::size_t i = 0; i < data.size() && i < 8; ++i)
        f.data[i] = std::uint8_t(data[i]);
    return f;
}

// The register knows building names only for node 3 and for device 12 of type 2 on the own bus.
AlarmNames registerNames() {
    AlarmNames n;
    // Only two node, number and type combinations get a name, and both names are padded with
    // blanks. The expected lines show them trimmed inside parentheses, as "(Школа)". Any other
    // combination returns an empty string, and those lines have no parentheses at all.
    n.buildingName = [](UzelIdent uzel, int nomer, int type) {
        if (uzel == 3 && nomer == kNomer && type == 8)
            return QStringLiteral(" Котельная ");
        if (uzel == 0 && nomer == kNomer && type == 6)
            return QStringLiteral("Школа     ");
        return QString();
    };
    // Only node 3 has a name. The case on node 7 therefore expects the empty quotes of "на
    // узле\"\"".
    n.nodeName = [](UzelIdent uzel) { return uzel == 3 ? QStringLiteral("Северный") : QString(); };
    return n;
}

// `uzel` is the node handed to alarmText beside the frame. `signal` is the expected flag: true
// means 1, false means 0.
struct AlarmCase {
    const char* name;
    TCanFrame frame;
    UzelIdent uzel;
    const char* text;
    bool signal;
};

// Alarm-report data is read as pairs of code and bit mask. In the first case, {0, 0x03} gives the
// two sensor texts of code 0 joined by ", " with a trailing blank, and {1, 0x01} gives pump 1 of
// contour 1. The words are joined by "," and the last one's trailing blank plus " на" makes the
// double blank before the device.
const AlarmCase kCases[] = {
    {"two words of a KEL-02: blanks before the joining comma and before на",
     frame(2, kAlarmReport, {0, 0x03, 1, 0x01}), 0,
     "Авария датчика температуры 1 контура, Авария датчика температуры 2 контура , Авария 1 насоса 1 контура "
     " на KEL-02 "
     "адрес № 0012",
     true},
    {"KEL-04 non-critical", frame(4, kAlarmReport, {1, 0x02}), 0,
     "Авария - некритическая  на KEL-04 адрес № 0012", true},
    {"a bit without text still signals, as one blank", frame(2, kAlarmReport, {0, 0x40}), 0,
     "  на KEL-02 адрес № 0012", true},
    {"a word without a table gives one blank", frame(6, kAlarmReport, {1, 0x01}), 0,
     "  на KEL-06 (Школа) адрес № 0012", true},
    {"a zero word between two adds nothing", frame(8, kAlarmReport, {0, 0x01, 3, 0x00, 5, 0x10}), 0,
     "Авария датчика температуры 1 контура , Внимание: появилось напряжение, авария снята  на KEL-08 адрес № "
     "0012",
     true},
    {"KEL-06 sensors and supply, building name from the register", frame(6, kAlarmReport, {0, 0x41}), 0,
     "Авария датчика температуры 1 контура, Авария датчика температуры подачи  на KEL-06 (Школа) адрес № "
     "0012",
     true},
    {"all words zero: no alarm", frame(8, kAlarmReport, {0, 0, 6, 0}), 0, "", false},
    {"empty alarm report: no alarm", frame(8, kAlarmReport, {}), 0, "", false},
    {"type without texts is one word for the whole report", frame(5, kAlarmReport, {0, 0x01, 1, 0x02}), 0,
     "Авария на KEL-05 адрес № 0012", true},
    {"other node with building name and node name", frame(8, kAlarmReport, {6, 0x02}), 3,
     "Авария - сработала охрана  на KEL-08 (Котельная) адрес № 0012 на узле\"Северный\"", true},
    {"unknown node: empty quotes", frame(8, kAlarmReport, {6, 0x04}), 7,
     "Авария котла(ов)  на KEL-08 адрес № 0012 на узле\"\"", true},
    {"address conflict", frame(8, kAddressConflict, {}), 3, "Конфликт адресов KEL-08 адрес № 0012", true},
    {"make-up pressure warning is text without signal", frame(8, kParameterReport, {0x80, 55, 0xE1, 0x01}), 0,
     "Внимание: нет давления для подпитки KEL-08 адрес № 0012", false},
    {"state 0 of the make-up code is no warning", frame(8, kParameterReport, {0xE1, 0x00}), 0, "", false},
    {"alarm status is no alarm line", frame(8, kAlarmStatus, {0, 0xFF}), 0, "", false},
    {"alarm clear is no alarm line", frame(8, kAlarmClearReport, {}), 0, "", false},
};

} // namespace

// SCOPED_TRACE puts the case's name on any failure, since all cases run inside one test.
TEST(alarmText, Lines) {
    const AlarmNames names = registerNames();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const AlarmTextResult r = alarmText(c.frame, c.uzel, names);
        EXPECT_EQ(r.text, QString::fromUtf8(c.text));
        EXPECT_EQ(r.flag, c.signal ? 1 : 0);
    }
}

// A default frame on node 0 with empty names gives the inactive-devices record, with the flag set.
TEST(alarmText, InactivityRecord) {
    const AlarmTextResult r = alarmText(TCanFrame{}, 0, {});
    EXPECT_EQ(r.text, QStringLiteral("Авария - есть неактивные устройства"));
    EXPECT_EQ(r.flag, 1);
}

// With 0x81, only bits 0 and 7 of type 8, code 2 speak: the first and last pump texts. Codes 7,
// 255 and -1, and type 24, all give a single blank for any bits.
TEST(alarmText, TypeTextsOfEveryBitAndHostileCodes) {
    EXPECT_EQ(typeAlarmText(8, 2, 0x81),
              QStringLiteral("Авария 1 насоса 1 контура, Авария 2 насоса 4 контура "));
    EXPECT_EQ(
        typeAlarmText(8, 6, 0xFF),
        QStringLiteral("Авария СО - уровень 1, Авария - сработала охрана, Авария котла(ов), "
                       "Авария - слишком долгое подпитывание, Авария - достигнут максимум объема подпитки, "
                       "Авария клапана подпитки "));
    EXPECT_EQ(typeAlarmText(6, 0, 0x20), QStringLiteral("Авария датчика температуры 6 контура "));
    for (int type : {2, 4, 6, 8}) {
        EXPECT_EQ(typeAlarmText(type, 7, 0xFF), QStringLiteral(" "));
        EXPECT_EQ(typeAlarmText(type, 255, 0xFF), QStringLiteral(" "));
        EXPECT_EQ(typeAlarmText(type, -1, 0xFF), QStringLiteral(" "));
    }
    EXPECT_EQ(typeAlarmText(24, 0, 0xFF), QStringLiteral(" "));

    // A length nibble above 8 reads no further than data byte 7: four words, none lost, none made up.
    TCanFrame f = frame(8, kAlarmReport, {0, 0x01, 1, 0x01, 2, 0x01, 3, 0x01});
    // The four code/bit pairs each have bit 0 set, so exactly four "Авария" texts must come out.
    f.len = 0x0F;
    EXPECT_EQ(alarmText(f, 0, {}).text.count(QStringLiteral("Авария")), 4);
}

// Every text of every type and code, all bits set: one typo anywhere shows here.
TEST(alarmText, EveryTextOfEveryTypeWithAllBitsSet) {
    // Each row lists the texts of one type and code in bit order, so that joining them reproduces
    // typeAlarmText's output for mask 0xFF.
    const struct {
        int type;
        int code;
        QStringList texts; // bits 0 to 7 in order, bits without a text left out
    } table[] = {
        {2,
         0,
         {"Авария датчика температуры 1 контура", "Авария датчика температуры 2 контура",
          "Авария датчика температуры обратки 1 контура", "Авария датчика температуры обратки 2 контура",
          "Авария датчика температуры улицы", "Авария - замыкание (КЗ) в линии датчиков температуры",
          "Авария - сработала охрана"}},
        {2,
         1,
         {"Авария 1 насоса 1 контура", "Авария 2 насоса 1 контура", "Авария 1 насоса 2 контура",
          "Авария 2 насоса 2 контура", "Авария давления теплоносителя"}},
        {4,
         0,
         {"Авария датчика температуры 1 контура", "Авария датчика температуры 2 контура",
          "Авария датчика температуры 3 контура", "Авария датчика температуры 4 контура",
          "Авария датчика температуры контура ГВС", "Авария датчика температуры подачи",
          "Авария датчика температуры улицы", "Авария - замыкание (КЗ) в линии датчиков температуры"}},
        {4, 1, {"Внимание! Критическая авария", "Авария - некритическая"}},
        {6,
         0,
         {"Авария датчика температуры 1 контура", "Авария датчика температуры 2 контура",
          "Авария датчика температуры 3 контура", "Авария датчика температуры 4 контура",
          "Авария датчика температуры 5 контура", "Авария датчика температуры 6 контура",
          "Авария датчика температуры подачи"}},
        {8,
         0,
         {"Авария датчика температуры 1 контура", "Авария датчика температуры 2 контура",
          "Авария датчика температуры 3 контура", "Авария датчика температуры 4 контура",
          "Авария датчика температуры контура ГВС", "Авария датчика температуры контура рециркуляции ГВС",
          "Авария датчика улицы", "Авария датчика температуры подачи"}},
        {8,
         1,
         {"Авария датчика температуры обратки", "Авария - нет исходной воды для подпитки",
          "Авария - слишком долгая сепарация", "Авария - замыкание (КЗ) в линии датчиков температуры"}},
        {8,
         2,
         {"Авария 1 насоса 1 контура", "Авария 2 насоса 1 контура", "Авария 1 насоса 2 контура",
          "Авария 2 насоса 2 контура", "Авария 1 насоса 3 контура", "Авария 2 насоса 3 контура",
          "Авария 1 насоса 4 контура", "Авария 2 насоса 4 контура"}},
        {8,
         3,
         {"Авария насоса 1 котла", "Авария насоса 2 котла", "Авария насоса 3 котла", "Авария насоса ГВС",
          "Авария насоса рециркуляции ГВС"}},
        {8,
         4,
         {"Авария клапана 1 контура", "Авария клапана 2 контура", "Авария клапана 3 контура",
          "Авария клапана 4 контура", "Закончился сервисный интервал"}},
        {8,
         5,
         {"Авария - наличие метана", "Авария - нет напряжения", "Авария давления теплоносителя",
          "Авария - пожар", "Внимание: появилось напряжение, авария снята", "Авария давления газа",
          "Авария СО - уровень 2", "Авария общего дымохода"}},
        {8,
         6,
         {"Авария СО - уровень 1", "Авария - сработала охрана", "Авария котла(ов)",
          "Авария - слишком долгое подпитывание", "Авария - достигнут максимум объема подпитки",
          "Авария клапана подпитки"}},
    };
    int texts = 0;
    for (const auto& row : table) {
        // The expected line is the row's texts joined by ", " plus one trailing blank, the same
        // form as the single-word results above.
        EXPECT_EQ(typeAlarmText(row.type, row.code, 0xFF), row.texts.join(QStringLiteral(", ")) + u' ')
            << "KEL-0" << row.type << " code " << row.code;
        texts += int(row.texts.size());
    }
    // The row lengths are 7+5+8+2+7+8+4+8+5+5+8+6, which sum to 73. A row that loses or gains a
    // text changes this count.
    EXPECT_EQ(texts, 73) << "every text of the tables";
    // Codes past the tables of each type have no texts.
    for (const auto& [type, firstWithout] : {std::pair{2, 2}, {4, 2}, {6, 1}, {8, 7}})
        EXPECT_EQ(typeAlarmText(type, firstWithout, 0xFF), QStringLiteral(" ")) << type;
}

// Both lookups bump one counter, so the test sees whether the register was consulted.
TEST(alarmText, RegisterIsAskedOnlyForAnAlarmLine) {
    int lookups = 0;
    AlarmNames names;
    names.buildingName = [&](UzelIdent, int, int) {
        ++lookups;
        return QString();
    };
    names.nodeName = [&](UzelIdent) {
        ++lookups;
        return QString();
    };
    // A parameter report, a state report, an alarm report with an empty mask, and an address
    // conflict produce no alarm line, so none of them may look up names.
    alarmText(frame(8, kParameterReport, {0xE1, 1}), 3, names);
    alarmText(frame(8, kStateReport, {0, 1}), 3, names);
    alarmText(frame(8, kAlarmReport, {0, 0}), 3, names);
    alarmText(frame(8, kAddressConflict, {}), 3, names);
    EXPECT_EQ(lookups, 0);
    // One set bit makes an alarm line on node 3. The line asks for the building name once and the
    // node name once, which gives a count of 2.
    alarmText(frame(8, kAlarmReport, {0, 1}), 3, names);
    EXPECT_EQ(lookups, 2);
}
