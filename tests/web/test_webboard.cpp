// The page's board of controllers, without the server around it.
#include "web/WebBoard.h"

#include <QJsonArray>
#include <QJsonDocument>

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
