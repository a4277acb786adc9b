/*
 * Feeds hand-built frames to device records and checks the fields their decoders fill. The helpers
 * build a frame for device kNomer of a given type, with class and subject bits ORed into the
 * identifier and up to eight data bytes, mostly code and value pairs. Each table case decodes its
 * frames in order into a fresh record, so a later frame can depend on an earlier one, such as a
 * version taken from a name frame. Two more tests check that any frame sets number and key, and
 * that every code byte in every class stays in bounds.
 */
#include "can/DeviceRecord.h"
#include "core/Cp1251.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace kelcon;

namespace {

// kNomer goes into every frame's key; kZdan is each record's building, which an
// outside-temperature broadcast must name in byte 1.
constexpr int kNomer = 5;
constexpr std::uint8_t kZdan = 17;

// A frame of device kNomer of the given type: class bits (with the subject) and data bytes.
TCanFrame frame(int type, std::uint32_t cls, std::vector<int> data) {
    // Over eight bytes the test fails, yet the frame is still built from the first eight.
    if (data.size() > 8)
        ADD_FAILURE() << "a frame carries at most 8 data bytes";
    TCanFrame f;
    f.ident = makeDeviceKey(kNomer, type) | cls;
    f.len = std::uint8_t(data.size());
    for (std::size_t i = 0; i < data.size() && i < 8; ++i)
        f.data[i] = std::uint8_t(data[i]);
    return f;
}

// Name frame half: object s, bytes 0-2, five characters of the name.
TCanFrame nameFrame(int type, bool second, int s, int d0, int d1, int d2, const QString& five) {
    // Only the first five converted bytes are sent, so the six-letter второй arrives as второ.
    // Bytes above 0x7F may come out as negative chars; the uint8_t cast in frame gives back the
    // same byte.
    const QByteArray c = toCp1251(five);
    return frame(type, (second ? kNameSecondHalf : kNameFirstHalf) | std::uint32_t(s) << 8,
                 {d0, d1, d2, c[0], c[1], c[2], c[3], c[4]});
}

TCanFrame params(int type, std::vector<int> pairs) {
    return frame(type, kParameterReport, std::move(pairs));
}
TCanFrame state(int type, std::vector<int> pairs) {
    return frame(type, kStateReport, std::move(pairs));
}
TCanFrame alarm(int type, std::vector<int> pairs) {
    return frame(type, kAlarmReport, std::move(pairs));
}
TCanFrame alarmStatus(int type, std::vector<int> pairs) {
    return frame(type, kAlarmStatus, std::move(pairs));
}
TCanFrame alarmClear(int type, std::vector<int> pairs) {
    return frame(type, kAlarmClearReport, std::move(pairs));
}

// A record that is not a TUstrKel06 makes this reference cast throw std::bad_cast.
const TUstrKel06& kel06(const TUstr& u) {
    return dynamic_cast<const TUstrKel06&>(u);
}

struct DecodeCase {
    const char* name;
    int type;
    std::vector<TCanFrame> frames;
    std::function<void(const TUstr&)> check;
};

const std::vector<DecodeCase>& decodeCases() {
    static const std::vector<DecodeCase> cases = {
        {"KEL-08 hot-water daily reduction start is BCD",
         8,
         {params(8, {0x83, 0x25})},
         [](const TUstr& u) { EXPECT_EQ(u.GVS.SnizSutNach, 25); }},
        {"KEL-08 circuit codes: circuit from bits 7-5, return temperature only on KEL-02",
         8,
         {params(8, {0x40, 55, 0x63, 0x22, 0x6E, 70, 0x6C, 40})},
         [](const TUstr& u) {
             // Bits 7-5 of a code pick the circuit and bits 4-0 the parameter: 0x40 is circuit 2
             // parameter 0, 0x63 is circuit 3 parameter 3 (value 0x22 reads as 22), and 0x6C is
             // circuit 3 parameter 12, which KEL-08 does not keep.
             EXPECT_EQ(u.Kontur[2].Temp, 55);
             EXPECT_EQ(u.Kontur[3].SnizSutNach, 22);
             EXPECT_EQ(u.Kontur[3].KrivPlus8, 70);
             EXPECT_EQ(u.Kontur[3].TempObrat, kNoValue);
         }},
        {"KEL-08 make-up time is limited to 59999",
         8,
         {params(8, {0xE2, 0x70, 0xE3, 0xEA})},
         [](const TUstr& u) { EXPECT_EQ(u.VremPodpit, 59999u); }},
        {"KEL-08 make-up time back to 0 clears make-up too long",
         8,
         {alarm(8, {6, 0x20}), params(8, {0xE2, 0x10, 0xE3, 0x01}), params(8, {0xE2, 0, 0xE3, 0})},
         [](const TUstr& u) {
             // 0xE3 is the high byte and 0xE2 the low one. In the case above, 0xEA70 = 60016 is
             // limited to 59999. Here 0x0110 = 272 comes first, so it is the return to 0 that
             // clears Avar[16], set by alarm byte 6 bit 0x20.
             EXPECT_EQ(u.VremPodpit, 0u);
             EXPECT_EQ(u.Avar[16], 0);
         }},
        {"KEL-08 status bit 0 with version 3 leaves status [0]",
         8,
         {nameFrame(8, true, 0xF, 0, 0, 3, "ьная "), params(8, {0x0A, 0x01})},
         [](const TUstr& u) {
             // The version is byte 2 of the second name half of object 0xF, the record itself;
             // with version 3, bit 0 of the status byte does not set StaroePO.
             EXPECT_EQ(u.VersPO, 3);
             EXPECT_EQ(u.Kontur[0].Status.StaroePO, 0);
             EXPECT_EQ(u.Kontur[0].Status.NeIspolz, 0);
         }},
        {"KEL-08 version 0: status bit 0 is status [0], which makes the curve 0",
         8,
         {params(8, {0x0A, 0x51, 0x0B, 4, 0x2A, 0x00, 0x2B, 4})},
         [](const TUstr& u) {
             // With no name frame the version is 0, so 0x51 sets StaroePO. Code 0x0B follows 0x0A
             // in the same frame and already sees it, storing curve 0. Circuit 1, whose status is
             // 0x00, turns the same raw 4 into 5.
             EXPECT_EQ(u.Kontur[0].Status.StaroePO, 1);
             EXPECT_EQ(u.Kontur[0].Nasos.DvaNasosa, 1);
             EXPECT_EQ(u.Kontur[0].Status.Zapusk, 1);
             EXPECT_EQ(u.Kontur[0].Kriv, 0);
             EXPECT_EQ(u.Kontur[1].Kriv, 5);
         }},
        {"KEL-08 hot water, boilers, modes",
         8,
         {params(8, {0x8A, 0x02, 0x8B, 4, 0x8C, 45, 0xA4, 0x12}),
          params(8, {0xA6, 3, 0xE0, 0x1F, 0xE1, 0x21, 0xE4, 9})},
         [](const TUstr& u) {
             // 0x8A-0x8C reach hot water (raw 4 in 0x8B again reads as 5), 0xA4 and 0xA6 reach the
             // boiler room and boiler 1, and 0xE0-0xE4 reach device-wide values; 0x1F in 0xE0 sets
             // all five modes.
             EXPECT_EQ(u.GVS.Status.Otkl, 1);
             EXPECT_EQ(u.GVS.Status.NeIspolz, 0);
             EXPECT_EQ(u.GVS.RaznRecirc, 5);
             EXPECT_EQ(u.GVS.TempRecirc, 45);
             EXPECT_EQ(u.Kotelnaya.KolKotlov, 3);
             EXPECT_EQ(u.Kotelnaya.Modul, 1);
             EXPECT_EQ(u.Kotelnaya.OdnoStup, 0);
             EXPECT_EQ(u.Kotelnaya.NeIspolz, 0);
             EXPECT_EQ(u.Kotel[1].UrovModul, 3);
             EXPECT_EQ(u.Rezim, (std::array<std::uint8_t, 5>{1, 1, 1, 1, 1}));
             EXPECT_EQ(u.Sostoyanie.VseStop, 1);
             EXPECT_EQ(u.Sostoyanie.VseKotlyStop, 0);
             EXPECT_EQ(u.Sostoyanie.Separac, 1);
             EXPECT_EQ(u.SchetPodpit, 9u);
         }},
        {"KEL-08 state: pumps, valves and burners of every unit",
         8,
         {state(8, {0, 0x80, 1, 0x40, 2, 0x3C, 3, 0xC9}), state(8, {4, 0x01})},
         [](const TUstr& u) {
             // Each state pair is a byte index and the byte; on KEL-08, indexes 0 to 4 all carry
             // bits.
             EXPECT_EQ(u.Kontur[3].Nasos.Rabota2, 1);
             EXPECT_EQ(u.Kontur[3].Nasos.Rabota1, 0);
             EXPECT_EQ(u.Kontur[3].Klap.Otkr, 1);
             EXPECT_EQ(u.Kotel[2].Nasos, 1);
             EXPECT_EQ(u.KlapPodpit, 1);
             EXPECT_EQ(u.GVS.NasosRecirc, 1);
             EXPECT_EQ(u.Kotel[0].Gorelka, 1);
             EXPECT_EQ(u.Kotel[1].Gorelka, 1);
             EXPECT_EQ(u.Kotel[1].Stup2, 0);
             EXPECT_EQ(u.Kotel[2].Gorelka, 1);
             EXPECT_EQ(u.Kotel[2].Stup2, 1);
             EXPECT_EQ(u.Kotel[2].GorelkaDop, 1);
         }},
        {"KEL-08 CO level 2 after level 1 clears level 1",
         8,
         {alarm(8, {6, 0x01}), alarm(8, {5, 0x40})},
         [](const TUstr& u) {
             // The level 2 bit lies in byte 5 and level 1 in byte 6, yet level 2 clears Avar[22].
             EXPECT_EQ(u.Avar[22], 0);
             EXPECT_EQ(u.Avar[23], 1);
         }},
        {"KEL-08 alarm reports add bits, alarm status replaces them",
         8,
         {alarm(8, {0, 0x01}), alarm(8, {0, 0x02, 2, 0x80, 4, 0x04}), alarmStatus(8, {0, 0x02})},
         [](const TUstr& u) {
             // A report ORs bits into the alarm byte it names; a status frame replaces that byte.
             // Status 0x02 for byte 0 drops Avar[4], keeps Avar[5] and leaves bytes 2 and 4 as
             // they were.
             EXPECT_EQ(u.Avar[4], 0);
             EXPECT_EQ(u.Avar[5], 1);
             EXPECT_EQ(u.Kontur[3].Nasos.Avar2, 1);
             EXPECT_EQ(u.Kontur[2].Klap.Avar, 1);
         }},
        {"KEL-08 voltage back replaces no voltage",
         8,
         {alarm(8, {5, 0x02}), alarm(8, {5, 0x10})},
         [](const TUstr& u) {
             // An OR of 0x10 alone would keep Avar[0]; this report also clears it.
             EXPECT_EQ(u.Avar[0], 0);
             EXPECT_EQ(u.Avar[1], 1);
         }},
        {"KEL-08 alarm clear of source water, separation and voltage",
         8,
         {alarm(8, {1, 0x60, 5, 0x02}), alarmClear(8, {1, 0x60}), alarmClear(8, {5, 0x02})},
         [](const TUstr& u) {
             EXPECT_EQ(u.Avar[19], 0);
             EXPECT_EQ(u.Avar[20], 0);
             EXPECT_EQ(u.Avar[0], 0);
         }},
        {"KEL-08 name halves of the record and a circuit; object 5 does not exist",
         8,
         {nameFrame(8, false, 0xF, 9, 0, 0, "Котел"), nameFrame(8, true, 0xF, 0, 0, 3, "ьная "),
          nameFrame(8, false, 2, 9, 0, 0, "Котел"), nameFrame(8, false, 5, 1, 0, 0, "xxxxx")},
         [](const TUstr& u) {
             // For object 0xF, the first half gives name characters 0-4 and NomZdan from byte 0,
             // and the second half gives characters 5-9. Object 2 names circuit 2, and the object
             // 5 frame, building 1, changes nothing.
             EXPECT_EQ(u.Name.text(), QStringLiteral("Котельная "));
             EXPECT_EQ(u.Kontur[2].Name.text(), QStringLiteral("Котел     "));
             EXPECT_EQ(u.NomZdan, 9);
         }},
        {"outside temperature of the own building, signed",
         8,
         {frame(8, kOutsideTempBroadcast, {0xEC, kZdan})},
         [](const TUstr& u) { EXPECT_EQ(u.TempUlic, -20); }},
        {"outside temperature of another building or without its building byte is ignored",
         8,
         {frame(8, kOutsideTempBroadcast, {0xEC, 3}), frame(8, kOutsideTempBroadcast, {0xEC}),
          frame(8, kOutsideTempBroadcast, {})},
         [](const TUstr& u) { EXPECT_TRUE(isNoValue(u.TempUlic)); }},
        {"KEL-02 version 1 reads as 2; object 2 is no KEL-02 circuit",
         2,
         {nameFrame(2, true, 0xF, 0, 0, 1, "ьная "), nameFrame(2, false, 2, 1, 0, 0, "xxxxx")},
         [](const TUstr& u) {
             // In the broadcast cases above, byte 0 is signed, so 0xEC = 236 − 256 = −20, and it
             // is taken only when byte 1 is kZdan. Here version 1 is stored as 2, and object 2, a
             // circuit on KEL-08, is none on KEL-02.
             EXPECT_EQ(u.VersPO, 2);
             EXPECT_EQ(u.Kontur[2].Name.text(), QStringLiteral("          "));
             EXPECT_EQ(u.NomZdan, kZdan);
         }},
        {"KEL-02 circuit range ends at 0x3F, only mode of the upper codes",
         2,
         {params(2, {0x2C, 41, 0x2D, 60, 0x40, 55, 0x80, 50}), params(2, {0xE0, 0x03, 0xE1, 0x01})},
         [](const TUstr& u) {
             // KEL-02 circuit codes end at 0x3F, so only circuits 0 and 1 exist. Parameter 12 of
             // 0x2C, the return temperature, is kept here, while 0x40 and the hot-water code 0x80
             // are dropped. 0xE0 0x03 sets just two modes.
             EXPECT_EQ(u.Kontur[1].TempObrat, 41);
             EXPECT_EQ(u.Kontur[1].OgranObrat, 60);
             EXPECT_EQ(u.Kontur[2].Temp, kNoValue);
             EXPECT_EQ(u.GVS.Temp, kNoValue);
             EXPECT_EQ(u.Rezim[kRezimVyhodn], 1);
             EXPECT_EQ(u.Rezim[kRezimStop], 1);
             EXPECT_EQ(u.Sostoyanie.VseStop, 0);
         }},
        {"KEL-02 status bit 0 is hot-water type once the version is known",
         2,
         {nameFrame(2, true, 0xF, 0, 0, 2, "     "), params(2, {0x0A, 0x11})},
         [](const TUstr& u) {
             // Once version 2 is known, bit 0 of 0x11 means hot-water type instead of StaroePO.
             EXPECT_EQ(u.Kontur[0].Status.TipGVS, 1);
             EXPECT_EQ(u.Kontur[0].Status.StaroePO, 0);
             EXPECT_EQ(u.Kontur[0].Nasos.DvaNasosa, 1);
         }},
        {"KEL-02 state byte only as pair 0",
         2,
         {state(2, {0, 0x5A}), state(2, {1, 0xFF})},
         [](const TUstr& u) {
             // KEL-02 has one state byte, taken only from pair 0: 0x5A covers both circuits'
             // valves and circuit 0's two pumps, while the pair with index 1 is ignored.
             EXPECT_EQ(u.Kontur[0].Klap.Zakr, 1);
             EXPECT_EQ(u.Kontur[1].Klap.Zakr, 1);
             EXPECT_EQ(u.Kontur[0].Nasos.Rabota1, 1);
             EXPECT_EQ(u.Kontur[0].Nasos.Rabota2, 1);
             EXPECT_EQ(u.Kontur[1].Nasos.Rabota1, 0);
             EXPECT_EQ(u.Kontur[0].Klap.Otkr, 0);
         }},
        {"KEL-02 before version 2: pressure bit is assigned by an alarm report",
         2,
         {alarm(2, {1, 0x10}), alarm(2, {1, 0x01})},
         [](const TUstr& u) {
             // Before version 2 the pressure bit follows each report, so the second report,
             // without 0x10, clears it. From version 2 (the next two cases) a report only sets it,
             // and a clear report removes it.
             EXPECT_EQ(u.Avar[26], 0);
             EXPECT_EQ(u.Kontur[0].Nasos.Avar1, 1);
         }},
        {"KEL-02 from version 2: pressure bit is only set by a report, cleared by the clear report",
         2,
         {nameFrame(2, true, 0xF, 0, 0, 2, "     "), alarm(2, {1, 0x10}), alarm(2, {1, 0x01})},
         [](const TUstr& u) { EXPECT_EQ(u.Avar[26], 1); }},
        {"KEL-02 alarm clear of pressure",
         2,
         {nameFrame(2, true, 0xF, 0, 0, 2, "     "), alarm(2, {1, 0x10}), alarmClear(2, {1, 0x10})},
         [](const TUstr& u) { EXPECT_EQ(u.Avar[26], 0); }},
        {"KEL-04 codes differ from KEL-08",
         4,
         {params(4, {0x0A, 0x01, 0xA4, 0x15, 0x8B, 4, 0xA1, 60}), params(4, {0xE1, 0x01, 0xE0, 0x1F})},
         [](const TUstr& u) {
             // On KEL-04, bit 0 of 0x0A is Recirc, 0xA4 0x15 gives two boilers with rotation and
             // reserve, 0x8B and 0xA1 are not stored, bit 0 of 0xE1 is Ogranich, and 0x1F sets
             // only two modes.
             EXPECT_EQ(u.Kontur[0].Status.Recirc, 1);
             EXPECT_EQ(u.Kontur[0].Status.StaroePO, 0);
             EXPECT_EQ(u.Kotelnaya.KolKotlov, 2);
             EXPECT_EQ(u.Kotelnaya.Rotacia, 1);
             EXPECT_EQ(u.Kotelnaya.Rezerv, 1);
             EXPECT_EQ(u.GVS.RaznRecirc, 0);
             EXPECT_EQ(u.KotTempObrat, kNoValue);
             EXPECT_EQ(u.Sostoyanie.Ogranich, 1);
             EXPECT_EQ(u.Rezim, (std::array<std::uint8_t, 5>{1, 1, 0, 0, 0}));
         }},
        {"KEL-04 state and alarms",
         4,
         {state(4, {0, 0x30, 1, 0x60}), alarm(4, {1, 0x02, 0, 0x80})},
         [](const TUstr& u) {
             // Alarm byte 1 bit 0x02 sets Avar[35], and byte 0 bit 0x80 sets Avar[33].
             EXPECT_EQ(u.GVS.NasosGVS, 1);
             EXPECT_EQ(u.Kotel[0].Nasos, 1);
             EXPECT_EQ(u.Kontur[3].Klap.Otkr, 1);
             EXPECT_EQ(u.Kotel[0].Gorelka, 1);
             EXPECT_EQ(u.Avar[35], 1);
             EXPECT_EQ(u.Avar[33], 1);
         }},
        {"pairs stop at the length; a length nibble above 8 reads no further than byte 7",
         8,
         {[] {
              TCanFrame f = params(8, {0x20, 41, 0x40, 42, 0x60, 43, 0x80, 44});
              // Length nibble 0x0F reads no further than byte 7, so 0x80 in byte 6 still gives
              // GVS.Temp 44.
              f.len = 0x0F;
              return f;
          }(),
          params(8, {0x81, 50, 0x40})},
         [](const TUstr& u) {
             // In the three-byte frame the pair 0x81, 50 is read, but the lone 0x40 has no value
             // byte, so circuit 2 keeps the 42 from the first frame.
             EXPECT_EQ(u.Kontur[0].Temp, kNoValue);
             EXPECT_EQ(u.Kontur[1].Temp, 41);
             EXPECT_EQ(u.Kontur[2].Temp, 42);
             EXPECT_EQ(u.GVS.Temp, 44);
             EXPECT_EQ(u.GVS.Ustavka, 50);
         }},
        {"KEL-06 names of zone, floor and record",
         6,
         {nameFrame(6, false, 1, 3, 2, 7, "Холл "), nameFrame(6, false, 0xE, 3, 2, 0, "Этаж "),
          nameFrame(6, false, 0xF, 3, 2, 0, "Школа"), nameFrame(6, true, 0xE, 0, 0, 4, "второй")},
         [](const TUstr& u) {
             // Object 1 names zone circuit 1 and gives NomZon from byte 2. Object 0xE names the
             // floor, and its second half carries the version. Bytes 0 and 1 give building 3 and
             // floor 2.
             const auto& z = kel06(u);
             EXPECT_EQ(z.KonturZon[1].Name.text(), QStringLiteral("Холл      "));
             EXPECT_EQ(z.KonturZon[1].NomZon, 7);
             EXPECT_EQ(z.NameEtaz.text(), QStringLiteral("Этаж второ"));
             EXPECT_EQ(z.Name.text(), QStringLiteral("Школа"));
             EXPECT_EQ(z.NomEtaz, 2);
             EXPECT_EQ(z.NomZdan, 3);
             EXPECT_EQ(z.VersPO, 4);
         }},
        {"KEL-06 parameter report: temperature, set-point, control; parameter 27 ignored",
         6,
         {params(6, {0x20, 21, 0x41, 5, 0x3B, 0x12, 0xAA, 0x92})},
         [](const TUstr& u) {
             const auto& z = kel06(u);
             // Zone codes also split into bits 7-5 and 4-0: 0x41 is zone 2 set-point, 0x3B is zone
             // 1 parameter 27, and 0xAA is zone 5 parameter 10, whose 0x92 fills the control
             // fields.
             EXPECT_EQ(z.KonturZon[1].Temp, 21);
             EXPECT_EQ(z.KonturZon[2].Ustavka, 5);
             EXPECT_EQ(z.KonturZon[1].Ustavka, kNoValue);
             EXPECT_EQ(z.KonturZon[5].Upr.Tip, 2);
             EXPECT_EQ(z.KonturZon[5].Upr.Vyhodn, 1);
             EXPECT_EQ(z.KonturZon[5].Upr.Dop, 1);
             EXPECT_EQ(z.KonturZon[5].Vyh.Dop, 0);
         }},
        {"KEL-06 settings data: five bytes, zone circuits 0-5, parameters 1-9",
         6,
         {frame(6, kKel06Settings, {0x21, 23, 0, 0, 0}), frame(6, kKel06Settings, {0x41, 24, 0, 0}),
          frame(6, kKel06Settings, {0x23, 0x21, 0, 0, 0}), frame(6, kKel06Settings, {0x20, 99, 0, 0, 0}),
          frame(6, kKel06Settings, {0xC1, 25, 0, 0, 0}), frame(6, kKel06Settings, {0xE1, 26, 0, 0, 0})},
         [](const TUstr& u) {
             const auto& z = kel06(u);
             // A settings frame holds one code and value and must have five bytes. 0x23 sets
             // parameter 3 to 21, the four-byte frame is dropped, 0x20 is parameter 0, and 0xC1
             // and 0xE1 name zones 6 and 7.
             EXPECT_EQ(z.KonturZon[1].Ustavka, 23);
             EXPECT_EQ(z.KonturZon[1].SnizSutNach, 21);
             EXPECT_EQ(z.KonturZon[1].Temp, kNoValue);
             EXPECT_EQ(z.KonturZon[2].Ustavka, kNoValue);
         }},
        {"KEL-06 heating outputs and alarm word",
         6,
         {state(6, {0, 0x21}), alarm(6, {0, 0x7F}), alarmStatus(6, {0, 0x41}), alarm(6, {1, 0x7F})},
         [](const TUstr& u) {
             const auto& z = kel06(u);
             // State byte 0 has one heating bit per zone, so 0x21 means zones 0 and 5. Status 0x41
             // replaces the seven bits of 0x7F, and a report for byte 1 is ignored.
             EXPECT_EQ(z.KonturZon[0].Vyh.Nagrev, 1);
             EXPECT_EQ(z.KonturZon[1].Vyh.Nagrev, 0);
             EXPECT_EQ(z.KonturZon[5].Vyh.Nagrev, 1);
             EXPECT_EQ(z.AvarKel06, (std::array<std::uint8_t, 7>{1, 0, 0, 0, 0, 0, 1}));
         }},
        {"KEL-06 ignores outside temperature and the heating-circuit decoders",
         6,
         {frame(6, kOutsideTempBroadcast, {0xEC, kZdan}), alarm(6, {0, 0x01})},
         [](const TUstr& u) {
             // On KEL-06, alarm byte 0 goes to AvarKel06, not Avar.
             EXPECT_TRUE(isNoValue(u.TempUlic));
             EXPECT_EQ(u.Avar[4], 0);
         }},
    };
    return cases;
}

} // namespace

