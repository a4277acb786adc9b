#pragma once

// A started console without windows (scripted adapter, temporary databases) with the device
// context attached, shared by the tests of one executable: starting one costs a second.

#include "support/FakeAdapter.h"
#include "support/HeadlessEnv.h"
#include "support/StateForTests.h"

#include "can/Requests.h"
#include "devicewin/DeviceContext.h"
#include "system/Console.h"

#include <QTemporaryDir>

#include <deque>
#include <memory>

#include <gtest/gtest.h>

// Readable failures for texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

// The list window a chain hangs from, when a test shows a device window by itself.
struct QuietList : kelcon::RefreshTarget {
    void Refresh() override {}
};

struct RecordingPrompt : kelcon::DevicePrompt {
    QStringList infos, questions; // questions as "caption|text"
    std::deque<bool> answers;     // empty: Yes
    void information(const QString& t) override { infos << t; }
    bool question(const QString& caption, const QString& text) override {
        questions << caption + QLatin1Char('|') + text;
        if (answers.empty())
            return true;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
};

class DeviceFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fake::reset();
        dir = new QTemporaryDir;
        views = new RecordingViews;
        clock = new kelcon::ManualClock(QDateTime(QDate(2030, 4, 1), QTime(12, 0, 5)));
        kelcon::ConsoleEnv env = headlessEnv(dir->path(), *clock, *views);
        env.ownTimer = false;
        console = new kelcon::Console(env);
        ASSERT_TRUE(console->start());
    }
    static void TearDownTestSuite() {
        console->shutDown();
        delete console;
        delete clock;
        delete views;
        delete dir;
    }

    void SetUp() override {
        fake::script().sent.clear();
        fake::script().sendStatus = 0;
        auto& st = stateForTest(*console);
        st.remoteMode = false;
        st.remoteLinkUp = false;
        st.settings.changesOverNetwork = false;
        context =
            std::make_unique<kelcon::DeviceContext>(console->state(), console->requests(), prompt, *clock);
        kelcon::wireOpenDevice(console->dispatcher(), console->registerMirror(), *context, nullptr, nullptr);
        context->setRedrawTarget(&quietList);
    }
    void TearDown() override { context.reset(); }

    void feed(const kelcon::TCanFrame& f, kelcon::UzelIdent node = 0) {
        console->dispatcher().dispatch(f, clock->now(), node);
    }
    template <class Frames> void feedAll(const Frames& fs, kelcon::UzelIdent node = 0) {
        for (const auto& f : fs)
            feed(f, node);
    }
    // The words the console put on the bus since the test began.
    static std::vector<std::uint32_t> sentWords() {
        std::vector<std::uint32_t> out;
        for (const auto& f : fake::script().sent)
            out.push_back(f.ident);
        return out;
    }

    static inline QTemporaryDir* dir = nullptr;
    static inline RecordingViews* views = nullptr;
    static inline kelcon::ManualClock* clock = nullptr;
    static inline kelcon::Console* console = nullptr;
    RecordingPrompt prompt;
    QuietList quietList;
    std::unique_ptr<kelcon::DeviceContext> context;
};
