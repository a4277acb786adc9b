/*
 * Makes text from outside fit to show by replacing C0 controls, DEL and C1 controls with
 * kControlMark. The peerText overloads first decode Windows-1251 bytes.
 */
#include "core/PeerText.h"

#include "core/Cp1251.h"

namespace kelcon {

QString visibleText(QString text) {
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            c = QChar(kControlMark);
    }
    return text;
}

QString peerText(const QByteArray& bytes) {
    return visibleText(fromCp1251(bytes));
}

QString peerText(const char* bytes, qsizetype size) {
    return visibleText(fromCp1251(bytes, size));
}

} // namespace kelcon
