/*
 * Opens device windows from a list window. Each function places a device record in the context,
 * shows one window modally over the list with showChildModal, and returns what showChildModal
 * returns. A ChainScope on the stack clears the circuit and frees the record when the function
 * returns, so the record lives exactly as long as the window. openDeviceWindows and openZoneWindow
 * check the link and ask the controller for data. openGroupSettings builds its record locally and
 * does neither.
 */
#include "devicewin/Open.h"

#include "can/Requests.h"
#include "core/Cp1251.h"
#include "devicewin/Windows.h"

namespace kelcon {

namespace {

// Sets the list as ActiveListWindow for the chain's lifetime when the main window has not.
class ChainScope {
public:
    // Takes ActiveListWindow only when it is empty, and owns_ records that this scope must clear
    // it again.
    ChainScope(DeviceContext& ctx, TVirtForm& list) : ctx_(ctx) {
        if (!ctx_.ActiveListWindow) {
            ctx_.ActiveListWindow = &list;
            owns_ = true;
        }
    }
    // CurrentCircuit is cleared before freeDevice releases the record.
    ~ChainScope() {
        ctx_.CurrentCircuit = nullptr;
        ctx_.freeDevice();
        if (owns_)
            ctx_.ActiveListWindow = nullptr;
    }

private:
    DeviceContext& ctx_;
    bool owns_ = false;
};

// Keeps at most 10 characters, converts them to CP1251 and zero-fills the rest of n.c. For
// example, a five-letter name gives five bytes followed by zeros.
Name10 nameFromText(const QString& text) {
    Name10 n;
    const QByteArray b = toCp1251(text.left(10));
    std::fill(n.c.begin(), n.c.end(), '\0');
    std::copy(b.begin(), b.end(), n.c.begin());
    return n;
}

// A nonzero result from sendRequest counts as a failure and shows the send error. The window is
// still opened.
void askForData(DeviceContext& ctx) {
    if (ctx.sendRequest(deviceDataWord(ctx.currentDevice()->KeyUstr)) != 0)
        ctx.showSendError();
}

} // namespace

int openDeviceWindows(DeviceContext& ctx, TVirtForm& list, UzelIdent node, int number, int type,
                      std::uint8_t nomZdan) {
    // Only types 2, 4 and 8 have a window. Any other type returns -1 before the link or context is
    // touched.
    if (type != 2 && type != 4 && type != 8)
        return -1;
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return -1;
    }
    // Declared before createDevice, so the record is freed on every path once it exists.
    ChainScope scope(ctx, list);
    ctx.createDevice(node, number, type, nomZdan);
    askForData(ctx);
    std::unique_ptr<TVirtForm> window;
    if (type == 8)
        window = std::make_unique<TFormCommKel08>(ctx);
    else if (type == 4)
        window = std::make_unique<TFormCommKel04>(ctx);
    else
        window = std::make_unique<TFormCommKel02>(ctx);
    return list.showChildModal(std::move(window));
}

int openZoneWindow(DeviceContext& ctx, TVirtForm& list, UzelIdent node, int number, std::uint8_t nomZdan,
                   int index) {
    if (ctx.linkDown()) {
        ctx.showNoLink();
        return -1;
    }
    ChainScope scope(ctx, list);
    TUstr& u = ctx.createDevice(node, number, 6, nomZdan);
    auto& zone = static_cast<TUstrKel06&>(u);
    // The remainder keeps CurZona in 0..5; for example, index 7 selects zone circuit 1.
    zone.CurZona = std::uint8_t(index % 6);
    askForData(ctx);
    return list.showChildModal(std::make_unique<TFormKontKel06>(ctx), &zone.KonturZon[zone.CurZona]);
}

// Needs no link and sends no request. The record gets device number 0 and a key built with
// makeDeviceKey(0, 6), and it is filled from the target's building, floor, zone and names.
int openGroupSettings(DeviceContext& ctx, TVirtForm& list, const GroupTarget& t) {
    ChainScope scope(ctx, list);
    auto record = createDeviceRecord(6, 0, 0, std::uint8_t(t.zdan));
    auto* u = static_cast<TUstrKel06*>(record.get());
    u->KeyUstr = makeDeviceKey(0, 6);
    u->NomEtaz = std::uint8_t(t.etaz);
    u->KonturZon[0].NomZon = std::uint8_t(t.zon);
    u->Name = nameFromText(t.zdanName);
    u->NameEtaz = nameFromText(t.etazName);
    // The context takes ownership, and ChainScope's freeDevice releases the record after the
    // window closes.
    ctx.setDevice(std::move(record));
    return list.showChildModal(std::make_unique<TFormGrupUst>(ctx));
}

} // namespace kelcon
