#pragma once

#include <QByteArray>
#include <QString>

namespace kelcon {

// Shown in place of a control character in a text that came from outside.
inline constexpr char16_t kControlMark = u'¤';

// Text a peer supplied (a node's name, an alarm text, a name in a frame) as it may be shown:
// control characters (below 0x20, 0x7F, 0x80-0x9F) become kControlMark, so that no peer can
// break a log line, forge one, or send codes to a terminal.
QString visibleText(QString text);
// Windows-1251 bytes from a peer, decoded and made visible.
QString peerText(const QByteArray& bytes);
QString peerText(const char* bytes, qsizetype size);

} // namespace kelcon
