#pragma once

#include "can/CanFrame.h"
#include "can/DeviceRecord.h"
#include "can/OpenDevice.h"
#include "core/DateTime.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace kelcon {

class ChartWindows;
class RegisterMirror;
class FrameDispatcher;
class NodeClient;
class NodeServer;
class RequestSender;
class ConsoleState;

// What a window of the open chain does when a frame of its device arrives.
class RefreshTarget {
public:
    virtual ~RefreshTarget() = default;
    virtual void Refresh() = 0;
};

// Information boxes and Yes/No questions of the device windows; the questions carry captions of
// their own ("Внимание!", "Остановка", ...), which is what tells them apart on screen.
class DevicePrompt {
public:
    virtual ~DevicePrompt() = default;
    virtual void information(const QString& text) = 0;
    virtual bool question(const QString& caption, const QString& text) = 0;
};

// Minimum, average and maximum zone temperature of one zone of one node, from the register.
struct ZoneTemps {
    int min = kNoValue;
    int avg = kNoValue;
    int max = kNoValue;
};

// The one open device window chain: the device it shows (CurrentDevice), the circuit a circuit
// window shows (CurrentCircuit) and the window its frames redraw (ActiveListWindow). The windows
// open it through ChainScope; frames and sensor readings come in as its OpenDevice. Windows reach
// the bus only through here, so a chain can be driven and checked without widgets.
class DeviceContext : public QObject, public OpenDevice {
    Q_OBJECT
public:
    DeviceContext(const ConsoleState& state, RequestSender& sender, DevicePrompt& prompt, const Clock& clock,
                  QObject* parent = nullptr);
    ~DeviceContext() override;

    // The record a chain shows (CurrentDevice); nullptr while no chain is open.
    TUstr* currentDevice() const { return device_; }
    // The circuit a circuit window shows (CurrentCircuit); nullptr outside one.
    BaseKontur* currentCircuit() const { return circuit_; }
    // The window a frame of the open device redraws (ActiveListWindow); nullptr: none.
    RefreshTarget* redrawTarget() const { return redraw_; }

    // A fresh empty record the chain owns (CurrentDevice for a controller not yet heard).
    TUstr& createDevice(UzelIdent node, int number, int type, std::uint8_t nomZdan);
    // Takes over a record built by the opener (the group window's temporary record).
    void setDevice(std::unique_ptr<TUstr> device) {
        owned_ = std::move(device);
        device_ = owned_.get();
    }
    // A record the opener keeps (a list window that owns the chain's record); nullptr: none.
    void showDevice(TUstr* device) {
        owned_.reset();
        device_ = device;
        // The list keeps that record up to date from the controller's reports.
        lastReport_ = device ? clock_.now() : QDateTime();
    }
    void freeDevice() { showDevice(nullptr); }

    // A chain driven without its windows (the tests, kelshots) sets these itself; the windows
    // open theirs through ChainScope.
    void setRedrawTarget(RefreshTarget* target) { redraw_ = target; }
    void setCurrentCircuit(BaseKontur* circuit) { circuit_ = circuit; }

    // OpenDevice: a frame of the open device on its node is decoded into it and the chain refreshed
    // once, innermost window first; any other frame changes nothing.
    void takeFrame(const TCanFrame& frame, UzelIdent node) override;
    // The readings of the open device's building go into it when it sits behind that node: it is
    // heard now and the chain is redrawn. Any other readings change nothing.
    void takeSensors(UzelIdent node, std::span<const SensorReading> readings) override;
    // Data of the open device came in some other way (kelshots' recorded frames): it is heard now.
    void showChanges() {
        lastReport_ = clock_.now();
        refreshChain();
    }
    void refreshChain();

    // Every request and command frame of the windows goes out through here. 0 = handed over.
    int sendRequest(std::uint32_t word);
    int sendCommand(std::uint32_t word, const std::uint8_t* data, int count);

    // Remote mode with the link down: a window shows noLinkText() and does nothing else.
    bool linkDown() const;
    void showNoLink();
    void showSendError();
    bool ask(const QString& caption, const QString& text);
    void inform(const QString& text);
    // False in remote mode without permission to change settings over the network.
    bool commandsAllowed() const;
    bool remoteMode() const;
    // The remote node's name as the captions show it (blanks trimmed).
    QString remoteName() const;

