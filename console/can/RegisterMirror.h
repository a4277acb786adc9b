#pragma once

#include "can/CanFrame.h"
#include "can/DeviceRegister.h"
#include "can/FrameDispatcher.h"
#include "core/DateTime.h"
#include "storage/EventWriter.h"

#include <QHash>
#include <QList>
#include <QSet>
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
    // The table refused a row: what it holds under that key replaces what this register kept.
    void correct(const RegisterKey& key, const QList<RegisterRow>& stored);

    // NAMEZDAN of the controller's first row, trimmed; empty without a row.
    QString buildingName(UzelIdent node, int number, int type) const;
    const RegisterRow* find(UzelIdent node, int number, int type) const;
    int rowCount() const;
    void forEachRow(const std::function<void(const RegisterRow&)>& fn) const;
    // Grows whenever what the heating-point list shows may have changed: a row added, removed or
    // corrected, or a row's node name, building, circuit or alarm columns changed. The frames that
    // only renew a row's time, most of them, leave it as it is.
    quint64 pointListVersion() const { return pointListVersion_; }

private:
    struct DeviceKey {
        UzelIdent node = 0;
        int number = 0;
        int type = 0;
        bool operator==(const DeviceKey&) const = default;
        friend size_t qHash(const DeviceKey& k, size_t seed = 0) noexcept {
            return qHashMulti(seed, k.node, k.number, k.type);
        }
    };
    struct BuildingKey {
        UzelIdent node = 0;
        std::int64_t nomZdan = 0;
        bool operator==(const BuildingKey&) const = default;
        friend size_t qHash(const BuildingKey& k, size_t seed = 0) noexcept {
            return qHashMulti(seed, k.node, k.nomZdan);
        }
    };
    struct Touched {
        DeviceKey device;
        std::size_t index;
        bool insert;
    };
    void applyItem(const TCanFrame& f, UzelIdent node, const RegisterItem& item,
                   std::vector<Touched>& touched);
    void add(RegisterRow row);
    void indexBuilding(const DeviceKey& device, const DbValue& nomZdan);

    const Clock& clock_;
    NodeNameFn nodeName_;
    // Rows of one controller in the order the table gives them (a KEL-06 has one per circuit).
    QHash<DeviceKey, std::vector<RegisterRow>> rows_;
    // The controllers with a row in a building: a name frame changes those rows only, without
    // looking at every other row of the register.
    QHash<BuildingKey, QSet<DeviceKey>> byBuilding_;
    quint64 pointListVersion_ = 0;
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
