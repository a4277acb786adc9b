/*
 * Starts a private mosquitto for a benchmark and feeds the console's MQTT publisher as the real
 * program would. The constructor ensures a QCoreApplication exists and writes a config for a
 * loopback port found by probing. It starts the broker and turns the event loop until the
 * publisher connects or 10 s pass, optionally freezing the broker with SIGSTOP. It then routes
 * dispatcher frames to the publisher and installs itself as the recorder's delivery. The
 * destructor detaches from the recorder, resumes the broker and stops it; count() copies the
 * publisher's figures into benchmark counters.
 */
#pragma once

// bench_dispatch's MQTT side: a mosquitto on a free loopback port and the console's publisher fed
// as KelconSystem feeds it (every frame, every recorded alarm through the outbox).
#include "alarms/AlarmOutbox.h"
#include "alarms/AlarmRecorder.h"
#include "can/FrameDispatcher.h"
#include "mqtt/MqttPublisher.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>

#include <csignal>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace kelcon {

inline int gBrokerMode = 0; // 0 none, 1 a broker, 2 a broker that stopped reading

class BrokerSide : private AlarmDelivery {
public:
    BrokerSide(const QString& folder, const Clock& clock, FrameDispatcher& dispatcher,
               AlarmRecorder& recorder, bool stopReading)
        : outbox_(QDir(folder).filePath(QStringLiteral("kelcon.outbox")), {}),
          publisher_(MqttPublisher::Deps{clock, [this](const QString& text) { events_ << text; }}),
          recorder_(recorder) {
        // Static because QCoreApplication keeps references to argc and argv for its whole life, so
        // they must outlive this constructor.
        static int argc = 1;
        static char name[] = "bench_dispatch";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        QFile conf(QDir(folder).filePath(QStringLiteral("mosquitto.conf")));
        // On failure nothing is started or wired, so ready() stays false.
        if (!conf.open(QIODevice::WriteOnly))
            return;
        QString text =
            QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\nlog_dest none\n").arg(port);
        if (const passwd* me = ::getpwuid(::geteuid())) // as root it would drop to a user of its own
            text += QStringLiteral("user %1\n").arg(QString::fromLocal8Bit(me->pw_name));
        conf.write(text.toUtf8());
        conf.close();
        broker_.start(QStringLiteral("/usr/sbin/mosquitto"), {QStringLiteral("-c"), conf.fileName()});
        broker_.waitForStarted(5000);
        outbox_.open();
        publisher_.setOutbox(&outbox_);
        MqttSettings s;
        s.host = QStringLiteral("127.0.0.1");
        s.port = QString::number(port);
        QDeadlineTimer deadline(10000);
        // apply() is repeated each 50 ms turn because the broker may not be listening yet; the
        // loop ends on connection or after 10 s.
        while (!publisher_.client().isConnected() && !deadline.hasExpired()) {
            publisher_.apply(s, QStringLiteral("bench"), 5, 60);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        // The stopped broker keeps the TCP connection open but reads nothing, so the publisher's
        // outgoing data backs up.
        if (stopReading)
            ::kill(pid_t(broker_.processId()), SIGSTOP);
        QObject::connect(&dispatcher, &FrameDispatcher::frameForOpenDevice, &publisher_,
                         &MqttPublisher::frame);
        recorder_.setDelivery(this);
    }
    ~BrokerSide() override {
        recorder_.setDelivery(nullptr);
        ::kill(pid_t(broker_.processId()), SIGCONT);
        publisher_.shutDown();
        // SIGTERM takes effect only because SIGCONT above resumed the broker; a stopped process
        // leaves it pending.
        broker_.terminate();
        broker_.waitForFinished(5000);
    }
    bool ready() { return publisher_.client().isConnected(); }
    // The console's event loop between polls.
    void serve() { QCoreApplication::processEvents(); }
    void count(benchmark::State& state) {
        state.counters["alarms waiting"] = double(publisher_.alarmsWaiting());
        state.counters["device messages"] = double(publisher_.devicesSent());
        // Counts the publisher's event texts that contain this word.
        state.counters["skipped lines"] = double(events_.filter(QStringLiteral("пропущены")).size());
    }

private:
    // These deliveries do nothing; only publish() passes recorded alarms on, to the publisher.
    void forwardRecord(const TCanFrame&) override {}
    void forwardText(const QByteArray&) override {}
    void mailLine(const QString&) override {}
    void publish(const Alarm& alarm) override { publisher_.publishAlarm(alarm); }

    // Declared before publisher_, so it is built first and destroyed last, outliving the pointer
    // setOutbox() gives the publisher.
    AlarmOutbox outbox_;
    MqttPublisher publisher_;
    AlarmRecorder& recorder_;
    QProcess broker_;
    QStringList events_;
};

} // namespace kelcon
