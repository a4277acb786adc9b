#pragma once

// A whole console (database files in a temporary folder, the scripted adapter) for the windows
// to work on, with the operator's boxes answered by a recorder.

#include "Plant.h"
#include "support/FakeAdapter.h"
#include "support/FreePort.h"
#include "support/HeadlessEnv.h"
#include "support/TempConsole.h"

#include "overview/ListWindow.h"
#include "storage/Schema.h"
#include "system/KelconSystem.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QHostAddress>
#include <QLabel>
#include <QListWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <memory>

inline const QDateTime kNow(QDate(2030, 4, 1), QTime(12, 0, 5));

inline bool waitFor(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// What the next modal window showed before it was closed.
struct ModalSeen {
    QString title;
    QString text;      // its labels, joined
    QStringList lines; // the lines of its lists
    int count = 0;
};

// Closes the next modal window (a device or group window) once it is open, or, with `waitFor`,
// once one of its lines contains that text (at most five seconds). `opened` runs when it is first seen.
inline void closeNextModal(ModalSeen& seen, const QString& waitFor = QString(),
                           std::function<void()> opened = nullptr) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    auto first = std::make_shared<QDeadlineTimer>(QDeadlineTimer::Forever);
    QObject::connect(timer, &QTimer::timeout, [timer, &seen, waitFor, opened, first] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        if (first->isForever()) {
            *first = QDeadlineTimer(5000);
            if (opened)
                opened();
        }
        seen.lines.clear();
        for (QListWidget* list : w->findChildren<QListWidget*>())
            for (int i = 0; i < list->count(); ++i)
                seen.lines << list->item(i)->text();
        if (!waitFor.isEmpty() && seen.lines.filter(waitFor).isEmpty() && !first->hasExpired())
            return;
        seen.title = w->windowTitle();
        seen.text.clear();
        for (QLabel* l : w->findChildren<QLabel*>())
            seen.text += l->text() + u'\n';
        ++seen.count;
        w->close();
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
}

// The device windows' boxes are the lists' concern here: nothing to answer.
struct QuietDevicePrompt : kelcon::DevicePrompt {
    void information(const QString&) override {}
    bool question(const QString&, const QString&) override { return false; }
};

struct Station : TempConsole {
    Station() : TempConsole(kNow) {}

    kelcon::PlaceholderWindows children;
    QuietDevicePrompt devicePrompt;
    std::unique_ptr<kelcon::DeviceContext> devices;
    kelcon::ListContext lists;

    void start(bool withAdapter = true, bool withPlant = true) {
        fake::reset();
        TempConsole::start(withAdapter);
        if (::testing::Test::HasFatalFailure())
            return;
        if (withPlant) {
            plant::fill(console().eventDb(), kNow);
            // The lists read the register the console keeps: as after a start on this file.
            console().registerMirror().load(console().eventDb());
        }
        lists.state = &console().stateForOwners();
        lists.prompt = console().prompt();
        lists.popup = console().popup();
        lists.requests = &console().requests();
        lists.errorLog = QDir(console().folder()).filePath(QStringLiteral("KelError.log"));
        lists.client = &system->client();
        lists.local = &system->localLists();
        lists.children = &children;
        // The open device chain as the program wires it.
        devices = std::make_unique<kelcon::DeviceContext>(console().state(), console().requests(),
                                                          devicePrompt, clock);
        kelcon::wireOpenDevice(console().dispatcher(), console().registerMirror(), *devices,
                               &system->client(), &system->server());
        lists.devices = devices.get();
    }
};
