/*
 * Serves the read-only web page. A QTcpServer, or a QSslServer when a certificate and key are set,
 * accepts connections. onReadable parses each request from peeked bytes, and handle routes it to
 * built-in files, login, logout or the JSON API. Each connection gets one answer and is then
 * closed; conns_ holds its deadline, which housekeeping enforces every second. Database work runs
 * on the EventReader under tickets, and onReaderReply hands a reply on only while its socket is
 * still in conns_. /live upgrades to a WebSocket, and pushLive sends these viewers changes from
 * the WebBoard every kLivePushMs.
 */
#include "web/WebServer.h"

#include "core/Cp1251.h"
#include "core/PeerSocket.h"
#include "nodelink/Parse.h"
#include "nodelink/Records.h"
#include "nodelink/RemoteQueries.h"
#include "storage/EventReader.h"
#include "storage/SettingsStore.h"
#include "web/WebUsers.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/rand.h>

#include <ranges>

namespace {

// "KEL-08" as the pages and the API name a controller's type: 8; anything else 0.
int kelType(const QString& text) {
    // "KEL-08" gives 8, while "KEL-x" or "8" give 0 because mid or the prefix test fails.
    return text.startsWith(QLatin1String("KEL-")) ? text.mid(4).toInt() : 0;
}

} // namespace

// The pages live in this static library: their resource must be registered by hand.
static void initWebResources() {
    // Q_INIT_RESOURCE cannot be used inside a namespace, which is why this sits outside kelcon.
    Q_INIT_RESOURCE(web);
}

namespace kelcon {

namespace {

// Replies of the readers carry this bit, so they never meet the node link's tickets.
constexpr quint64 kTicketBase = quint64(1) << 62;
// The deadline given to a connection whose answer waits on the reader; housekeeping closes it once
// this has passed.
constexpr qint64 kReaderWaitMs = 120'000;
// eventsJson reads no more than this from the end of the log, and returns at most kEventLines
// lines.
constexpr qint64 kEventTailBytes = 128 * 1024;
constexpr int kEventLines = 300;
const QByteArray kCookie = "kelcon_session";
// Selectors of a circuit's supply and return temperatures in their frames, and the frame kinds
// of a temperature and of the outside temperature (as the trend windows ask for them).
constexpr std::uint32_t kTemperatureTemplate = 0x8008FF09u;
constexpr std::uint32_t kOutsideTemplate = 0x0008FF05u;

// Any status not listed gets "Internal Server Error" as its phrase.
QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 303:
        return "See Other";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Content Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Internal Server Error";
    }
}

// The type is chosen by the name's ending; answers carry nosniff, so the browser goes by this
// type.
QByteArray contentType(const QString& name) {
    if (name.endsWith(QLatin1String(".html")))
        return "text/html; charset=utf-8";
    if (name.endsWith(QLatin1String(".js")))
        return "text/javascript; charset=utf-8";
    if (name.endsWith(QLatin1String(".css")))
        return "text/css; charset=utf-8";
    if (name.endsWith(QLatin1String(".svg")))
        return "image/svg+xml";
    return "application/octet-stream";
}

// 32 bytes from OpenSSL's generator, given as 64 hex characters; it returns empty when RAND_bytes
// reports failure.
QByteArray newSessionId() {
    QByteArray bytes(32, '\0'); // 256 bits
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size())) != 1)
        return {};
    return bytes.toHex();
}

QByteArray compact(const QJsonDocument& doc) {
    return doc.toJson(QJsonDocument::Compact);
}

// A fixed record field decoded from CP1251 and trimmed of surrounding whitespace.
QString text(QByteArrayView field) {
    return fromCp1251(QByteArray(field.data(), field.size())).trimmed();
}

// The fields the heating-point and zone lists share.
template <typename Row> QJsonObject listRow(const Row& r, int type) {
    QJsonObject o;
    o[QStringLiteral("node")] = qint64(r.uzelIdent);
    o[QStringLiteral("nodeName")] = text(textField(r.nameUzel));
    o[QStringLiteral("type")] = typeName(type);
    o[QStringLiteral("number")] = int(r.priborNo);
    o[QStringLiteral("building")] = text(textField(r.nameZdan));
    o[QStringLiteral("alarm")] = r.avar != 0 ? 1 : 0;
    return o;
}

// Runs on the reader's connection. A reply without a payload gives "[]", so the reply is never
// empty and never turns into a 503.
QByteArray pointsJson(DbConnection& db) {
    const QByteArray reply = BuildPointList(db);
    const auto payload = replyPayload(reply);
    QJsonArray out;
    if (payload) {
        for (const TablIPTP& p : readRecords<TablIPTP>(*payload)) {
            QJsonObject o = listRow(p, p.typeNo);
            o[QStringLiteral("buildingNumber")] = int(p.nomZdan);
            out.append(o);
        }
    }
    return compact(QJsonDocument(out));
}

