// The open device chain without widgets: which frames reach CurrentDevice and refresh the chain,
// and what the windows will show, worked out from records the decoders filled.
#include "DeviceFixture.h"
#include "Kel08Frames.h"
#include "support/StateForTests.h"

#include "devicewin/DeviceTexts.h"

#include <QCoreApplication>

using namespace kelcon;

namespace {

// Counts each Refresh the chain makes, so a test can tell one redraw per frame (1) from none (0),
// where the fixture's QuietList gives no count.
struct CountingWindow : RefreshTarget {
    int refreshes = 0;
    void Refresh() override { ++refreshes; }
};

// The key carried by frames of controller number 5 of type 8; the other keys in the cases below
// change the first argument (number) or the second (type), which matches createDevice(..., 5, 8,
// ...).
constexpr std::uint32_t kKey5 = makeDeviceKey(5, 8);

// Uses the fixture as it is: a started console, the recording prompt and a fresh context wired to
// the dispatcher before each test.
class ChainTest : public DeviceFixture {};

TEST_F(ChainTest, OnlyFramesOfTheOpenDeviceOnItsNodeDecodeAndRefresh) {
    struct Case {
        const char* name;
        std::uint32_t key;
        UzelIdent node;
        bool remoteMode;
        bool listOpen;
        bool reaches;
    };
    // Only the first row reaches the record; every other row changes exactly one thing from it
    // (number, type, node, list window or remote mode), so a failure names the condition that lets
    // a frame through.
    const Case cases[] = {
        {"the open device on its node", kKey5, 0x101, false, true, true},
        {"another device number", makeDeviceKey(6, 8), 0x101, false, true, false},
        {"another type with the same number", makeDeviceKey(5, 4), 0x101, false, true, false},
        {"the same number on another node", kKey5, 0x102, false, true, false},
        {"the same number on the own bus", kKey5, 0, false, true, false},
        {"no list window open", kKey5, 0x101, false, false, false},
        {"remote mode: the own receive loop does not feed the window", kKey5, 0x101, true, true, false},
    };
    // Each case opens a fresh record and frees it at the end, so Kontur[0].Temp of the next case
    // starts from kNoValue again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountingWindow list;
        // The device sits behind node 0x101, so a frame fed with node 0 (the own bus) belongs to a
        // different device with the same key.
        context->createDevice(0x101, 5, 8, 1);
        // A null redraw target stands for no list window: in that case the frame is not decoded
        // either, so Temp stays kNoValue as well as the count staying at 0.
        context->setRedrawTarget(c.listOpen ? &list : nullptr);
        stateForTest(*console).remoteMode = c.remoteMode;
        // The pair (0x00, 61) is circuit 1's temperature, which lands in Kontur[0].Temp once the
        // frame reaches the record.
        feed(frames::params(c.key, {0x00, 61}), c.node);
        EXPECT_EQ(list.refreshes, c.reaches ? 1 : 0);
        EXPECT_EQ(context->currentDevice()->Kontur[0].Temp, c.reaches ? 61 : kNoValue);
        context->freeDevice();
    }
}

// With no record open, a frame of a known key goes nowhere: neither decoded nor redrawn.
TEST_F(ChainTest, NoDeviceOpenNothingHappens) {
    CountingWindow list;
    context->setRedrawTarget(&list);
    feed(frames::params(kKey5, {0x00, 61}));
    EXPECT_EQ(list.refreshes, 0);
}

// frames::kel08 yields 13 frames: 2 halves of the device name, 2 of slot 0's name, 6 parameter
// reports, 1 state, 1 alarm and 1 outside temperature. Each must cause exactly one refresh, so the
// count equals seq.size().
TEST_F(ChainTest, EveryFrameOfTheDeviceRefreshesOnce) {
    CountingWindow list;
    context->setRedrawTarget(&list);
    context->createDevice(0, 5, 8, 1);
    const auto seq = frames::kel08(kKey5);
    feedAll(seq);
    EXPECT_EQ(list.refreshes, int(seq.size()));
    const TUstr& u = *context->currentDevice();
    // name() pads the 8-character name to 10 with spaces, hence the trimmed comparison.
    EXPECT_EQ(u.Name.text().trimmed(), QStringLiteral("Школа №5"));
    // VersPO comes from the third data byte of the name's second half, sent as 3.
    EXPECT_EQ(u.VersPO, 3);
    // −12 travels as the unsigned byte 244 and must come back signed.
    EXPECT_EQ(u.TempUlic, -12);
}

