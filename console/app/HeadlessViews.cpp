#include "app/HeadlessViews.h"

#include <QTimer>

#include <cstdio>

namespace kelcon {

HeadlessViews::HeadlessViews(Sink sink, QObject* parent) : QObject(parent), sink_(std::move(sink)) {
    if (!sink_) {
        sink_ = [](const QByteArray& line) {
            std::fwrite(line.constData(), 1, std::size_t(line.size()), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        };
    }
}

HeadlessViews::~HeadlessViews() {
    flush();
}

bool HeadlessViews::answer(const QString& question) {
    // Leaving the program is a service manager's decision, made by a signal; anything else asked
    // is left undone, as an operator answering "Нет" would leave it.
    return question == QStringLiteral("Вы действительно хотите закрыть программу?");
}

void HeadlessViews::write(const char* priority, const QString& text) {
    QString one = text;
    one.replace(u'\n', u' ');
    sink_(QByteArray(priority) + one.toUtf8());
}

void HeadlessViews::flush() {
    if (held_.isEmpty())
        return;
    write("<6>", std::exchange(held_, QString()));
}

void HeadlessViews::information(const QString& text) {
    flush();
    write("<3>", text);
}

bool HeadlessViews::question(const QString& text) {
    flush();
    const bool yes = answer(text);
    write("<5>", text + (yes ? QStringLiteral(" - Да") : QStringLiteral(" - Нет")));
    return yes;
}

void HeadlessViews::error(const QString& text) {
    // A failure is posted as an event and then shown: one line, as an error.
    if (held_.endsWith(QStringLiteral(" ->") + text)) {
        write("<3>", std::exchange(held_, QString()));
        return;
    }
    flush();
    write("<3>", text);
}

void HeadlessViews::appendEventLine(const QString& line) {
    flush();
    if (line == std::exchange(lastAlarm_, QString()))
        return;
    held_ = line;
    if (!flushQueued_) {
        flushQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            flushQueued_ = false;
            flush();
        });
    }
}

void HeadlessViews::addAlarmLine(const QString& line) {
    if (held_ == line) {
        held_.clear();
    } else {
        flush();
        lastAlarm_ = line;
    }
    write("<4>", line);
}

} // namespace kelcon