    // The trend hand-over: the chart title the trend window will carry, and what was asked.
    struct TrendAsk {
        QString title;
        int code = 0;
        int kind = 0;
    };
    const QString& chartTitle() const { return chartTitle_; }
    void setChartTitle(const QString& title) { chartTitle_ = title; }
    const std::optional<TrendAsk>& lastTrend() const { return lastTrend_; }
    // A trend of the chart title asked for.
    void askedTrend(int code, int kind) { lastTrend_ = TrendAsk{chartTitle_, code, kind}; }
    void forgetTrend() { lastTrend_.reset(); }
    // The trend and heating-curve windows, handed in by the program; without them the hand-over
    // shows what was asked.
    ChartWindows* charts() const { return charts_; }
    void setCharts(ChartWindows* charts) { charts_ = charts; }
    // F1 in a device window: the operator's guide at that window's section. Unset: nothing.
    using ShowHelp = std::function<void(const QString& section)>;
    const ShowHelp& showHelp() const { return showHelp_; }
    void setShowHelp(ShowHelp show) { showHelp_ = std::move(show); }

    // The register's zone temperatures for a KEL-06 zone window, from memory. Empty without a
    // register to ask (remote mode: the register holds no remote zones).
    void setRegister(const RegisterMirror* mirror) { mirror_ = mirror; }
    std::optional<ZoneTemps> zoneTemps(UzelIdent node, int zdan, int etaz, int zon);

    const Clock& clock() const { return clock_; }
    // When the open controller last reported (a frame of it, or the node link's data); invalid
    // while it has said nothing since its window opened.
    QDateTime lastReport() const { return lastReport_; }
    // Silent this long, a controller's window shows the time of its last report.
    static constexpr int kSilentSeconds = 60;
    const ConsoleState& state() const { return state_; }

signals:
    // After the request sender answered; word, data bytes (empty for a request) and the result.
    void requestSent(std::uint32_t word, const QByteArray& data, int result);

private:
    friend class ChainScope;
    friend void wireOpenDevice(FrameDispatcher&, const RegisterMirror&, DeviceContext&, NodeClient*,
                               NodeServer*);
    int hand(std::uint32_t word, const std::uint8_t* data, int count, bool isData);

    const ConsoleState& state_;
    RequestSender& sender_;
    DevicePrompt& prompt_;
    const Clock& clock_;
    std::unique_ptr<TUstr> owned_;
    TUstr* device_ = nullptr;
    BaseKontur* circuit_ = nullptr;
    RefreshTarget* redraw_ = nullptr;
    const RegisterMirror* mirror_ = nullptr;
    QDateTime lastReport_;
    QString chartTitle_;
    std::optional<TrendAsk> lastTrend_;
    ChartWindows* charts_ = nullptr;
    ShowHelp showHelp_;
    QPointer<NodeClient> client_; // fed by wireOpenDevice
    QPointer<NodeServer> server_;
};

// One window of the open chain, for as long as it is open: every opener, the list's and the
// device windows' own, goes through here, so what a window set is undone when it closes.
// - `device`: the record the window shows (nullptr: the record shown already, or one the opener
//   creates next).
// - `redraw`: the window the device's frames redraw (nullptr: the redraw stays as it is); the one
//   before it redraws again when the window closes.
// - `circuit`: the circuit the window shows; cleared when it closes.
// A scope with a device or a redraw opens the chain and lets the record go when it closes; one with
// only a circuit is a circuit window inside an open chain and leaves the record to it.
class ChainScope {
public:
    ChainScope(DeviceContext& context, TUstr* device, RefreshTarget* redraw, BaseKontur* circuit = nullptr);
    ~ChainScope();
    ChainScope(const ChainScope&) = delete;
    ChainScope& operator=(const ChainScope&) = delete;

private:
    DeviceContext& context_;
    RefreshTarget* previous_ = nullptr;
    bool redraws_ = false;
    bool ownsDevice_ = false;
};

// The one place the open chain is fed: the dispatcher's step for the open window, the remote
// client's relayed frames and sensor readings, the server's sensor readings from GSM nodes;
// `mirror` (the register in memory) answers the zone windows' temperatures. The program (DeviceWindows) and
// the tests wire their chains here; the client and the server forget the chain when it goes.
void wireOpenDevice(FrameDispatcher& dispatcher, const RegisterMirror& mirror, DeviceContext& context,
                    NodeClient* client, NodeServer* server);

} // namespace kelcon