TEST_F(ChainTest, RequestsGoOutThroughTheContextWithTheDeviceNode) {
    context->createDevice(0, 5, 8, 1);
    std::vector<std::uint32_t> seen;
    // requestSent reports the logical word, without the bit the bus adds, so the two checks below
    // see different values for one request.
    QObject::connect(context.get(), &DeviceContext::requestSent,
                     [&seen](std::uint32_t w, const QByteArray&, int) { seen.push_back(w); });
    // A status of 0 means the request was handed to the adapter.
    EXPECT_EQ(context->sendRequest(deviceDataWord(kKey5)), 0);
    ASSERT_EQ(sentWords().size(), 1u);
    // Checked as a literal rather than through helpers: bit 31 and the low bits 0xE003 over the
    // device key.
    EXPECT_EQ(sentWords()[0], 0x80000000u | kKey5 | 0xE003u);
    EXPECT_EQ(seen, std::vector<std::uint32_t>{deviceDataWord(kKey5)});

    // Remote mode without a link: nothing is sent, the window is told to show its box.
    stateForTest(*console).remoteMode = true;
    // The fixture left remoteLinkUp false, so remote mode alone makes the link count as down.
    EXPECT_TRUE(context->linkDown());
    // A down link returns a nonzero status and adds nothing to the adapter's sent list, which
    // still holds the first request.
    EXPECT_NE(context->sendRequest(deviceDataWord(kKey5)), 0);
    EXPECT_EQ(sentWords().size(), 1u);
    context->showNoLink();
    // showNoLink reports through the DevicePrompt, which records the text instead of showing a
    // box.
    ASSERT_EQ(prompt.infos.size(), 1);
    EXPECT_TRUE(prompt.infos[0].startsWith(QStringLiteral("Нет связи с удаленным узлом: ")));
    EXPECT_TRUE(prompt.infos[0].endsWith(QStringLiteral("\nВыполните переподключение")));
}

// No fixture: records are filled by calling Decode directly, without the dispatcher or the chain.
TEST(DeviceTexts, Kel08AlarmListInItsOrderFromDecodedFrames) {
    auto u = createDeviceRecord(8, 5, 0, 1);
    for (const auto& f : frames::kel08(kKey5))
        u->Decode(f);
    // The lines follow the order avarListKel08 builds them in, not the order the frames arrived
    // in.
    EXPECT_EQ(
        avarListKel08(*u),
        (QStringList{QStringLiteral("Авария 1 насоса 1 контура"), QStringLiteral("Авария датчика улицы"),
                     QStringLiteral("4 контур выключен"), QStringLiteral("Запуск 3 контура")}));
    auto quiet = createDeviceRecord(8, 5, 0, 1);
    // A record without alarms still gives one line, kNoAvarLine, so the list is never empty.
    EXPECT_EQ(avarListKel08(*quiet), QStringList{kNoAvarLine});
    // All boilers stopped names the reserve boiler when there is one.
    quiet->Sostoyanie.VseKotlyStop = 1;
    quiet->Kotelnaya.Rezerv = 1;
    // With Rezerv set, the all-stopped line mentions the reserve boiler.
    EXPECT_EQ(avarListKel08(*quiet), QStringList{QStringLiteral("Остановлены все котлы (кроме резервного)")});
}

TEST(DeviceTexts, MakeUpOutsideAndModulation) {
    // 125 s splits into 2 min 5 s; 60 s stays in seconds, so minutes appear only above 60.
    EXPECT_EQ(podpitText(125, 0), QStringLiteral("2м 5с"));
    EXPECT_EQ(podpitText(60, 0), QStringLiteral("60с"));
    // With no seconds the second argument gives a pulse-count text, 10 giving 2.
    EXPECT_EQ(podpitText(0, 10), QStringLiteral("2т.имп."));
    // Nothing to report gives an empty text, not "0с".
    EXPECT_EQ(podpitText(0, 0), QString());

    auto u = createDeviceRecord(8, 5, 0, 1);
    EXPECT_EQ(soobsText(*u), QString()); // no reading yet
    u->Rezim[kRezimVyhodn] = 1;
    // The mode text is shown in quotes even without an outside reading.
    EXPECT_EQ(soobsText(*u), QStringLiteral("\"выходные\"")) << "the mode without an outside sensor";
    u->TempUlic = -7;
    u->Rezim[kRezimStop] = 1;
    // The temperature comes first, then seven spaces, then the quoted mode.
    EXPECT_EQ(soobsText(*u), QStringLiteral("-7°C       \"остановлено\""));
    u->Rezim = {};
    EXPECT_EQ(soobsText(*u), QStringLiteral("-7°C"));

    // The expected values fit 0 for level 0, otherwise 10 + (level − 1)·90/(levels − 1): level 3
    // of 5 gives 10 + 2·22.5 = 55, level 5 gives 100.
    EXPECT_EQ(modulPosition(0, 5), 0);
    EXPECT_EQ(modulPosition(1, 5), 10);
    EXPECT_EQ(modulPosition(3, 5), 55);
    EXPECT_EQ(modulPosition(5, 5), 100);
    // A controller reporting one level (or none) must not divide by zero.
    EXPECT_EQ(modulPosition(2, 1), 10);
    // With one level or none, the divisor levels − 1 would be 0 or negative, so the result stays
    // at 10, as for level 1.
    EXPECT_EQ(modulPosition(2, 0), 10);

    // 250 read as a signed byte is −6.
    EXPECT_EQ(tempText(250), QStringLiteral("-6°C"));
    EXPECT_FALSE(hasReading(150));
    // −106 is 150 read as a signed byte; both forms mean no reading.
    EXPECT_FALSE(hasReading(-106));
}

