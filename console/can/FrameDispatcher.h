#pragma once

#include "can/AlarmText.h"
#include "can/CanFrame.h"

#include <QDateTime>
#include <QObject>
#include <QString>

namespace kelcon {

class AlarmSink;
class DbErrorReporter;
class DeviceRegister;
class FrameLog;
class NodeRegistry;
class ConsoleState;

// Where the dispatcher's register and frame-log steps go when they do not run on its own
// attachment: a store that answers from memory and hands the writes to another thread.
class FrameStore {
public:
    virtual ~FrameStore() = default;
    virtual void updateRegister(const TCanFrame& frame, UzelIdent node) = 0;
    virtual void logFrame(const TCanFrame& frame, const QDateTime& receiveTime, UzelIdent node) = 0;
};

// The road of every frame, from the own bus (node 0) or relayed by a node: frame-log table,
// relay to remote consoles, device register, alarm text and record, frame log, open window. The
// steps do not depend on each other: a database failure costs the failing step only, so an alarm
// is raised even while the register or the frame log cannot be written.
class FrameDispatcher : public QObject {
    Q_OBJECT
public:
    struct Deps {
        const ConsoleState& state;
        FrameLog& frameLog;
        DeviceRegister& reg;
        AlarmSink& alarms;
        DbErrorReporter& errors;
    };

    explicit FrameDispatcher(Deps deps, QObject* parent = nullptr) : QObject(parent), d_(deps) {}

    // Consoles connected to this one get every frame; unset: nobody to relay to.
    void setNodeRegistry(NodeRegistry* registry) { registry_ = registry; }
    // Unset: the register and the frame log are written on the dispatcher's own attachment.
    void setStore(FrameStore* store) { store_ = store; }
    // Building and node names of the alarm lines.
    void setAlarmNames(AlarmNames names) { names_ = std::move(names); }

    void dispatch(const TCanFrame& frame, const QDateTime& receiveTime, UzelIdent node);

    // The alarm line of a frame; without the database the building's name is left out.
    AlarmTextResult alarmTextOf(const TCanFrame& frame, UzelIdent node);

signals:
    // Every frame of a local console after its steps: an open device window decodes the frames of
    // its controller (key and node equal) and redraws.
    void frameForOpenDevice(const kelcon::TCanFrame& frame, kelcon::UzelIdent node);

private:
    template <class Step> void run(Step&& step);

    Deps d_;
    NodeRegistry* registry_ = nullptr;
    FrameStore* store_ = nullptr;
    AlarmNames names_;
};

} // namespace kelcon