QJsonValue zoneTemperature(std::uint8_t t) {
    // kNoValue gives null; any other byte is read as signed, so 250 gives -6.
    return t == kNoValue ? QJsonValue() : QJsonValue(int(std::int8_t(t)));
}

QByteArray zonesJson(DbConnection& db) {
    const QByteArray reply = BuildZoneList(db);
    const auto payload = replyPayload(reply);
    QJsonArray out;
    if (payload) {
        for (const TablIPTZ& z : readRecords<TablIPTZ>(*payload)) {
            // Every zone row is given type 6.
            QJsonObject o = listRow(z, 6);
            o[QStringLiteral("floor")] = text(textField(z.nameEtaz));
            o[QStringLiteral("floorNumber")] = int(z.nomEtaz);
            o[QStringLiteral("zone")] = int(z.nomZon);
            o[QStringLiteral("name")] = text(textField(z.nameZon));
            o[QStringLiteral("minimum")] = zoneTemperature(z.minTemp);
            o[QStringLiteral("average")] = zoneTemperature(z.avgTemp);
            o[QStringLiteral("maximum")] = zoneTemperature(z.maxTemp);
            out.append(o);
        }
    }
    return compact(QJsonDocument(out));
}

// The newest event lines of the log file, newest first.
QByteArray eventsJson(const QString& file) {
    QJsonArray out;
    QFile f(file);
    if (f.open(QIODevice::ReadOnly)) {
        const qint64 size = f.size();
        // Only the last kEventTailBytes of a longer file are read.
        if (size > kEventTailBytes)
            f.seek(size - kEventTailBytes);
        QByteArray tail = f.readAll();
        if (size > kEventTailBytes)
            tail = tail.mid(tail.indexOf('\n') + 1); // a line cut in half is left out
        QList<QByteArray> lines = tail.split('\n');
        int taken = 0;
        // Goes from the end, so the newest lines come first; blank lines do not count toward
        // kEventLines.
        for (auto it = lines.crbegin(); it != lines.crend() && taken < kEventLines; ++it) {
            const QString line = QString::fromUtf8(it->trimmed());
            if (line.isEmpty())
                continue;
            // A line is "dd.MM.yyyy hh:mm:ss ->text"; the text starts three characters after the
            // arrow. When the time does not parse, time is empty and the whole line is the text.
            const qsizetype arrow = line.indexOf(QStringLiteral(" ->"));
            QJsonObject o;
            const QDateTime t =
                arrow > 0 ? QDateTime::fromString(line.left(arrow), QStringLiteral("dd.MM.yyyy hh:mm:ss"))
                          : QDateTime();
            o[QStringLiteral("time")] = t.isValid() ? isoTime(t) : QString();
            o[QStringLiteral("text")] = arrow > 0 && t.isValid() ? line.mid(arrow + 3) : line;
            out.append(o);
            ++taken;
        }
    }
    return compact(QJsonDocument(out));
}

// Each record becomes [milliseconds, value], with null for kNoValue. Records whose day count gives
// no valid time are skipped, and a reply without a payload gives an empty array.
QJsonArray trendPoints(const QByteArray& reply) {
    QJsonArray out;
    const auto payload = replyPayload(reply);
    if (!payload)
        return out;
    for (const SpTrend& p : readRecords<SpTrend>(*payload)) {
        const QDateTime t = fromDayCount(p.dateInf);
        if (!t.isValid())
            continue;
        out.append(QJsonArray{t.toMSecsSinceEpoch(),
                              p.value == kNoValue ? QJsonValue() : QJsonValue(int(std::int8_t(p.value)))});
    }
    return out;
}

// Takes milliseconds since the epoch ("1700000000000") or an ISO time. An ISO time with an offset
// or Z is turned into local time, and anything else is invalid, which answerTrend refuses.
QDateTime timeParam(const QString& v) {
    bool ok = false;
    const qint64 ms = v.toLongLong(&ok);
    if (ok)
        return QDateTime::fromMSecsSinceEpoch(ms);
    QDateTime t = QDateTime::fromString(v, Qt::ISODate);
    if (t.isValid() && t.timeSpec() == Qt::LocalTime)
        return t;
    return t.isValid() ? t.toLocalTime() : QDateTime();
}

} // namespace

// Time comes from d_.clock, not from the system, so deadlines and sessions follow that clock.
qint64 WebServer::nowMs() const {
    return d_.clock.now().toMSecsSinceEpoch();
}