TEST(DeviceTexts, SwitchOffAndSwitchOnFollowTheFirmware) {
    struct Case {
        const char* name;
        int type;
        int version;
        int offParam; // the circuit window's switch-off
        int onParam;  // the overview's switch-on
    };
    // The code changes at version 3 for KEL-02 and KEL-08, and at version 1 for KEL-04.
    const Case cases[] = {
        {"KEL-02 version 2", 2, 2, 11, 11}, {"KEL-02 version 3", 2, 3, 15, 15},
        {"KEL-04 version 0", 4, 0, 11, 11}, {"KEL-04 version 1", 4, 1, 15, 15},
        {"KEL-08 version 2", 8, 2, 11, 11}, {"KEL-08 version 3", 8, 3, 15, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = createDeviceRecord(c.type, 5, 0, 1);
        u->VersPO = std::uint8_t(c.version);
        TKonturKel& k = u->Kontur[1];
        k.Kriv = 0;
        // KEL-04 goes through kel08SwitchOff like KEL-08; only type 2 has its own rule.
        const SwitchOff off = c.type == 2 ? kel02SwitchOff(*u, k, 1, 11) : kel08SwitchOff(*u, k, 1, 11);
        EXPECT_TRUE(off.applies);
        EXPECT_FALSE(off.alreadyOff);
        // For circuit index 1 the byte is 32 plus the code, e.g. 32 + 11 = 43; 32 is also the base
        // of circuit 2's reports (0x20 carries its temperature).
        EXPECT_EQ(off.paramByte, 32 + c.offParam);
        EXPECT_EQ(switchOnParam(*u), c.onParam);
        k.Kriv = 4;
        // A circuit with curve 4 is not switched off this way.
        EXPECT_FALSE((c.type == 2 ? kel02SwitchOff(*u, k, 1, 11) : kel08SwitchOff(*u, k, 1, 11)).applies);
    }
    auto u = createDeviceRecord(2, 5, 0, 1);
    u->Kontur[0].Status.TipGVS = 1;
    EXPECT_FALSE(kel02SwitchOff(*u, u->Kontur[0], 0, 11).applies); // a hot-water circuit has no curve
    EXPECT_TRUE(kel02SwitchOff(*u, u->Kontur[0], 0, 1).applies);   // its minimum at 0 switches it off
}

} // namespace

// QCoreApplication suffices because this executable makes no widgets, but the context's signals
// need an application object.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Declared after main and outside the anonymous namespace; gtest registers it all the same.
TEST(PicturesTest, PumpAndValvePicturesOfACircuit) {
    struct Pump {
        bool two;
        int running;
        const char* picture;
    };
    // With one pump, running 2 shows the stopped picture; only with two pumps does pump 2 get its
    // own picture.
    for (const Pump& p :
         {Pump{false, 0, "NASOS0_OF1"}, Pump{false, 1, "NASOS1_OF1"}, Pump{false, 2, "NASOS0_OF1"},
          Pump{true, 0, "NASOS0_OF2"}, Pump{true, 1, "NASOS1_OF2"}, Pump{true, 2, "NASOS2_OF2"}})
        EXPECT_EQ(pumpPictureName(p.two, p.running), QString::fromLatin1(p.picture))
            << p.two << " " << p.running;
    struct Valve {
        bool none, twoWay;
        ValveMove move;
        const char* picture;
    };
    // Without a valve the picture ignores type and movement; a still two-way valve is drawn
    // closing, while a still three-way valve has its own OFF picture.
    for (const Valve& v :
         {Valve{true, false, ValveMove::Opening, "KLAP_NO"}, Valve{true, true, ValveMove::Closing, "KLAP_NO"},
          Valve{false, true, ValveMove::Opening, "KLAP2H_OTKR"},
          Valve{false, true, ValveMove::Closing, "KLAP2H_ZAKR"},
          Valve{false, true, ValveMove::Still, "KLAP2H_ZAKR"},
          Valve{false, false, ValveMove::Opening, "KLAP3H_OTKR"},
          Valve{false, false, ValveMove::Closing, "KLAP3H_ZAKR"},
          Valve{false, false, ValveMove::Still, "KLAP3H_OFF"}})
        EXPECT_EQ(valvePictureName(v.none, v.twoWay, v.move), QString::fromLatin1(v.picture)) << v.picture;
}
