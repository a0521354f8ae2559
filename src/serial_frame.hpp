// The chip's serial framing, written once for the driver's serial bus, the simulator's serial
// front end and the serial fuzzer, so all of them speak the same bytes.
//
//   request:  kStart, kOpWrite or kOpRead, register, length, then a write's data bytes
//   answers:  kReadAnswer, length, the data bytes (a read)
//             kStatusAnswer, a Status (a write, or any refused request)
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::detail {

// The longest register write the driver sends on any bus (writeLen_raw refuses longer ones):
// one 32-byte i2c message carries the register byte and 31 data bytes.
inline constexpr uint8_t kMaxWriteLen = 31;

namespace serial {

inline constexpr uint8_t kStart = 0xAA;
inline constexpr uint8_t kOpWrite = 0x00;
inline constexpr uint8_t kOpRead = 0x01;
inline constexpr uint8_t kReadAnswer = 0xBB;
inline constexpr uint8_t kStatusAnswer = 0xEE;

// Start, operation, register and length: the bytes before a write's data.
inline constexpr size_t kHeaderSize = 4;
// The longest request the driver puts on the line.
inline constexpr size_t kMaxRequest = kHeaderSize + kMaxWriteLen;

// The status byte after kStatusAnswer. The meanings are UNCONFIRMED: they come from
// recollection of the datasheet's table, and only 0x01, 0x06, 0x0A and the 128-byte limit
// (kMaxLength) agree with text seen. The driver takes WriteSuccess, and nothing else, as a
// write's success.
enum class Status : uint8_t {
    WriteSuccess = 0x01,
    ReadFail = 0x02,
    WriteFail = 0x03,
    InvalidAddress = 0x04,  // a register beyond the map
    WriteDisabled = 0x05,   // a read-only or reserved register
    WrongStart = 0x06,      // a byte that starts no request
    BusOverRun = 0x07,
    MaxLength = 0x08,       // a read or write longer than kMaxLength
    MinLength = 0x09,       // a read or write of no bytes
    ReceiveTimeout = 0x0A,  // a request left unfinished
};

// The longest read or write one request may ask of the chip, in bytes.
inline constexpr size_t kMaxLength = 128;

}  // namespace serial
}  // namespace orvane::detail
