/*
 * Sets up the console's CAN adapter through the function table of a library that the Loader
 * supplies, then moves frames between the bus and the rest of the console. setUp opens the first
 * channel that answers, corrects the parameter block, takes the controller through configuration
 * mode back to normal mode, and enables reception. Any failing step goes through fail, which
 * drains waiting frames, closes the handle and unloads the library. The ready and library-loaded
 * flags live in ConsoleState, and poll and send act only while the ready flag is set and a handle
 * is open.
 */
#include "can/Adapter.h"

#include "can/AdapterRegisters.h"

#include "core/ConsoleState.h"
#include "core/EventLog.h"
#include "core/PeerText.h"
#include "ucanx/ChannelConfig.h"

#include <QFile>
#include <QFileInfo>

#include <array>

namespace kelcon {

// pollOnce and send hand TCanFrame memory to the library through reinterpret_cast, which relies on
// the two frame types having the same size.
static_assert(sizeof(UcanxFrame) == sizeof(TCanFrame));

Adapter::Adapter(ConsoleState& state, EventLog& log, const Clock& clock, Loader loader)
    : state_(state), log_(log), clock_(clock), loader_(std::move(loader)) {}

Adapter::~Adapter() = default;

bool Adapter::setReady(bool ready) {
    state_.setAdapterReady({}, ready);
    return ready;
}

bool Adapter::setUp() {
    // In remote-control-only mode the library and any handle are left as they are, and only the
    // ready flag is cleared.
    if (state_.settings().remoteControlOnly)
        return setReady(false);

    // After a failed poll the old handle is still open; closing it first lets the adapter come
    // back on its own channel instead of leaking the handle and taking the next one.
    if (handle_ && lib_)
        lib_->api().CnClose(handle_);
    handle_ = nullptr;
    channel_ = 0;
    lib_.reset();

    // An empty Loader counts the same as a loader that returns nothing. Setup then fails directly
    // rather than through fail, because no handle exists yet.
    lib_ = loader_ ? loader_() : nullptr;
    state_.setAdapterLibraryLoaded({}, lib_ != nullptr);
    if (!lib_) {
        log_.PostEvent(QStringLiteral("Ошибка открытия CAN-библиотеки!"));
        return setReady(false);
    }
    const UcanxApi& a = lib_->api();
    reportChannelConfig();

    // Channels are tried from 1 up to 255 and the first one that opens wins; channel_ stays 0 when
    // none opens.
    for (int n = 1; n <= 255 && !handle_; ++n) {
        handle_ = a.CnOpen(std::uint8_t(n));
        if (handle_)
            channel_ = n;
    }
    if (!handle_)
        return fail(QStringLiteral("Ошибка открытия канала!"));

    // Bytes 2 and 3 of the parameter block must both be 4; the rest belongs to the adapter.
    std::array<std::uint8_t, 16> block{};
    // Byte 0 tells the library the block's size, 16. The block is rewritten only when it was read
    // and differs from the required values; a failed write is logged, but setup goes on.
    block[0] = std::uint8_t(block.size());
    if (a.CnGetDevParameters(handle_, block.data()) &&
        (block[adapter::kParamBlockFirst] != adapter::kParamBlockValue ||
         block[adapter::kParamBlockSecond] != adapter::kParamBlockValue)) {
        block[adapter::kParamBlockFirst] = adapter::kParamBlockValue;
        block[adapter::kParamBlockSecond] = adapter::kParamBlockValue;
        if (!a.CnSetDevParameters(handle_, block.data()))
            log_.PostEvent(QStringLiteral("Ошибка настройки адаптера"));
    }

    log_.PostEvent(QStringLiteral("Номер канала ") + QString::number(channel_));

    std::uint8_t answer = 0;
    // Only the upper four bits of the answer are compared: 0x13 passes (0x13 & 0xF0 = 0x10), while
    // 0x23 fails.
    if (!a.CnInit(handle_, &answer, 0) || (answer & adapter::kInitAnswerMask) != adapter::kInitAnswerOk)
        return fail(QStringLiteral("Ошибка инициализации устройства!"));
    if (!configureController())
        return fail(QStringLiteral("Ошибка установки конфигурации"));
    if (!a.CnSetBaudRate(handle_, adapter::kBusRateCode))
        return fail(QStringLiteral("Ошибка установки cкорости")); // the "c" is Latin, as it always was
    const UcanxFilterRecord everything{};
    if (!a.CnSetMaskFilters(handle_, &everything))
        return fail(QStringLiteral("Ошибка установки фильтров и масок"));
    if (!a.CnRecieveEnable(handle_))
        return fail(QStringLiteral("Прием запрещен"));

    log_.PostEvent(QStringLiteral("Прием разрешен"));
    return setReady(true);
}

void Adapter::reportChannelConfig() {
    QFile file(QStringLiteral("ucanx.conf"));
    if (!file.exists())
        return;
    const QString path = QFileInfo(file).absoluteFilePath();
    if (!file.open(QIODevice::ReadOnly)) {
        // The marker "unreadable" shares the member with the file's contents. An unreadable file
        // is therefore reported once, and a file that becomes readable again is checked as if it
        // were new.
        if (reportedConfig_ != "unreadable")
            log_.PostEvent(QStringLiteral("Файл %1 не читается: %2").arg(path, file.errorString()));
        reportedConfig_ = "unreadable";
        return;
    }
    const QByteArray bytes = file.readAll();
    // The adapter is opened again after every failure; the same file is told of once.
    if (bytes == reportedConfig_)
        return;
    reportedConfig_ = bytes;
    for (const auto& [number, text] : ucanx::unreadableChannelLines(QString::fromUtf8(bytes)))
        log_.PostEvent(QStringLiteral("Файл %1, строка %2 не распознана: \"%3\"")
                           .arg(path)
                           .arg(number)
                           .arg(visibleText(text)));
}

bool Adapter::configureController() {
    const UcanxApi& a = lib_->api();
    // Both helpers move a single register byte and turn the library's non-zero result into true.
    auto write = [&](std::uint8_t reg, std::uint8_t value) {
        return a.CnSetRegisters(handle_, reg, 1, &value) != 0;
    };
    auto read = [&](std::uint8_t reg, std::uint8_t* value) {
        return a.CnGetRegisters(handle_, reg, 1, value) != 0;
    };

    std::uint8_t ctrl = 0;
    using namespace adapter;
    // Configuration mode is requested and then read back. Only the upper three bits must show the
    // mode; the status bits below them may hold anything.
    if (!write(kCanCtrl, kConfigurationMode) || !read(kCanCtrl, &ctrl) ||
        (ctrl & kModeMask) != kConfigurationMode)
        return false; // the controller did not enter configuration mode
    if (!write(kCnf3, kCnf3Value) || !write(kCnf2, kCnf2Value))
        return false;
    // After the switch back to normal mode, the lower five bits of the read-back must all be zero:
    // 0x00 and 0x20 pass, 0x01 fails.
    if (!write(kCanCtrl, kNormalMode) || !read(kCanCtrl, &ctrl) || (ctrl & kNormalStatusMask) != 0)
        return false;
    return true;
}

// Every setup failure after the library loads ends here. The message is logged first, then one
// last read delivers frames already queued to the sink, and only then is the handle closed and the
// library unloaded. A failure of that last read is ignored.
bool Adapter::fail(const QString& message) {
    log_.PostEvent(message);
    if (handle_) {
        bool failed = false;
        pollOnce(&failed); // frames already waiting are not thrown away
        lib_->api().CnClose(handle_);
    }
    handle_ = nullptr;
    channel_ = 0;
    lib_.reset();
    state_.setAdapterLibraryLoaded({}, false);
    return setReady(false);
}

// Asks for up to kBatch frames, and the library writes the number it delivered into count. A
// library failure sets *failed and returns 0 without calling the sink.
int Adapter::pollOnce(bool* failed) {
    std::array<TCanFrame, kBatch> frames;
    std::uint32_t count = kBatch;
    if (!lib_->api().CnRecievePackets(handle_, reinterpret_cast<UcanxFrame*>(frames.data()), &count)) {
        *failed = true;
        return 0;
    }
    if (count == 0)
        return 0;
    // A count above kBatch is cut to kBatch so that the loop stays inside the array.
    count = std::min<std::uint32_t>(count, kBatch);
    const QDateTime now = clock_.now();
    for (std::uint32_t i = 0; i < count; ++i) {
        // Without a sink the frames are still fetched and counted, then dropped.
        if (sink_)
            sink_(frames[i], now);
    }
    return int(count);
}

// At most kMaxBatches calls are made per tick, so at most 100 × 100 = 10,000 frames. A short batch
// ends the loop: 100 frames followed by 37 gives 137 after two calls.
int Adapter::poll() {
    if (!state_.adapterReady() || !handle_)
        return 0;
    int total = 0;
    for (int batch = 0; batch < kMaxBatches; ++batch) {
        bool failed = false;
        const int n = pollOnce(&failed);
        // A receive error clears the ready flag but leaves the handle open; the next setUp closes
        // it before opening a channel again.
        if (failed) {
            log_.PostEvent(QStringLiteral("Ошибка связи с CAN"));
            setReady(false);
            break;
        }
        total += n;
        if (n < kBatch)
            break;
    }
    return total;
}

// Reception is switched off before the handle is closed. The flags are cleared even when nothing
// was open, so a second call changes nothing.
void Adapter::shutDown() {
    if (handle_ && lib_) {
        lib_->api().CnRecieveDisable(handle_);
        lib_->api().CnClose(handle_);
    }
    handle_ = nullptr;
    channel_ = 0;
    lib_.reset();
    state_.setAdapterLibraryLoaded({}, false);
    setReady(false);
}

// status starts at 1, so when the adapter is not ready or no handle is open, the caller gets 1 and
// the library is not called.
int Adapter::send(const TCanFrame& frame) {
    std::uint8_t status = 1;
    if (state_.adapterReady() && handle_)
        lib_->api().CnSendPackets(handle_, reinterpret_cast<const UcanxFrame*>(&frame), 1, &status);
    return status;
}

} // namespace kelcon
