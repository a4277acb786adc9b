/*
 * Turns the bytes a web connection has received so far into a request head, and turns form bodies
 * into fields, within http_limits. parseHttpHead is meant to be called again on the whole buffer
 * as more bytes arrive, until it stops saying Incomplete.
 */
#include "web/HttpRequest.h"

#include <QList>
#include <QUrl>

namespace kelcon {

using namespace http_limits;

// Takes the first "name=" part of the Cookie header: for "a=1; kelcon_session=ab" and name
// kelcon_session it gives "ab". The '=' in the test keeps a name from matching a longer one that
// starts with it. A missing header or cookie gives empty.
QByteArray HttpRequest::cookie(const QByteArray& name) const {
    for (const QByteArray& part : header("cookie").split(';')) {
        const QByteArray p = part.trimmed();
        if (p.startsWith(name + '='))
            return p.mid(name.size() + 1);
    }
    return {};
}

HttpHead parseHttpHead(QByteArrayView bytes) {
    HttpHead h;
    const qsizetype end = bytes.indexOf(QByteArrayView("\r\n\r\n"));
    // No blank line yet means Incomplete, unless more than kMaxHead bytes have already come
    // without one.
    if (end < 0) {
        if (bytes.size() > kMaxHead) {
            h.status = HttpHead::TooLarge;
            h.refusal = 431;
        }
        return h;
    }
    if (end + 4 > kMaxHead) {
        h.status = HttpHead::TooLarge;
        h.refusal = 431;
        return h;
    }
    // From here every early return answers 400 unless it sets another refusal.
    h.status = HttpHead::Bad;
    h.refusal = 400;
    HttpRequest& r = h.request;
    r.headLength = end + 4;
    const QList<QByteArray> lines = bytes.first(end).toByteArray().split('\n');
    // The request line must split into exactly three parts on spaces, as in "GET /api/zones?x=1
    // HTTP/1.1".
    const QList<QByteArray> first = lines.front().trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1."))
        return h;
    r.method = first[0];
    const QByteArray target = first[1];
    if (!target.startsWith('/'))
        return h;
    const qsizetype q = target.indexOf('?');
    r.path = QByteArray::fromPercentEncoding(q < 0 ? target : target.left(q));
    r.query = q < 0 ? QByteArray() : target.mid(q + 1);
    // The header count is checked only once the request line has passed.
    if (lines.size() - 1 > kMaxHeaders) {
        h.status = HttpHead::TooLarge;
        h.refusal = 431;
        return h;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // A line with no colon, or one that starts with a colon, makes the request Bad; a repeated
        // header name keeps its last value.
        if (colon <= 0)
            return h;
        r.headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
    }
    // No chunked bodies: nothing that is posted here needs one.
    if (!r.header("transfer-encoding").isEmpty()) {
        // The status stays Bad, but the answer is 501 rather than 400.
        h.refusal = 501;
        return h;
    }
    const QByteArray length = r.header("content-length");
    if (!length.isEmpty()) {
        bool ok = false;
        r.contentLength = length.toLongLong(&ok);
        // A length that is not a number or is negative is a 400, and one over kMaxBody is a 413.
        if (!ok || r.contentLength < 0)
            return h;
        if (r.contentLength > kMaxBody) {
            h.status = HttpHead::TooLarge;
            h.refusal = 413;
            return h;
        }
    }
    h.status = HttpHead::Complete;
    h.refusal = 0;
    return h;
}

// Pairs with no name are skipped, and for a repeated name the last one wins. '+' becomes a space
// before percent decoding, so "user=a+b&password=x%2By" gives user "a b" and password "x+y".
std::map<QString, QString> parseForm(QByteArrayView body) {
    std::map<QString, QString> out;
    for (const QByteArray& pair : QByteArray(body.data(), body.size()).split('&')) {
        const qsizetype eq = pair.indexOf('=');
        if (eq <= 0)
            continue;
        auto decode = [](QByteArray v) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(v.replace('+', ' ')));
        };
        out[decode(pair.left(eq))] = decode(pair.mid(eq + 1));
    }
    return out;
}

} // namespace kelcon
