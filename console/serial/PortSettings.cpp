/*
 * Turns the stored settings indexes into QSerialPort values. Any index outside its list gives a
 * fixed fallback instead of reading past the list.
 */
#include "serial/PortSettings.h"

#include "storage/SettingsStore.h"

#include <array>

namespace kelcon {

namespace {

// Entry 0 belongs to index kMinBaudIndex, so kMinBaudIndex+6 gives 9600.
constexpr std::array<qint32, kMaxBaudIndex> kBaudRates = {
    110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
constexpr std::array kDataBits = {QSerialPort::Data5, QSerialPort::Data6, QSerialPort::Data7,
                                  QSerialPort::Data8};
constexpr std::array kStopBits = {QSerialPort::OneStop, QSerialPort::OneAndHalfStop, QSerialPort::TwoStop};
constexpr std::array kParities = {QSerialPort::NoParity, QSerialPort::OddParity, QSerialPort::EvenParity};

// A negative position, or one at or past N, returns `outside`.
template <class T, std::size_t N> T listValue(const std::array<T, N>& list, int position, T outside) {
    return position >= 0 && std::size_t(position) < N ? list[std::size_t(position)] : outside;
}

} // namespace

qint32 baudRateOfIndex(int index) {
    return listValue(kBaudRates, index - kMinBaudIndex, 0);
}

QSerialPort::DataBits dataBitsOfIndex(int index) {
    return listValue(kDataBits, index, QSerialPort::Data8);
}

QSerialPort::StopBits stopBitsOfIndex(int index) {
    return listValue(kStopBits, index, QSerialPort::OneStop);
}

// Codes 0, 1 and 2 give none, odd and even parity; any other code, such as 3, gives none.
QSerialPort::Parity parityOfCode(int code) {
    return listValue(kParities, code, QSerialPort::NoParity);
}

} // namespace kelcon
