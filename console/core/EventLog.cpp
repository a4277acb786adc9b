#include "core/EventLog.h"

#include "core/Views.h"

#include "core/Cp1251.h"
#include "core/PeerText.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

namespace kelcon {

QString logLine(const QDateTime& time, const QString& text) {
    return logTimeText(time) + QStringLiteral(" ->") + text;
}

QString EventLog::eventFile() const {
    return QDir(folder_).filePath(QStringLiteral("Kelcon.log"));
}

QString EventLog::errorFile() const {
    return QDir(folder_).filePath(QStringLiteral("KelError.log"));
}

void EventLog::appendToFile(const QString& path, const QString& line) {
    // An unwritable log must not cost the operator the event: it is shown all the same, and the
    // file gets it once it can take it.
    QByteArray& waiting = unwritten_[path];
    // One event, one line, whatever a text from outside held.
    waiting += visibleText(line).toUtf8();
    waiting += '\n';
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write(waiting) == waiting.size() && f.flush()) {
        waiting.clear();
        return;
    }
    if (waiting.size() > kMaxUnwritten) {
        const qsizetype cut = waiting.indexOf('\n', waiting.size() - kMaxUnwritten);
        waiting.remove(0, cut < 0 ? waiting.size() : cut + 1);
    }
}

void EventLog::PostEventAt(const QString& text, const QDateTime& time) {
    const QString line = logLine(time, visibleText(text));
    if (view_)
        view_->appendEventLine(line);
    appendToFile(eventFile(), line);
}

std::optional<QStringList> EventLog::readLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    QStringList lines;
    while (!f.atEnd()) {
        QByteArray line = f.readLine();
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString text = utf8.decode(line);
        lines << (utf8.hasError() ? fromCp1251(line) : text);
    }
    return lines;
}

} // namespace kelcon
