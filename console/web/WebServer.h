#pragma once

#include "core/Alarm.h"
#include "core/DateTime.h"
#include "core/EventSink.h"
#include "nodelink/PeerGate.h"
#include "web/HttpRequest.h"
#include "web/WebBoard.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace kelcon {

class EventReader;
class SettingsStore;

// Settings rows of the web page.
struct WebSettings {
    quint16 port = 0;        // web_port; 0 (empty): off
    QString bindIp;          // bind_ip, as the node link
    QString allowIp;         // allow_ip, as the node link
    QString cert;            // web_cert: PEM certificate; with web_key: HTTPS
    QString key;             // web_key: PEM private key
    int maxConnections = 64; // web_conns
    bool operator==(const WebSettings&) const = default;
};
// web_port, web_cert, web_key and web_conns of the store; a bad value leaves the page off and
// `error` names the field.
WebSettings readWebSettings(SettingsStore& store, QString* error);

// The supervisors' web page: read-only views of alarms, the plant, trends, GSM nodes and the
// event lines, behind a login, on the console's own thread with every database read and password
// check on the event database's readers.
//
// HTTP/1.1 is handled here over QTcpServer (QSslServer under TLS) rather than by QHttpServer: the
// 6.4 server reads whatever a peer sends with no bound on the head, the body or the time taken, and
// the page must refuse those before they cost anything. One request per connection, which is
// all a browser needs for a handful of small files. The WebSocket "/live" is handed to
// QWebSocketServer once the head has been checked.
class WebServer : public QObject {
    Q_OBJECT
public:
    struct Deps {
        const Clock& clock;
        EventSink postEvent;
        EventReader& reader;
        QString settingsFile;              // kelcon.sdb: the users
        QString eventFile;                 // Kelcon.log: the event lines
        std::function<QByteArray()> nodes; // the GSM nodes as a JSON array
        DeviceSeed seed;                   // a new record from its register row
    };
    // A request's head and body must be in within this; a peer that is slower is closed.
    static constexpr int kRequestTimeoutMs = 10'000;
    static constexpr qint64 kSessionIdleMs = 12ll * 3600 * 1000;
    static constexpr int kWrongPasswords = 5;
    static constexpr qint64 kWrongPasswordWindowMs = 60'000;
    static constexpr qint64 kBlockMs = 60'000;
    // Device messages are encoded in small batches often, so the console's thread is never held
    // long by them: 1,200 a second at most.
    static constexpr int kLivePushMs = 100;
    static constexpr std::size_t kEncodePerTick = 120;

    explicit WebServer(Deps deps, QObject* parent = nullptr);
    ~WebServer() override;

    // Start-up, the settings dialog and SIGHUP: listens anew when something changed.
    void apply(const WebSettings& settings, int neact02, int neact06);
    void stop();
    bool isListening() const;
    quint16 serverPort() const;
    int connectionCount() const { return int(conns_.size() + live_.size()); }

    void frame(const TCanFrame& frame, UzelIdent node);
    void sensors(UzelIdent node, const std::vector<SensorReading>& readings);
    void alarm(const Alarm& alarm);

private:
    struct Conn {
        QHostAddress peer;
        qint64 deadlineMs = 0;
        bool answered = false; // the answer is written or being made: nothing more is read
    };
    struct Session {
        QString user;
        qint64 lastMs = 0;
    };
    struct Address {
        std::deque<qint64> wrong; // times of wrong passwords within the window
        int checking = 0;         // passwords being checked
        qint64 blockedUntil = 0;
    };

    void onNewConnection();
    void onReadable(QTcpSocket* socket);
    void close(QTcpSocket* socket);
    void handle(QTcpSocket* socket, const HttpRequest& request, const QByteArray& body);
    void handleApi(QTcpSocket* socket, const HttpRequest& request);
    void handleLogin(QTcpSocket* socket, const HttpRequest& request, const QByteArray& body);
    bool upgradeToLive(QTcpSocket* socket, const HttpRequest& request);
    void respond(QTcpSocket* socket, int status, const QByteArray& type, const QByteArray& body,
                 const QByteArray& extraHeaders = {});
    void redirect(QTcpSocket* socket, const QByteArray& to, const QByteArray& extraHeaders = {});
    void json(QTcpSocket* socket, int status, const QByteArray& body) {
        respond(socket, status, "application/json; charset=utf-8", body);
    }
    // Posts a job to the readers; its reply is answered as JSON (an empty one: 500).
    void answerFromReader(QTcpSocket* socket, std::function<QByteArray(class DbConnection&)> job);
    void answerTrend(QTcpSocket* socket, const HttpRequest& request);
    void onReaderReply(quint64 ticket, const QByteArray& reply);
    const Session* sessionOf(const HttpRequest& request);
    bool blocked(const QHostAddress& peer);
    void housekeeping();
    void pushLive();
    void sendLive(const QByteArray& message);
    void onWatch(QWebSocket* socket, const QByteArray& message);
    // Sessions, lock-outs and deadlines run on the console's clock.
    qint64 nowMs() const;

    Deps d_;
    WebBoard board_;
    WebSettings settings_;
    bool tls_ = false;
    AddressFilter allow_;
    std::unique_ptr<QTcpServer> server_;
    std::unique_ptr<QWebSocketServer> ws_;
    std::unordered_map<QTcpSocket*, Conn> conns_;
    // A live page gets every alarm and, of the controllers, what its view shows: the list the
    // alarm lamps, a controller's page that controller's messages. It says so when its view changes.
    struct Viewer {
        enum class Watch { Alarms, States, Device } watch = Watch::Alarms;
        quint64 device = 0; // mqttDeviceId() when Device
    };
    std::unordered_map<QWebSocket*, Viewer> live_;
    std::unordered_map<QByteArray, Session> sessions_; // by cookie value
    std::map<QString, Address> addresses_;
    std::unordered_map<quint64, std::pair<QPointer<QTcpSocket>, std::function<void(const QByteArray&)>>>
        tickets_;
    quint64 lastTicket_ = 0;
    std::map<QByteArray, QString> files_; // built-in files by path
    QTimer housekeeping_;
    QTimer push_;
};

} // namespace kelcon