WebSettings readWebSettings(SettingsStore& store, QString* error) {
    WebSettings s;
    const QString port = store.read(QStringLiteral("web_port")).trimmed();
    if (!port.isEmpty()) {
        bool ok = false;
        const uint p = port.toUInt(&ok);
        if (!ok || p == 0 || p > 65535) {
            if (error)
                *error = QStringLiteral("web_port");
            return {};
        }
        s.port = quint16(p);
    }
    s.cert = store.read(QStringLiteral("web_cert")).trimmed();
    s.key = store.read(QStringLiteral("web_key")).trimmed();
    const QString maxConn = store.read(QStringLiteral("web_conns")).trimmed();
    if (!maxConn.isEmpty()) {
        bool ok = false;
        const int n = maxConn.toInt(&ok);
        if (!ok || n < 1 || n > 10000) {
            if (error)
                *error = QStringLiteral("web_conns");
            return {};
        }
        s.maxConnections = n;
    }
    return s;
}

WebServer::WebServer(Deps deps, QObject* parent)
    : QObject(parent), d_(std::move(deps)), board_(d_.clock, d_.seed) {
    initWebResources();
    // Each resource becomes "/static/" plus what follows ":/web/" (six characters): ":/web/app.js"
    // is served as "/static/app.js". No other path reaches a file.
    QDirIterator it(QStringLiteral(":/web"), QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().isFile())
            files_[("/static/" + path.mid(6)).toUtf8()] = path;
    }
    // Replies come in queued, so they are handled from the event loop. A refused ticket arrives as
    // an empty reply, which becomes a 503 or a failed login.
    connect(&d_.reader, &EventReader::ready, this, &WebServer::onReaderReply, Qt::QueuedConnection);
    connect(
        &d_.reader, &EventReader::refused, this, [this](quint64 ticket) { onReaderReply(ticket, {}); },
        Qt::QueuedConnection);
    connect(&housekeeping_, &QTimer::timeout, this, &WebServer::housekeeping);
    connect(&push_, &QTimer::timeout, this, &WebServer::pushLive);
}

WebServer::~WebServer() {
    stop();
}

bool WebServer::isListening() const {
    return server_ && server_->isListening();
}

quint16 WebServer::serverPort() const {
    return server_ ? server_->serverPort() : 0;
}

// The members are swapped out before the sockets are aborted, and each socket is first
// disconnected from this. The disconnected signal that abort emits therefore reaches neither close
// nor the live_ handler, and neither touches the maps while they are walked.
void WebServer::stop() {
    housekeeping_.stop();
    push_.stop();
    const auto live = std::exchange(live_, {});
    for (QWebSocket* w : std::views::keys(live)) {
        w->disconnect(this);
        w->abort();
        w->deleteLater();
    }
    for (auto& [socket, c] : std::exchange(conns_, {})) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    if (server_)
        server_->close();
    server_.reset();
    ws_.reset();
}

void WebServer::apply(const WebSettings& s, int neact02, int neact06) {
    board_.setThresholds(neact02, neact06);
    // The thresholds always apply. The server restarts only for new settings, or when the same
    // settings are not listening on a non-zero port, so a failed listen is tried again on the next
    // call. Port 0 leaves it off.
    if (s == settings_ && (isListening() || s.port == 0))
        return;
    stop();
    settings_ = s;
    if (s.port == 0)
        return;
    allow_ = AddressFilter::parse(s.allowIp);
    tls_ = !s.cert.isEmpty() && !s.key.isEmpty();
    if (tls_) {
        const QList<QSslCertificate> chain = QSslCertificate::fromPath(s.cert, QSsl::Pem);
        QFile keyFile(s.key);
        QSslKey key;
        if (keyFile.open(QIODevice::ReadOnly)) {
            const QByteArray pem = keyFile.readAll();
            // The key is tried as RSA, then EC, then DSA, and the first that parses is used.
            for (QSsl::KeyAlgorithm a : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
                key = QSslKey(pem, a, QSsl::Pem);
                if (!key.isNull())
                    break;
            }
        }
        // After stop, server_ is null, so an unreadable certificate or key leaves the page off.
        if (chain.isEmpty() || key.isNull()) {
            d_.postEvent(QStringLiteral("Веб-страница: сертификат (web_cert) или ключ (web_key) не прочитан, "
                                        "веб-страница выключена"));
            return;
        }
        auto ssl = std::make_unique<QSslServer>();
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setLocalCertificateChain(chain);
        conf.setPrivateKey(key);
        // Clients are not asked for certificates.
        conf.setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->setSslConfiguration(conf);
        ssl->setHandshakeTimeout(kRequestTimeoutMs);
        server_ = std::move(ssl);
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    server_->setMaxPendingConnections(s.maxConnections);
    // ws_ never listens itself: it is handed sockets that server_ has already accepted (with TLS
    // when tls_ is set), so it runs in NonSecureMode either way.
    ws_ = std::make_unique<QWebSocketServer>(QStringLiteral("kelcon"), QWebSocketServer::NonSecureMode);
    ws_->setHandshakeTimeout(std::chrono::milliseconds(kRequestTimeoutMs));
    connect(ws_.get(), &QWebSocketServer::newConnection, this, [this] {
        // Every pending socket is taken in one go, each starting with a default Viewer until the
        // page says what it watches.
        while (QWebSocket* w = ws_->nextPendingConnection()) {
            live_.emplace(w, Viewer{});
            connect(w, &QWebSocket::disconnected, this, [this, w] {
                live_.erase(w);
                w->deleteLater();
            });
            // The page only says which view it shows.
            w->setMaxAllowedIncomingMessageSize(1024);
            w->setMaxAllowedIncomingFrameSize(1024);
            connect(w, &QWebSocket::textMessageReceived, this,
                    [this, w](const QString& message) { onWatch(w, message.toUtf8()); });
            connect(w, &QWebSocket::binaryMessageReceived, this,
                    [this, w](const QByteArray& message) { onWatch(w, message); });
        }
    });
    // All accepting goes through onNewConnection.
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &WebServer::onNewConnection);
    // An empty bindIp listens on every address.
    const QHostAddress bind =
        s.bindIp.trimmed().isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(s.bindIp.trimmed());
    if (!server_->listen(bind, s.port)) {
        d_.postEvent(
            QStringLiteral("Веб-страница: порт %1 не открыт (%2)").arg(s.port).arg(server_->errorString()));
        server_.reset();
        return;
    }
    housekeeping_.start(1000);
    push_.start(kLivePushMs);
    d_.postEvent(
        tls_ ? QStringLiteral("Веб-страница: порт %1, HTTPS").arg(s.port)
             : QStringLiteral("Веб-страница: порт %1, обычный HTTP без шифрования (web_cert и web_key "
                              "не заданы): пароли и данные идут по сети открыто")
                   .arg(s.port));
}

