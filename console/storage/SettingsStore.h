#pragma once

#include "core/ConsoleSettings.h"
#include "core/EventSink.h"
#include "core/SettingsKeys.h"
#include "storage/Db.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kelcon {

// Named settings in PARAM of the settings database. Every access attaches the file and detaches
// (committing) afterwards, so the file is free between accesses. A file that cannot be attached
// throws SettingsUnavailable (declared in Schema.h); other failures throw DbError.
class SettingsStore {
public:
    explicit SettingsStore(QString file) : file_(std::move(file)) {}

    // The value without trailing blanks; a name without a row gets one with an empty value.
    QString read(const QString& name);
    // Changes the row of that name; a name without a row is left without one.
    void write(const QString& name, const QString& value);

    struct RemoteNode {
        QString address;
        QString description;
        QString entry() const { return description + QStringLiteral(" (") + address + QLatin1Char(')'); }
    };
    // The rows of adr_disp ("address#description") in the order the database returns them.
    QList<RemoteNode> remoteNodes();
    // Every adr_disp row replaced by `nodes`, in one transaction: all or nothing is stored.
    void replaceRemoteNodes(const QList<RemoteNode>& nodes);

    QString fileName() const { return file_; }

    // One transaction over a run of accesses (start-up reads some forty settings in a row, and each
    // attach of a file costs tens of milliseconds): commit() stores all of it, and a batch left
    // without commit() (a failure on the way) stores nothing. A batch inside another is part of it:
    // the outer one commits.
    class Batch {
    public:
        explicit Batch(SettingsStore& store);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        void commit();

    private:
        SettingsStore& store_;
        std::unique_ptr<DbConnection> db_; // the outermost batch's attachment
        bool committed_ = false;
    };

private:
    template <class F> auto access(F&& f);

    QString file_;
    DbConnection* batch_ = nullptr;
};

// Reads every row of settingKeys(), writing back the defaults of empty or unusable ones, in one
// transaction. A malformed value is reported through `postEvent` (naming the key) and its default
// is used; bad broker values leave MQTT off (held).
ConsoleSettings loadSettings(SettingsStore& store, const EventSink& postEvent);

} // namespace kelcon
