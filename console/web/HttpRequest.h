#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <map>
#include <optional>

namespace kelcon {

// What the web page's server takes of a request: it is read-only and tiny, so the limits are
// tight and everything beyond them is refused before it costs memory.
namespace http_limits {
constexpr qsizetype kMaxHead = 8 * 1024; // request line and headers
constexpr int kMaxHeaders = 40;
constexpr qsizetype kMaxBody = 4 * 1024; // the login form is all that is ever posted
} // namespace http_limits

struct HttpRequest {
    QByteArray method;
    QByteArray path;                          // decoded, without the query
    QByteArray query;                         // as sent, after '?'
    std::map<QByteArray, QByteArray> headers; // names in lower case
    qsizetype headLength = 0;                 // bytes up to and including the blank line
    qsizetype contentLength = 0;

    QByteArray header(const QByteArray& lowerName) const {
        const auto it = headers.find(lowerName);
        return it == headers.end() ? QByteArray() : it->second;
    }
    QByteArray cookie(const QByteArray& name) const;
};

// The outcome of reading a request's head from the bytes received so far.
struct HttpHead {
    enum Status { Incomplete, Complete, TooLarge, Bad } status = Incomplete;
    int refusal = 0; // the answer to give for TooLarge and Bad (431, 413, 400, 501)
    HttpRequest request;
};
HttpHead parseHttpHead(QByteArrayView bytes);

// Fields of an "application/x-www-form-urlencoded" body.
std::map<QString, QString> parseForm(QByteArrayView body);

} // namespace kelcon
