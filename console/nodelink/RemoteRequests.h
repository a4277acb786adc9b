#pragma once

#include "nodelink/Messages.h"
#include "nodelink/Parse.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>

namespace kelcon {

// A window that waits for what the remote node sends back: the open list window or the trend
// window. Every reply is handed over whole (code, length word, payload), as the local builders
// produce it, so a window reads remote and local data the same way.
class RemoteReplyConsumer {
public:
    virtual ~RemoteReplyConsumer() = default;
    // "QTP", "QTZ", "QNW", "QSA" to the list window; "QRT", "QDT" to the trend window.
    virtual void takeReply(Code code, QByteArrayView message) = 0;
    // "QTT": the zone window's minimum, average and maximum.
    virtual void takeZoneSummary(const ZoneSummary&) {}
    // The status line and the progress bar of the long replies ("QRT", "QDT", "QSA").
    virtual void showStatus(const QString&) {}
    virtual void showProgress(int /*percent*/) {}
    virtual void hideProgress() {}
};

// What the list and trend windows ask of remote mode's link (NodeClient): their messages sent, the
// replies handed to the window waiting for them, and word when the link changes.
class RemoteRequests : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // A message the windows built ("GTP", "GRT", "DNW"...). False, with the no-link box shown,
    // when remote mode has no link.
    virtual bool sendRequest(const QByteArray& message) = 0;
    // The open list window (ActiveListWindow) and the trend window; nullptr when closed.
    virtual void setActiveList(RemoteReplyConsumer* consumer) = 0;
    virtual void setTrend(RemoteReplyConsumer* consumer) = 0;

signals:
    // Remote mode entered or left, link up or down: the captions and the connect button.
    void remoteLinkChanged(bool remoteMode, bool linkUp);
};

} // namespace kelcon
