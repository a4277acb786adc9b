#pragma once

#include "can/CanFrame.h"
#include "can/DeviceRegister.h"
#include "can/FrameDispatcher.h"
#include "core/DateTime.h"
#include "storage/EventWriter.h"

#include <QHash>
#include <QString>

#include <functional>
#include <vector>

namespace kelcon {

class DbConnection;

// SPISKEL in memory: filled from the table at start, then changed by every frame exactly as the
// statements of DeviceRegister change the table, so the dispatcher asks it instead of the
// database. Each row a frame changes is handed on whole (to the writer thread), which stores it.
class RegisterMirror {
public:
    using NodeNameFn = std::function<QString(UzelIdent)>;
    using Changed = std::function<void(const RegisterRow& row, bool insert)>;

    explicit RegisterMirror(const Clock& clock) : clock_(clock) {}
    void setNodeName(NodeNameFn fn) { nodeName_ = std::move(fn); }

    // Forgets what is known and reads every row of the table (throws DbError).
    void load(DbConnection& db);
    void update(const TCanFrame& frame, UzelIdent node, const Changed& changed);
    // The inactive list's delete: every row of the controller.
    void remove(UzelIdent node, int number, int type);

    // NAMEZDAN of the controller's first row, trimmed; empty without a row.
    QString buildingName(UzelIdent node, int number, int type) const;
    const RegisterRow* find(UzelIdent node, int number, int type) const;
    int rowCount() const;
    // Every row, controllers in no particular order (the lists sort what they read).
    template <class Fn> void forEachRow(Fn&& fn) const {
        for (const auto& rows : rows_)
            for (const RegisterRow& row : rows)
                fn(row);
    }

private:
    struct Touched {
        quint64 device;
        std::size_t index;
        bool insert;
    };
    void applyItem(const TCanFrame& f, UzelIdent node, const RegisterItem& item,
                   std::vector<Touched>& touched);
    static quint64 deviceKey(UzelIdent node, int number, int type);

    const Clock& clock_;
    NodeNameFn nodeName_;
    // Rows of one controller in the order the table gives them (a KEL-06 has one per circuit).
    QHash<quint64, std::vector<RegisterRow>> rows_;
};

// The dispatcher's database steps off its thread: the register is answered from memory and
// every change, frame and alarm row goes to the writer.
class QueuedFrameStore : public FrameStore {
public:
    QueuedFrameStore(RegisterMirror& mirror, EventWriter& writer) : mirror_(mirror), writer_(writer) {}
    void updateRegister(const TCanFrame& frame, UzelIdent node) override;
    void logFrame(const TCanFrame& frame, const QDateTime& receiveTime, UzelIdent node) override;

private:
    RegisterMirror& mirror_;
    EventWriter& writer_;
};

} // namespace kelcon
