// The page's board of controllers, without the server around it.
#include "web/WebBoard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <limits>
#include <random>
#include <span>

#include <gtest/gtest.h>

using namespace kelcon;

// Controllers that change all the time never keep the others off the page: fifty change every
// second and five may be encoded a turn, yet within ten turns every one is listed.
TEST(WebBoard, EveryChangedControllerGetsItsTurn) {
    ManualClock clock(QDateTime(QDate(2030, 1, 14), QTime(12, 0)));
    WebBoard board(clock);
    const int count = 50;
    qint64 now = 0;
    for (int turn = 0; turn < 10; ++turn) {
        for (int n = 1; n <= count; ++n) {
            TCanFrame f;
            f.ident = makeDeviceKey(n, 8) | kOutsideTempBroadcast;
            f.len = 2;
            f.data = {std::uint8_t(turn), 0};
            board.frame(f, 0);
        }
        board.encodeChanged(now, 5);
        now += 1000;
    }
    EXPECT_EQ(QJsonDocument::fromJson(board.devicesJson()).array().size(), count);
}

// What the lists show goes with a controller's first message and then only when its alarm lamp
// turns, not with every change of its temperatures.
TEST(WebBoard, ListStateOnlyWhenTheAlarmLampTurns) {
    ManualClock clock(QDateTime(QDate(2030, 1, 14), QTime(12, 0)));
    WebBoard board(clock);
    const std::uint32_t key = makeDeviceKey(517, 8);
    const struct {
        TCanFrame frame;
        int lamp; // the state's "alarm", or -1 for no state
    } steps[] = {
        {makeFrame(key | kOutsideTempBroadcast, {1, 0}), 0},
        {makeFrame(key | kOutsideTempBroadcast, {2, 0}), -1},
        {makeFrame(key | kAlarmReport, {0, 1}), 1},
        {makeFrame(key | kOutsideTempBroadcast, {3, 0}), -1},
        {makeFrame(key | 0x8000FF0Bu, {0, 0}), 0}, // the alarm status: none left
    };
    qint64 now = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "step " << (&step - steps));
        board.frame(step.frame, 3);
        const std::vector<WebBoard::Change> changes = board.encodeChanged(now += 1000, 10);
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].id, mqttDeviceId(3, 8, 517));
        if (step.lamp < 0) {
            EXPECT_TRUE(changes[0].state.isEmpty());
            continue;
        }
        const QJsonObject state = QJsonDocument::fromJson(changes[0].state).object();
        EXPECT_EQ(state.size(), 4);
        EXPECT_EQ(state["node"].toInt(), 3);
        EXPECT_EQ(state["type"].toString(), "KEL-08");
        EXPECT_EQ(state["number"].toInt(), 517);
        EXPECT_EQ(state["alarm"].toInt(), step.lamp);
    }
}

// The device message is written straight into bytes: it must be what Qt's JSON writer gives for
// the same object (members by key, numbers, escapes, UTF-8), and its content the same object
// without "lastHeard". Controllers of every type, fed random frames: names with control
// characters, quotes and Cyrillic, readings of repeated codes.
TEST(DeviceEncoding, TheMessageIsWhatQtWritesAndTheContentIsItWithoutItsTime) {
    std::mt19937 rng(20301214);
    auto below = [&](std::uint32_t n) { return std::uint32_t(rng() % n); };
    const float oddValues[] = {0.1f,
                               2.5f,
                               -0.0f,
                               1e-7f,
                               12345.678f,
                               std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity()};
    for (int device = 0; device < 200; ++device) {
        const int type = std::array{2, 4, 6, 8}[device % 4];
        const int number = int(below(1024));
        SCOPED_TRACE(testing::Message() << "device " << device << " KEL-0" << type << " " << number);
        MqttDevice d;
        const qint64 heard =
            QDateTime(QDate(2030, 1, 14), QTime(12, 0, 0, int(below(1000)))).toMSecsSinceEpoch();
        for (int step = 0; step < 60; ++step) {
            TCanFrame f;
            f.ident = makeDeviceKey(number, type) | (rng() & 0x8000FF0Fu);
            f.len = std::uint8_t(below(9));
            for (auto& byte : f.data)
                byte = std::uint8_t(below(4) == 0 ? std::array<int, 4>{'"', '\\', '\t', 0x01}[below(4)]
                                                  : below(256));
            feedDevice(d, f, UzelIdent(below(3)), heard, {});
            if (below(8) == 0) {
                std::vector<SensorReading> readings(below(4));
                for (SensorReading& r : readings) {
                    r.reading.Kod = std::uint8_t(1 + below(12));
                    r.reading.Znac =
                        below(3) == 0 ? oddValues[below(std::size(oddValues))] : float(below(4000)) / 100;
                }
                takeSensorReadings(*d.record, readings);
            }
            d.active = below(5) != 0;
            d.alarmWords[below(7)] = std::uint8_t(below(3) == 0 ? below(256) : 0);
            if (step % 6 != 5)
                continue;
            // Parts the frames seldom switch on, on and off at random.
            TUstr& u = *d.record;
            for (TKonturKel& k : u.Kontur) {
                k.Status.NeIspolz = below(3) == 0;
                k.Status.BezKlapa = below(2) == 0;
                k.Nasos.DvaNasosa = below(2) == 0;
            }
            u.GVS.Status.NeIspolz = below(2) == 0;
            u.Kotelnaya.NeIspolz = below(2) == 0;
            u.Kotelnaya.KolKotlov = std::uint16_t(below(5));
            for (char& c : std::span(u.Name.c.data(), 10))
                c = char(below(3) == 0 ? std::array<int, 5>{'"', '\\', '\n', 0x7F, 0}[below(5)]
                                       : 0xC0 + below(64));
            if (type == 6) {
                for (KonturKel06& z : static_cast<TUstrKel06&>(u).KonturZon)
                    z.Temp = below(2) == 0 ? kNoValue : int(below(40));
            }
            const DeviceBytes bytes = encodeDevice(d);
            QJsonParseError error;
            QJsonObject message = QJsonDocument::fromJson(bytes.message, &error).object();
            ASSERT_EQ(error.error, QJsonParseError::NoError) << bytes.message.toStdString();
            ASSERT_EQ(QJsonDocument(message).toJson(QJsonDocument::Compact), bytes.message);
            EXPECT_EQ(message.take("lastHeard").toString(), isoTime(QDateTime::fromMSecsSinceEpoch(heard)));
            ASSERT_EQ(QJsonDocument(message).toJson(QJsonDocument::Compact), bytes.content);
        }
    }
}
