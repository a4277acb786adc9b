#pragma once

#include "core/ConsoleSettings.h"
#include "core/EventSink.h"
#include "storage/Db.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kelcon {

inline const QString kUpdateHost = QStringLiteral("update.kelcon.ru");
// Addresses of update servers that no longer exist; a stored one is replaced by kUpdateHost.
inline const QString kRetiredUpdateHost1 = QStringLiteral("203.0.113.17");
inline const QString kRetiredUpdateHost2 = QStringLiteral("198.51.100.40");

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

    // Keeps the file attached for a run of accesses (start-up reads some twenty settings in a
    // row, and each attach of a file costs tens of milliseconds); every access still commits.
    class Batch {
    public:
        explicit Batch(SettingsStore& store);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        SettingsStore& store_;
        std::unique_ptr<DbConnection> db_;
    };

private:
    template <class F> auto access(F&& f);

    QString file_;
    DbConnection* batch_ = nullptr;
};

// The lists of the settings dialog: baud rates 110 to 256000, 5 to 8 data bits, 1, 1.5 or 2 stop
// bits, no, odd or even parity.
constexpr int kMinBaudIndex = 1;
constexpr int kMaxBaudIndex = 15;
constexpr int kMaxDataBitsIndex = 3;
constexpr int kMaxStopBitsIndex = 2;
constexpr int kMaxParityIndex = 2;

// Character 1 is "1" for on; characters 2-5 the four indexes; the rest the TCP port. Baud indexes
// 10-15 are written as one hex digit "A"-"F" so the later fields keep their places. A parameter
// outside the lists, or port 0, gives empty text: nothing unreadable gets stored.
QString formatComParam(const ComPortParams& p);
// A field that is not of that form, or an index outside its list, takes its default (the port:
// `defaultPort`) and `error`, when given, names the fields that were wrong; it is left empty for a
// good value. Trailing blanks of a stored value do not count.
ComPortParams parseComParam(const QString& value, quint16 defaultPort, QString* error = nullptr);

// Seconds of idle_com: empty, or a whole number of seconds up to a day; 0 (no limit) otherwise.
int bridgeIdleSeconds(const QString& stored, bool* ok = nullptr);

// Reads every setting start-up needs, writing back the defaults of empty ones. A malformed port
// is reported through `postEvent` (naming the key) and its default is used.
ConsoleSettings loadSettings(SettingsStore& store, const EventSink& postEvent);
// The mqtt_* rows as stored, unchecked.
MqttSettings readMqttSettings(SettingsStore& store);
void writeMqttSettings(SettingsStore& store, const MqttSettings& m);

} // namespace kelcon
