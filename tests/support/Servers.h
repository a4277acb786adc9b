/*
 * Starts external processes for tests and waits until they are usable. run() executes a tool to
 * completion, listening() probes a loopback port, and each server class builds its files in a
 * temporary folder that lives as long as the object. When start-up fails, a server's port() is 0
 * or its ready() is false, so tests check these before use. Destructors kill the process and wait
 * for it.
 */
#pragma once

// Real servers a node service talks to, each a process of its own on loopback, stopped when the
// object goes: an SMTP server (aiosmtpd) and a Firebird server of the distribution's package.

#include "support/FreePort.h"
#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

namespace service {

// Connects to the port on loopback, waiting at most 200 ms. The socket closes when it goes out of
// scope.
inline bool listening(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(200);
}

inline bool run(const QString& program, const QStringList& args, const QProcessEnvironment& env = {},
                QString* output = nullptr) {
    QProcess p;
    if (!env.isEmpty())
        p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // Success needs all three: finished within 60 s, a normal exit and exit code 0. The output is
    // read even when this fails.
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return ok;
}

// Letters as the server received them, recorded by the alarm tests' SMTP server script.
class SmtpServer {
public:
    SmtpServer() {
        // Creates a self-signed certificate and key for the server script. The result is not
        // checked, so a failure here shows only as the script failing.
        run(QStringLiteral("openssl"),
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir_.filePath("key.pem"), "-out", dir_.filePath("cert.pem"), "-days", "2", "-subj",
             "/CN=127.0.0.1", "-batch"});
        // Only standard error is forwarded, because standard output carries the port line read
        // below.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"),
                       {SMTP_SERVER_SCRIPT, dir_.filePath("record.jsonl"), "0", "plain",
                        dir_.filePath("cert.pem"), dir_.filePath("key.pem")});
        // The script's first output line is taken as its port. If no line arrives within 15 s, or
        // the line is not a number, port stays 0.
        if (process_.waitForStarted() && process_.waitForReadyRead(15000))
            port_ = quint16(process_.readLine().trimmed().toUInt());
    }
    ~SmtpServer() {
        process_.kill();
        process_.waitForFinished();
    }
    quint16 port() const { return port_; }

    QList<QByteArray> letters() const {
        QList<QByteArray> result;
        QFile f(dir_.filePath("record.jsonl"));
        if (!f.open(QIODevice::ReadOnly))
            return result;
        while (!f.atEnd()) {
            // Each line is one JSON record. A line that does not parse gives an empty object and
            // is skipped.
            const QJsonObject o = QJsonDocument::fromJson(f.readLine()).object();
            if (o.value("ev").toString() == QStringLiteral("data"))
                result.append(QByteArray::fromBase64(o.value("content").toString().toLatin1()));
        }
        return result;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 port_ = 0;
};

// A Firebird server of its own: configuration, security database and lock files in a temporary
// folder, listening on one loopback port; SYSDBA has the console's database password.
class FirebirdServer {
public:
    static constexpr const char* kEngine = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
    static constexpr const char* kSecurityDb = "/var/lib/firebird/3.0/system/security3.fdb";
    static constexpr const char* kServer = "/usr/sbin/firebird";

    static bool available() { return QFile::exists(kServer) && QFile::exists(kSecurityDb); }

    // port_ is taken before the body runs and dir_ already exists, since both are written into the
    // configuration. Any early return leaves ready_ false.
    explicit FirebirdServer(const QString& password) : port_(freePort()), password_(password) {
        const QDir f(dir_.path());
        QFile conf(f.filePath("firebird.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return;
        conf.write(
            QStringLiteral("RemoteServicePort = %1\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = %2\n"
                           "ServerMode = Super\n")
                .arg(port_)
                .arg(f.filePath("security3.fdb"))
                .toUtf8());
        conf.close();
        // Makes a private copy of the system security database, owner-writable so the password
        // below can be stored in it.
        QFile::copy(kSecurityDb, f.filePath("security3.fdb"));
        QFile(f.filePath("security3.fdb")).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // The engine's plugins, messages and libraries are linked in because FIREBIRD, set below,
        // points the server at this folder.
        for (const char* part : {"plugins", "intl", "UDF", "firebird.msg", "lib"})
            QFile::link(QDir(kEngine).filePath(part), f.filePath(part));
        f.mkpath("lock");
        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("FIREBIRD", f.path());
        env_.insert("FIREBIRD_LOCK", f.filePath("lock"));
        QFile sql(f.filePath("set.sql"));
        if (!sql.open(QIODevice::WriteOnly))
            return;
        sql.write(QStringLiteral("create or alter user SYSDBA password '%1' using plugin Srp; commit;\n")
                      .arg(password)
                      .toUtf8());
        sql.close();
        // isql-fb opens the security file directly with the folder's environment. The && skips
        // starting the server when setting the password fails.
        ready_ = run("isql-fb", {"-q", "-user", "SYSDBA", "-i", sql.fileName(), f.filePath("security3.fdb")},
                     env_) &&
                 start();
    }
    ~FirebirdServer() { stop(); }

    bool ready() const { return ready_; }
    quint16 port() const { return port_; }
    // A database in the server's folder, as clients name it.
    QString location(const QString& file) const {
        // Example: port 3050 and file a.fdb give "localhost/3050:" followed by the folder path and
        // "/a.fdb".
        return QStringLiteral("localhost/%1:%2").arg(port_).arg(QDir(dir_.path()).filePath(file));
    }

    bool start() {
        server_.setProcessEnvironment(env_);
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.start(kServer, {});
        if (!server_.waitForStarted(5000))
            return false;
        QDeadlineTimer deadline(15000);
        // Polls every 100 ms for up to 15 s, and gives up at once if the process is no longer
        // running.
        while (!listening(port_)) {
            if (deadline.hasExpired() || server_.state() != QProcess::Running)
                return false;
            QThread::msleep(100);
        }
        return true;
    }
    // SIGSTOP and SIGCONT: a server that hangs without closing a connection, as behind a network
    // gone silent.
    void pause() { ::kill(pid_t(server_.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(server_.processId()), SIGCONT); }
    void stop() {
        if (server_.state() == QProcess::NotRunning)
            return;
        // A paused server is continued before it is killed and waited for, for up to 10 s.
        resume();
        server_.kill();
        server_.waitForFinished(10000);
    }

    // isql-fb over the network, as an administrator would read the files; its raw output.
    QByteArray isql(const QString& file, const QString& sql) const {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start("isql-fb", {"-q", "-user", "SYSDBA", "-password", password_, location(file)});
        p.write(sql.toUtf8() + "\n");
        // Closing the input lets isql see the end of the script and exit. It waits up to 30 s and
        // returns whatever was printed, error messages included.
        p.closeWriteChannel();
        p.waitForFinished(30000);
        return p.readAll();
    }

private:
    QTemporaryDir dir_;
    quint16 port_;
    QString password_;
    QProcessEnvironment env_;
    QProcess server_;
    bool ready_ = false;
};

} // namespace service