TEST(Decode, FramesFillTheRecord) {
    for (const auto& c : decodeCases()) {
        SCOPED_TRACE(c.name);
        // A fresh record per case, with number kNomer, Uzel 0 and building kZdan, keeps the cases
        // apart.
        auto u = createDeviceRecord(c.type, kNomer, 0, kZdan);
        for (const auto& f : c.frames)
            u->Decode(f);
        c.check(*u);
    }
}

TEST(Decode, EveryFrameSetsKeyAndNumber) {
    auto u = createDeviceRecord(8, 0, 0, 0);
    // Created with number 0, the record takes number and key even from an empty state report.
    u->Decode(frame(8, kStateReport, {}));
    EXPECT_EQ(u->NomerUstr, kNomer);
    EXPECT_EQ(u->KeyUstr, makeDeviceKey(kNomer, 8));

    auto other = createDeviceRecord(5, 0, 0, 0);
    // A type-5 record keeps nothing from this report but the number.
    other->Decode(frame(5, kParameterReport, {0x00, 40}));
    EXPECT_EQ(other->NomerUstr, kNomer);
    EXPECT_EQ(other->Kontur[0].Temp, kNoValue);
}

TEST(Decode, HostileCodesNeverLeaveTheRecord) {
    // Every code with every bit on, in every class of every type: must stay in bounds.
    const std::uint32_t classes[] = {kAlarmReport,     kAlarmClearReport, kNameFirstHalf,
                                     kNameSecondHalf,  kKel06Settings,    kStateReport,
                                     kParameterReport, kAlarmStatus,      kOutsideTempBroadcast};
    for (int type : {2, 4, 6, 8}) {
        // 9 classes × 16 subjects × 64 frames of four codes reach every code byte 0-255, each with
        // value 0xFF and length nibble 0x0F.
        auto u = createDeviceRecord(type, kNomer, 0, kZdan);
        for (std::uint32_t cls : classes)
            for (std::uint32_t subject = 0; subject < 16; ++subject)
                for (int code = 0; code < 256; code += 4) {
                    TCanFrame f = frame(type, cls | subject << 8,
                                        {code, 0xFF, code + 1, 0xFF, code + 2, 0xFF, code + 3, 0xFF});
                    f.len = 0x0F;
                    u->Decode(f);
                }
        EXPECT_EQ(u->NomerUstr, kNomer);
        EXPECT_LE(u->VremPodpit, TUstr::kMaxVremPodpit);
    }
}
