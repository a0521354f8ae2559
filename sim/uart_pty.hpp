// The serial front end: a pseudo-terminal whose slave side is the port a driver opens, and
// whose master side a thread serves as the chip's UART interface does: request frames in,
// answers out, silence while the chip boots.
#pragma once

#include "internal/unique_fd.hpp"
#include "sim/chip.hpp"
#include "src/serial_frame.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvane::sim {

// The status answers the simulated chip sends (their meanings, unconfirmed, are in
// src/serial_frame.hpp), and when:
//   WriteSuccess    a write taken, even if the chip ignored it (wrong mode, bad value)
//   ReadFail        an injected read failure
//   WriteFail       an injected write failure
//   InvalidAddress  a read or write reaching past register 0x7F
//   WriteDisabled   a write covering a read-only or reserved register
//   WrongStart      a byte that starts no request (sent per byte)
//   BusOverRun      an injected over-run (AnswerFault::OverRun) or one drawn at
//                   LineFaults::overRunRate, instead of carrying out the request
//   MaxLength       a read or write longer than detail::serial::kMaxLength (128 bytes)
//   MinLength       a read or write of no bytes
//   ReceiveTimeout  a request left unfinished, no byte for 50 ms
using UartStatus = detail::serial::Status;

// What the front end does to the answer of a request, for fault injection.
enum class AnswerFault : uint8_t {
    Silent,       // no answer at all
    Late,         // the answer, `param` milliseconds late
    Garbage,      // `param` stray bytes, then the answer
    Truncated,    // only the first `param` bytes of the answer
    WrongStart,   // the answer's first byte is not a valid start byte
    WrongLength,  // a read answer's length byte is one more than asked
    ErrorStatus,  // the status answer 0xEE, `param` (a UartStatus or any byte) instead
    // The request is not carried out and is answered 0xEE 0x07 (bus over-run). Whether the
    // chip carries out a request it reports as over-run is UNCONFIRMED; modelled as not.
    OverRun,
    // The answer, and the same bytes again ahead of the next answer: the copy is still going
    // out when the next request arrives, so it lands after the host flushed what it had.
    Doubled,
};

// Faults drawn at random per request frame the chip answers, as a serial line at speed shows
// them now and then. At most one per request: over-run first, then late, then doubled, each
// drawn with its own probability. Deterministic for a given seed and request order.
struct LineFaults {
    double overRunRate = 0;                 // AnswerFault::OverRun
    double lateRate = 0;                    // AnswerFault::Late by `lateBy`
    double doubledRate = 0;                 // AnswerFault::Doubled
    std::chrono::milliseconds lateBy{150};  // beyond the driver's default 100 ms wait
    uint64_t seed = 1;
};

// Bytes that crossed the line, in order: a request frame (or stray bytes) from the host, or
// an answer from the chip exactly as sent.
struct WireRecord {
    bool fromHost;
    std::vector<uint8_t> bytes;
};

class UartPty {
  public:
    // Creates the pseudo-terminal and starts serving it. Throws std::system_error when the
    // system has no pseudo-terminals to give. `chip` must outlive the front end.
    explicit UartPty(Chip& chip);
    ~UartPty();
    UartPty(const UartPty&) = delete;
    UartPty& operator=(const UartPty&) = delete;

    // The port to open (the pseudo-terminal's slave, e.g. "/dev/pts/3").
    std::string portPath() const { return portPath_; }

    // Apply `fault` to the answers of the next `count` requests. Faults queue in order and
    // come before any drawn by setLineFaults().
    void inject(AnswerFault fault, unsigned count = 1, int param = 0);
    // Draw faults for the answers from now on (all rates 0: none). Restarts the draws at the
    // seed.
    void setLineFaults(const LineFaults& faults);

    std::vector<WireRecord> wire() const;
    void clearWire();
    // Whether frames are recorded in the wire log (on by default).
    void setWireLog(bool on);

    // While on, the line carries a continuous stream of stray bytes (0x5A, 8 per ms in bursts of
    // two) and no answers, as a floating receive line or another device on the port does. Requests
    // are still received and logged; the noise itself is not logged.
    void setNoise(bool on);
    // While off, nothing reads the line (a wedged device, an adapter with nothing attached):
    // what the host sends piles up until the line is full (20 KiB on a Linux pty) and its
    // writes stall. Returns once the front end has stopped or resumed reading. Listening
    // again discards what piled up.
    void setListening(bool on);

  private:
    struct Fault {
        AnswerFault kind;
        int param;
    };

    void serve();
    void handleFrames(std::vector<uint8_t>& pending);
    std::vector<uint8_t> answerRead(uint8_t reg, uint8_t len);
    std::vector<uint8_t> answerWrite(uint8_t reg, const uint8_t* data, uint8_t len);
    // The next injected fault, else (for a request frame) one drawn from the line faults.
    std::optional<Fault> nextFault(bool request);
    void send(std::vector<uint8_t> answer, std::optional<Fault> fault);
    void sendNoise();
    void wake();
    void record(bool fromHost, std::vector<uint8_t> bytes);

    Chip& chip_;
    orvane::UniqueFd master_;
    orvane::UniqueFd keepSlave_;  // held open so the master never sees a hang-up between opens
    orvane::UniqueFd wakeRead_, wakeWrite_;
    std::string portPath_;

    mutable std::mutex mutex_;
    std::deque<Fault> faults_;
    LineFaults lineFaults_;
    std::mt19937_64 lineRng_;
    std::vector<uint8_t> copy_;  // a doubled answer's second copy; the serving thread's own
    std::vector<WireRecord> wire_;
    bool wireLog_ = true;
    std::atomic<bool> stop_{false};
    std::atomic<bool> noise_{false};
    std::atomic<bool> listening_{true};
    bool listeningSeen_ = true;  // what the serving thread acts on; guarded by mutex_
    std::condition_variable listeningChanged_;

    std::thread thread_;
};

}  // namespace orvane::sim
