/*
 * Keeps named settings as rows of PARAM. Each access uses a connection of its own unless a Batch
 * is open; while one is open, every access shares the batch's connection. read() creates a missing
 * row with an empty value, and write() only updates, so a value can be written only after its name
 * has been read once. loadSettings reads every key inside one Batch and commits it only at the
 * end.
 */
#include "storage/SettingsStore.h"

#include "storage/Schema.h"

#include <QHash>

namespace kelcon {

namespace {

const QString kSelectParam = QStringLiteral("select * from PARAM where NameParam=:NParam");

// Any failure to attach becomes SettingsUnavailable, so callers can tell an unreachable settings
// file from a failing statement.
void attach(DbConnection& db, const QString& file) {
    try {
        db.open(file);
    } catch (const DbError& e) {
        throw SettingsUnavailable(e.text());
    }
}

} // namespace

SettingsStore::Batch::Batch(SettingsStore& store) : store_(store) {
    // A batch opened inside another keeps no connection: its accesses use the outer one, and its
    // commit and destructor touch no database.
    if (store_.batch_)
        return;
    db_ = std::make_unique<DbConnection>();
    attach(*db_, store_.file_);
    store_.batch_ = db_.get();
}

SettingsStore::Batch::~Batch() {
    if (!db_)
        return;
    store_.batch_ = nullptr;
    // Without commit() the batch's work is rolled back, so a throw partway through loadSettings
    // stores none of the defaults it wrote.
    if (committed_)
        return;
    try {
        db_->rollback();
    } catch (const DbError&) {
        // Detaching without a commit drops the transaction anyway; nothing may leave a destructor.
    }
}

// On a nested batch only the flag is set; the outer batch's commit stores the work.
void SettingsStore::Batch::commit() {
    if (db_)
        db_->commit();
    committed_ = true;
}

// Each access has the file only for its own duration (or the batch's), so nothing else finds it
// locked for long.
template <class F> auto SettingsStore::access(F&& f) {
    // Inside a batch the connection stays attached and is not closed here.
    if (batch_)
        return f(*batch_);
    DbConnection db;
    attach(db, file_);
    // f must return a value for result to hold, which is why write and replaceRemoteNodes return
    // one.
    auto result = f(db);
    db.close();
    return result;
}

QString SettingsStore::read(const QString& name) {
    return access([&](DbConnection& db) {
        const DbRows rows = db.query(kSelectParam, {{QStringLiteral("NParam"), name}});
        if (!rows.empty())
            return rows.front().toString(QStringLiteral("ZNPARAM"));
        db.execute(QStringLiteral("insert into PARAM (NameParam,ZnParam)\nvalues (:NParam,:ZParam)"),
                   {{QStringLiteral("NParam"), name}, {QStringLiteral("ZParam"), QString()}});
        return QString();
    });
}

void SettingsStore::write(const QString& name, const QString& value) {
    access([&](DbConnection& db) {
        return db.execute(QStringLiteral("update PARAM set ZNPARAM=:ZParam where NameParam=:NParam"),
                          {{QStringLiteral("ZParam"), value}, {QStringLiteral("NParam"), name}});
    });
}

void SettingsStore::replaceRemoteNodes(const QList<RemoteNode>& nodes) {
    access([&](DbConnection& db) {
        try {
            // An empty list deletes every adr_disp row and inserts none.
            db.execute(QStringLiteral("delete from PARAM where NameParam=:NParam"),
                       {{QStringLiteral("NParam"), QStringLiteral("adr_disp")}});
            for (const RemoteNode& n : nodes)
                db.execute(QStringLiteral("insert into PARAM (NameParam,ZnParam)\nvalues (:NParam,:ZParam)"),
                           {{QStringLiteral("NParam"), QStringLiteral("adr_disp")},
                            {QStringLiteral("ZParam"), n.address + u'#' + n.description}});
        } catch (const DbError&) {
            // The rollback undoes the delete as well, then the error goes on to the caller.
            db.rollback();
            throw;
        }
        return 0;
    });
}

QList<SettingsStore::RemoteNode> SettingsStore::remoteNodes() {
    return access([&](DbConnection& db) {
        QList<RemoteNode> nodes;
        db.forEach(kSelectParam, {{QStringLiteral("NParam"), QStringLiteral("adr_disp")}},
                   [&](const DbRow& r) {
                       const QString value = r.toString(QStringLiteral("ZNPARAM")).trimmed();
                       const qsizetype hash = value.indexOf(u'#');
                       if (hash < 0)
                           nodes.append({QString(), value});
                       else
                           nodes.append({value.left(hash), value.mid(hash + 1)});
                       return true;
                   });
        return nodes;
    });
}

ConsoleSettings loadSettings(SettingsStore& store, const EventSink& postEvent) {
    SettingsStore::Batch batch(store);
    ConsoleSettings s;
    QHash<QString, QString> stored;
    for (const SettingKey& key : settingKeys()) {
        const QString name = QString::fromLatin1(key.name);
        // A dependent key is read only when its controlling key, earlier in settingKeys(), held
        // exactly "true". The check uses the raw stored value, not a default substituted below.
        if (key.onlyWith && stored.value(QString::fromLatin1(key.onlyWith)) != QStringLiteral("true"))
            continue;
        QString value = store.read(name);
        stored.insert(name, value);
        const bool fresh = key.fallback && !key.usable(value);
        if (fresh) {
            value = QString::fromLatin1(key.fallback);
            // The row exists by now, because read() created it if it was missing.
            store.write(name, value);
        }
        if (const QString event = key.load(s, value, fresh); !event.isEmpty() && postEvent)
            postEvent(event);
    }

    // A broker that cannot be reached as configured is left off, and the operator is told which
    // value is wrong; nothing else of the console depends on it. Its queued alarms wait for the
    // mended values.
    if (const QString error = mqttSettingsError(s.mqtt); !error.isEmpty()) {
        if (postEvent)
            postEvent(QStringLiteral("MQTT отключен, неверный параметр ") + error);
        s.mqtt = MqttSettings{};
        s.mqtt.held = true;
    }
    batch.commit();
    return s;
}

} // namespace kelcon
