// The page's board of controllers, without the server around it.
#include "web/WebBoard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

// The content that decides whether a message is news is the message without its time, whatever
// member the time falls between.
TEST(DeviceEncoding, ContentIsTheMessageWithoutItsTime) {
    const QDateTime heard(QDate(2030, 1, 14), QTime(12, 0, 0, 250));
    for (const int type : {2, 4, 6, 8}) {
        SCOPED_TRACE(type);
        MqttDevice d;
        const std::uint32_t key = makeDeviceKey(1023, type);
        for (const TCanFrame& f :
             {makeFrame(key | kOutsideTempBroadcast, {0xF6, 0}), makeFrame(key | kAlarmReport, {0, 1})})
            feedDevice(d, f, 7, heard, {});
        const DeviceBytes bytes = encodeDevice(d);
        EXPECT_EQ(bytes.content, QJsonDocument(deviceContent(d)).toJson(QJsonDocument::Compact));
        EXPECT_EQ(QJsonDocument::fromJson(bytes.message).object()["lastHeard"].toString(), isoTime(heard));
    }
}