void WebServer::onNewConnection() {
    // Drains every pending connection. A peer that allow_ refuses, or that arrives when
    // connectionCount() is already at maxConnections, is aborted at once.
    while (server_ && server_->hasPendingConnections()) {
        QTcpSocket* socket = server_->nextPendingConnection();
        if (!socket)
            break;
        // Parented to this, so a socket still open is deleted along with the server.
        socket->setParent(this);
        const QHostAddress peer = socket->peerAddress();
        if (!allow_.allows(peer) || connectionCount() >= settings_.maxConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // Bounds what a peer can make the socket hold before the head is judged.
        socket->setReadBufferSize(http_limits::kMaxHead + http_limits::kMaxBody + 1);
        // answered starts false; the deadline closes a connection that never finishes its request.
        conns_[socket] = Conn{peer, nowMs() + kRequestTimeoutMs, false};
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { close(socket); });
        // Bytes that arrived before connect would raise no readyRead of their own, so they are
        // read now.
        if (socket->bytesAvailable() > 0)
            onReadable(socket);
    }
}

void WebServer::close(QTcpSocket* socket) {
    // A socket already closed, or handed to the WebSocket server, is not found here, so it is
    // never aborted or deleted twice.
    if (conns_.erase(socket) == 0)
        return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void WebServer::onReadable(QTcpSocket* socket) {
    const auto it = conns_.find(socket);
    // Once answered, any further bytes on the connection are ignored.
    if (it == conns_.end() || it->second.answered)
        return;
    // The bytes are peeked, not read, so a request that comes in pieces is parsed whole again on
    // each readyRead, and it stays in the buffer until it is complete.
    const QByteArray bytes = socket->peek(http_limits::kMaxHead + http_limits::kMaxBody + 1);
    const HttpHead head = parseHttpHead(bytes);
    if (head.status == HttpHead::Incomplete)
        return;
    if (head.status != HttpHead::Complete) {
        respond(socket, head.refusal, "text/plain; charset=utf-8", reason(head.refusal));
        return;
    }
    const HttpRequest& r = head.request;
    // For example, a head of 300 bytes with Content-Length 40 waits until 340 bytes have been
    // peeked.
    if (bytes.size() < r.headLength + r.contentLength)
        return; // the rest of the body is still on its way
    // A blocked address gets 429 for every request, not only for login.
    if (blocked(it->second.peer)) {
        respond(socket, 429, "text/plain; charset=utf-8", reason(429));
        return;
    }
    // When /live has no Upgrade header, the request falls through to handle and gets a 404.
    if (r.path == "/live" && upgradeToLive(socket, r))
        return;
    // The head and body are consumed only now, after the checks, so nothing is left in the socket.
    socket->read(r.headLength);
    const QByteArray body = socket->read(r.contentLength);
    handle(socket, r, body);
}

bool WebServer::upgradeToLive(QTcpSocket* socket, const HttpRequest& r) {
    // Returns true on a refusal as well, so that the caller stops.
    if (r.header("upgrade").toLower() != "websocket")
        return false;
    // A page of another site may open a WebSocket with the browser's cookies: only our own.
    const QByteArray origin = r.header("origin");
    const QByteArray host = r.header("host");
    if (!sessionOf(r) || origin.isEmpty() || !(origin == "http://" + host || origin == "https://" + host)) {
        respond(socket, 401, "text/plain; charset=utf-8", reason(401));
        return true;
    }
    // The socket leaves conns_, so housekeeping no longer times it out. The read limit is lifted
    // (0 means no limit). Because onReadable only peeked, the handshake request is still in the
    // socket for handleConnection.
    conns_.erase(socket);
    socket->disconnect(this);
    socket->setReadBufferSize(0);
    ws_->handleConnection(socket);
    return true;
}

void WebServer::respond(QTcpSocket* socket, int status, const QByteArray& type, const QByteArray& body,
                        const QByteArray& extraHeaders) {
    // Only tracked connections are answered; one that is already closed or upgraded gets nothing.
    const auto it = conns_.find(socket);
    if (it == conns_.end())
        return;
    it->second.answered = true;
    // A peer that does not take its answer is closed by the housekeeping.
    it->second.deadlineMs = nowMs() + kRequestTimeoutMs;
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
           "X-Frame-Options: DENY\r\n"
           "X-Content-Type-Options: nosniff\r\n"
           "Referrer-Policy: no-referrer\r\n"
           "Cache-Control: no-store\r\n"
           "Connection: close\r\n";
    if (tls_)
        out += "Strict-Transport-Security: max-age=31536000\r\n";
    out += extraHeaders;
    out += "\r\n";
    out += body;
    // Every answer closes the connection; disconnectFromHost waits for the written bytes to go out
    // before closing.
    socket->write(out);
    socket->disconnectFromHost();
}

void WebServer::redirect(QTcpSocket* socket, const QByteArray& to, const QByteArray& extraHeaders) {
    respond(socket, 303, "text/plain; charset=utf-8", reason(303), "Location: " + to + "\r\n" + extraHeaders);
}

// A session idle for longer than kSessionIdleMs is deleted here and counts as none. Otherwise
// lastMs is moved on, so each request keeps the session alive.
const WebServer::Session* WebServer::sessionOf(const HttpRequest& r) {
    const QByteArray id = r.cookie(kCookie);
    if (id.isEmpty())
        return nullptr;
    const auto it = sessions_.find(id);
    if (it == sessions_.end())
        return nullptr;
    const qint64 now = nowMs();
    if (now - it->second.lastMs > kSessionIdleMs) {
        sessions_.erase(it);
        return nullptr;
    }
    it->second.lastMs = now;
    return &it->second;
}

bool WebServer::blocked(const QHostAddress& peer) {
    // Addresses are kept by their dottedAddress text, the same key that handleLogin uses.
    const auto it = addresses_.find(dottedAddress(peer));
    return it != addresses_.end() && it->second.blockedUntil > nowMs();
}

void WebServer::handle(QTcpSocket* socket, const HttpRequest& r, const QByteArray& body) {
    const QByteArray& path = r.path;
    // HEAD is treated as GET.
    const bool get = r.method == "GET" || r.method == "HEAD";
    // /login, /logout and /static/ need no session; the API and the main page need one.
    if (path == "/login") {
        if (r.method == "POST") {
            handleLogin(socket, r, body);
        } else if (get) {
            QFile f(QStringLiteral(":/web/login.html"));
            f.open(QIODevice::ReadOnly);
            respond(socket, 200, contentType(QStringLiteral(".html")), f.readAll());
        } else {
            respond(socket, 405, "text/plain; charset=utf-8", reason(405));
        }
        return;
    }
    if (path == "/logout") {
        if (r.method != "POST") {
            respond(socket, 405, "text/plain; charset=utf-8", reason(405));
            return;
        }
        // The session is dropped and the cookie is cleared with Max-Age=0.
        sessions_.erase(r.cookie(kCookie));
        redirect(socket, "/login",
                 "Set-Cookie: " + kCookie + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict\r\n");
        return;
    }
    if (path.startsWith("/static/")) {
        // Only exact paths built in the constructor are found; anything else is a 404, and a
        // method other than GET or HEAD is a 405.
        const auto it = files_.find(path);
        if (!get || it == files_.end()) {
            respond(socket, get ? 404 : 405, "text/plain; charset=utf-8", reason(get ? 404 : 405));
            return;
        }
        QFile f(it->second);
        f.open(QIODevice::ReadOnly);
        respond(socket, 200, contentType(it->second), f.readAll());
        return;
    }
    const Session* session = sessionOf(r);
    if (path.startsWith("/api/")) {
        // The API answers 401 in JSON rather than redirecting, since a script reads it.
        if (!session)
            json(socket, 401, R"({"error":"unauthorized"})");
        else if (!get)
            json(socket, 405, R"({"error":"read-only"})");
        else
            handleApi(socket, r);
        return;
    }
    if (path == "/") {
        if (!session) {
            redirect(socket, "/login");
            return;
        }
        QFile f(QStringLiteral(":/web/index.html"));
        f.open(QIODevice::ReadOnly);
        respond(socket, 200, contentType(QStringLiteral(".html")), f.readAll());
        return;
    }
    respond(socket, 404, "text/plain; charset=utf-8", reason(404));
}

void WebServer::handleLogin(QTcpSocket* socket, const HttpRequest&, const QByteArray& body) {
    // The socket is in conns_ here, because handle is only reached from onReadable.
    const QString peer = dottedAddress(conns_[socket].peer);
    Address& a = addresses_[peer];
    const qint64 now = nowMs();
    // Failures older than kWrongPasswordWindowMs no longer count.
    while (!a.wrong.empty() && now - a.wrong.front() > kWrongPasswordWindowMs)
        a.wrong.pop_front();
    // Checks under way count: a burst of guesses sent at once meets the same limit.
    if (int(a.wrong.size()) + a.checking >= kWrongPasswords) {
        respond(socket, 429, "text/plain; charset=utf-8", reason(429));
        return;
    }
    const auto form = parseForm(body);
    const QString user =
        form.count(QStringLiteral("user")) ? form.at(QStringLiteral("user")).trimmed() : QString();
    const QString password =
        form.count(QStringLiteral("password")) ? form.at(QStringLiteral("password")) : QString();
    // An empty user, a name over 40 characters or a password over 200 goes back to the form
    // without a check and without counting as a failure.
    if (user.isEmpty() || user.size() > 40 || password.size() > 200) {
        redirect(socket, "/login?failed=1");
        return;
    }
    ++a.checking;
    const quint64 ticket = kTicketBase | ++lastTicket_;
    const QString file = d_.settingsFile;
    tickets_[ticket] = {
        socket, [this, socket, peer, user](const QByteArray& reply) {
            Address& a = addresses_[peer];
            --a.checking;
            if (reply == "1") {
                const QByteArray id = newSessionId();
                // The cookie gets Secure only over TLS.
                sessions_[id] = Session{user, nowMs()};
                redirect(socket, "/",
                         "Set-Cookie: " + kCookie + '=' + id + "; Path=/; HttpOnly; SameSite=Strict" +
                             (tls_ ? "; Secure" : "") + "\r\n");
                return;
            }
            // Any reply but "1", including the empty one from a refused ticket, counts as a wrong
            // password. Reaching kWrongPasswords clears the list and blocks the address for
            // kBlockMs.
            const qint64 t = nowMs();
            a.wrong.push_back(t);
            if (int(a.wrong.size()) >= kWrongPasswords) {
                a.wrong.clear();
                a.blockedUntil = t + kBlockMs;
                d_.postEvent(QStringLiteral("Веб-страница: %1 неверных паролей с адреса %2, вход "
                                            "с него закрыт на минуту")
                                 .arg(kWrongPasswords)
                                 .arg(peer));
            }
            redirect(socket, "/login?failed=1");
        }};
    // The hash is read from the settings file on the reader's thread; a DbError counts as a wrong
    // password.
    d_.reader.post(ticket, quint64(quintptr(socket)), [file, user, password](DbConnection&) -> QByteArray {
        try {
            const QByteArray hash = webUserHash(file, user);
            return checkWebPassword(password, hash) ? "1" : "0";
        } catch (const DbError&) {
            return "0";
        }
    });
    // The answer now waits on the reader, so further bytes are ignored and the deadline gets
    // kReaderWaitMs.
    conns_[socket].answered = true;
    conns_[socket].deadlineMs = nowMs() + kReaderWaitMs;
}

void WebServer::answerFromReader(QTcpSocket* socket, std::function<QByteArray(DbConnection&)> job) {
    const quint64 ticket = kTicketBase | ++lastTicket_;
    // An empty reply, from a DbError or a refused ticket, becomes 503, so a job must give a
    // non-empty reply whenever it succeeds.
    tickets_[ticket] = {socket, [this, socket](const QByteArray& reply) {
                            if (reply.isEmpty())
                                json(socket, 503, R"({"error":"database"})");
                            else
                                json(socket, 200, reply);
                        }};
    d_.reader.post(ticket, quint64(quintptr(socket)), [job = std::move(job)](DbConnection& db) -> QByteArray {
        try {
            return job(db);
        } catch (const DbError&) {
            return {};
        }
    });
    conns_[socket].answered = true;
    conns_[socket].deadlineMs = nowMs() + kReaderWaitMs;
}

void WebServer::onReaderReply(quint64 ticket, const QByteArray& reply) {
    const auto it = tickets_.find(ticket);
    if (it == tickets_.end())
        return;
    // The entry is moved out and erased before done runs. If housekeeping or a disconnect has
    // already closed the socket, the reply is dropped.
    auto [socket, done] = std::move(it->second);
    tickets_.erase(it);
    if (socket && conns_.count(socket))
        done(reply);
}

void WebServer::handleApi(QTcpSocket* socket, const HttpRequest& r) {
    // mid(5) drops "/api/".
    const QByteArray what = r.path.mid(5);
    if (what == "alarms") {
        // alarms, devices and nodes come from memory on this thread, without the reader.
        json(socket, 200, board_.alarmsJson());
    } else if (what == "devices") {
        json(socket, 200, board_.devicesJson());
    } else if (what == "nodes") {
        json(socket, 200, d_.nodes ? d_.nodes() : QByteArray("[]"));
    } else if (what == "points") {
        answerFromReader(socket, pointsJson);
    } else if (what == "zones") {
        answerFromReader(socket, zonesJson);
    } else if (what == "events") {
        answerFromReader(socket, [file = d_.eventFile](DbConnection&) { return eventsJson(file); });
    } else if (what == "trend") {
        answerTrend(socket, r);
    } else if (what.startsWith("device/")) {
        // device/<node>/KEL-xx/<number>
        const QList<QByteArray> parts = what.split('/');
        bool ok1 = false, ok2 = false;
        const qint64 node = parts.size() == 4 ? parts[1].toLongLong(&ok1) : 0;
        const int number = parts.size() == 4 ? parts[3].toInt(&ok2) : 0;
        const int type = parts.size() == 4 ? kelType(QString::fromLatin1(parts[2])) : 0;
        if (!ok1 || !ok2 || type == 0) {
            json(socket, 404, R"({"error":"no such device"})");
            return;
        }
        if (const auto d = board_.deviceJson(UzelIdent(node), type, number))
            json(socket, 200, *d);
        else
            json(socket, 404, R"({"error":"no data"})");
    } else {
        json(socket, 404, R"({"error":"not found"})");
    }
}

void WebServer::answerTrend(QTcpSocket* socket, const HttpRequest& r) {
    const QUrlQuery q(QString::fromUtf8(r.query));
    bool okNode = false, okNumber = false, okCircuit = false;
    const qint64 node = q.queryItemValue(QStringLiteral("node")).toLongLong(&okNode);
    const QString typeText = q.queryItemValue(QStringLiteral("type"));
    const int kel = kelType(typeText);
    // The type may come as "KEL-08" or as a bare number.
    const int type = kel ? kel : typeText.toInt();
    const int number = q.queryItemValue(QStringLiteral("number")).toInt(&okNumber);
    const int circuit = q.queryItemValue(QStringLiteral("circuit")).toInt(&okCircuit);
    const QDateTime from = timeParam(q.queryItemValue(QStringLiteral("from")));
    const QDateTime to = timeParam(q.queryItemValue(QStringLiteral("to")));
    const double begin = toDayCount(from), end = toDayCount(to);
    // circuit must be 1 to 8, from must come before to, and the period must pass
    // isServableTrendPeriod.
    if (!okNode || !okNumber || !okCircuit || type <= 0 || circuit < 1 || circuit > 8 || !from.isValid() ||
        !to.isValid() || from >= to || !isServableTrendPeriod(begin, end)) {
        json(socket, 400, R"({"error":"node, type, number, circuit (1-8), from < to"})");
        return;
    }
    const std::uint32_t device = makeDeviceKey(number, type) & ~kExtendedFlag;
    // Circuit 3 gives selector 64 for the first query and 76 for the second; the JSON below names
    // them supply and return.
    const std::uint8_t selector = std::uint8_t((circuit - 1) * 32);
    struct Trend {
        std::vector<TrendQuery> queries;
        std::vector<QByteArray> replies;
    };
    // Shared so that the step function keeps its queries and replies from call to call.
    auto t = std::make_shared<Trend>();
    t->queries.push_back(
        TrendQuery::temp(begin, end, kTemperatureTemplate | device, selector, UzelIdent(node)));
    t->queries.push_back(TrendQuery::temp(begin, end, kTemperatureTemplate | device,
                                          std::uint8_t(selector + 12), UzelIdent(node)));
    t->queries.push_back(TrendQuery::outside(begin, end, kOutsideTemplate | device, UzelIdent(node)));
    const quint64 ticket = kTicketBase | ++lastTicket_;
    tickets_[ticket] = {socket, [this, socket](const QByteArray& reply) {
                            if (reply.isEmpty())
                                json(socket, 503, R"({"error":"database"})");
                            else
                                json(socket, 200, reply);
                        }};
    // In steps, as remote consoles' trends: another asker's list waits for one slice at most.
    d_.reader.postSteps(ticket, quint64(quintptr(socket)),
                        [t](DbConnection& db) -> std::optional<QByteArray> {
                            try {
                                // Each call advances query i, the first one still without a reply,
                                // and returns nullopt until all three have replied; only then is
                                // the JSON built.
                                const std::size_t i = t->replies.size();
                                if (auto reply = t->queries[i].step(db))
                                    t->replies.push_back(*reply);
                                if (t->replies.size() < t->queries.size())
                                    return std::nullopt;
                                QJsonObject o;
                                o[QStringLiteral("supply")] = trendPoints(t->replies[0]);
                                o[QStringLiteral("return")] = trendPoints(t->replies[1]);
                                o[QStringLiteral("outsideTemperature")] = trendPoints(t->replies[2]);
                                return compact(QJsonDocument(o));
                            } catch (const DbError&) {
                                return QByteArray();
                            }
                        });
    conns_[socket].answered = true;
    conns_[socket].deadlineMs = nowMs() + kReaderWaitMs;
}

void WebServer::housekeeping() {
    const qint64 now = nowMs();
    // The late sockets are gathered first, because close erases from conns_ and cannot run while
    // conns_ is being walked.
    std::vector<QTcpSocket*> late;
    for (const auto& [socket, c] : conns_) {
        if (now > c.deadlineMs)
            late.push_back(socket);
    }
    for (QTcpSocket* socket : late)
        close(socket);
    for (auto it = sessions_.begin(); it != sessions_.end();)
        it = now - it->second.lastMs > kSessionIdleMs ? sessions_.erase(it) : std::next(it);
    for (auto it = addresses_.begin(); it != addresses_.end();) {
        Address& a = it->second;
        while (!a.wrong.empty() && now - a.wrong.front() > kWrongPasswordWindowMs)
            a.wrong.pop_front();
        // An address is forgotten once it has no failure in the window, no check under way and no
        // block left.
        it = a.wrong.empty() && a.checking == 0 && a.blockedUntil <= now ? addresses_.erase(it)
                                                                         : std::next(it);
    }
}

void WebServer::frame(const TCanFrame& frame, UzelIdent node) {
    // While the page is off, the board takes nothing.
    if (isListening())
        board_.frame(frame, node);
}

void WebServer::sensors(UzelIdent node, const std::vector<SensorReading>& readings) {
    if (isListening())
        board_.sensors(node, readings);
}

void WebServer::alarm(const Alarm& alarm) {
    if (!isListening())
        return;
    const QByteArray message = board_.alarm(alarm);
    // Each alarm goes to every live viewer, whatever it watches.
    sendLive("{\"alarm\":" + message + '}');
}

void WebServer::onWatch(QWebSocket* socket, const QByteArray& message) {
    const auto it = live_.find(socket);
    if (it == live_.end())
        return;
    // {"watch":"alarms"}, {"watch":"states"} or {"watch":"device","node":N,"type":"KEL-xx","number":M};
    // anything else is the alarms alone.
    const QJsonObject o = QJsonDocument::fromJson(message).object();
    const QString watch = o.value(QLatin1String("watch")).toString();
    Viewer v;
    if (watch == QLatin1String("states")) {
        v.watch = Viewer::Watch::States;
    } else if (watch == QLatin1String("device")) {
        const int t = kelType(o.value(QLatin1String("type")).toString());
        if (isMqttDeviceType(t)) {
            v.watch = Viewer::Watch::Device;
            v.device = mqttDeviceId(UzelIdent(o.value(QLatin1String("node")).toInteger()), t,
                                    o.value(QLatin1String("number")).toInt());
        }
    }
    it->second = v;
}

void WebServer::pushLive() {
    // Encoding runs on every tick, even with no viewers, so the board's queue keeps moving and its
    // content stays current.
    const std::vector<WebBoard::Change> changes = board_.encodeChanged(nowMs(), kEncodePerTick);
    if (changes.empty() || live_.empty())
        return;
    // Each message is made once for every viewer of its kind; a controller's only when a page
    // shows it.
    bool anyStates = false;
    // Only devices that some page shows get a message built here.
    std::unordered_map<quint64, QByteArray> watched;
    for (const Viewer& v : std::views::values(live_)) {
        anyStates = anyStates || v.watch == Viewer::Watch::States;
        if (v.watch == Viewer::Watch::Device)
            watched.try_emplace(v.device);
    }
    QByteArray states;
    for (const WebBoard::Change& c : changes) {
        if (anyStates && !c.state.isEmpty())
            states += (states.isEmpty() ? "{\"states\":[" : ",") + c.state;
        if (const auto it = watched.find(c.id); it != watched.end())
            it->second = "{\"devices\":[" + c.message + "]}";
    }
    if (!states.isEmpty())
        states += "]}";
    // Binary frames of UTF-8 JSON: a text frame would make each viewer encode the same string anew.
    for (const auto& [w, v] : live_) {
        if (v.watch == Viewer::Watch::States && !states.isEmpty()) {
            w->sendBinaryMessage(states);
        } else if (v.watch == Viewer::Watch::Device) {
            // The device is in watched, because the loop above added every watched one; a viewer
            // gets a message only when its controller changed on this tick.
            if (const QByteArray& message = watched[v.device]; !message.isEmpty())
                w->sendBinaryMessage(message);
        }
    }
}

// Sent to every viewer, whatever its watch.
void WebServer::sendLive(const QByteArray& message) {
    for (QWebSocket* w : std::views::keys(live_))
        w->sendBinaryMessage(message);
}

} // namespace kelcon
