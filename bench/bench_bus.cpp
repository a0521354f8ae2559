// Bus traffic per sample, counted where the chip sees it:
//  - transactions in the simulated chip's log for one getAllDataNoexcept() against the eight
//    quantities read one accessor at a time;
//  - bytes on the serial wire (request and answer) per all-data sample, from the pseudo-terminal
//    front end's wire log.
// Counts do not depend on timing, so the chip and the driver share a virtual clock and bring-up
// takes no real time.
//
//   bench_bus [--quick] [--samples N]
#include "bench/bench_common.hpp"

#include "sim/chip.hpp"
#include "sim/transport.hpp"
#include "sim/uart_pty.hpp"
#include "sim/virtual_clock.hpp"

#include <orvane/bno055.hpp>

#include <memory>
#include <string>

namespace {

using namespace orvane;

// Reads every quantity getAllDataNoexcept() returns, one accessor each; false if one failed.
bool readSeparately(BNO055& imu) {
    return imu.getAccelerometerNoexcept() && imu.getMagnetometerNoexcept() &&
           imu.getGyroscopeNoexcept() && imu.getEulerAnglesNoexcept() &&
           imu.getLinearAccelerationNoexcept() && imu.getGravityNoexcept() &&
           imu.getQuaternionNoexcept() && imu.getTemperatureNoexcept();
}

size_t wireBytes(const sim::UartPty& pty, bool fromHost) {
    size_t n = 0;
    for (const sim::WireRecord& r : pty.wire())
        if (r.fromHost == fromHost) n += r.bytes.size();
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options(argc, argv);
    const bool quick = options.flag("--quick");
    const int samples = static_cast<int>(options.number("--samples", quick ? 5 : 200));
    options.finish();
    if (samples < 1) bench::fail(argv[0], "--samples must be at least 1");

    sim::VirtualClock clock;
    sim::ScopedDriverClock driverClock(clock);
    auto quiet = [](LogLevel level, std::string_view message) {
        if (level >= LogLevel::Warning)
            std::fprintf(stderr, "driver: %.*s\n", static_cast<int>(message.size()),
                         message.data());
    };

    // Transactions, on the in-process transport.
    sim::Chip chip(clock);
    BNO055 imu(std::make_unique<sim::ChipTransport>(chip));
    imu.setLogger(quiet);
    if (!imu.begin(OpMode::NDOF)) bench::fail(argv[0], "bring-up on the transport failed");

    chip.clearTransactions();
    for (int i = 0; i < samples; ++i)
        if (!imu.getAllDataNoexcept()) bench::fail(argv[0], "all-data read failed");
    const double allDataTransactions = static_cast<double>(chip.transactions().size()) / samples;

    chip.clearTransactions();
    for (int i = 0; i < samples; ++i)
        if (!readSeparately(imu)) bench::fail(argv[0], "a single-quantity read failed");
    const double separateTransactions = static_cast<double>(chip.transactions().size()) / samples;

    // Bytes, on the serial front end.
    sim::Chip serialChip(clock);
    sim::UartPty pty(serialChip);
    BNO055::UARTConfig config;
    config.port = pty.portPath();
    BNO055 serial(config);
    serial.setLogger(quiet);
    if (!serial.begin(OpMode::NDOF)) bench::fail(argv[0], "bring-up on the serial port failed");

    pty.clearWire();
    for (int i = 0; i < samples; ++i)
        if (!serial.getAllDataNoexcept()) bench::fail(argv[0], "serial all-data read failed");
    const double requestBytes = static_cast<double>(wireBytes(pty, true)) / samples;
    const double answerBytes = static_cast<double>(wireBytes(pty, false)) / samples;

    pty.clearWire();
    for (int i = 0; i < samples; ++i)
        if (!readSeparately(serial)) bench::fail(argv[0], "serial single-quantity read failed");
    const double separateWireBytes =
        static_cast<double>(wireBytes(pty, true) + wireBytes(pty, false)) / samples;

    bench::Json()
        .number("alldata_transactions", allDataTransactions)
        .number("separate_transactions", separateTransactions)
        .number("transactions_ratio", separateTransactions / allDataTransactions)
        .number("uart_request_bytes", requestBytes)
        .number("uart_answer_bytes", answerBytes)
        .number("uart_wire_bytes_per_sample", requestBytes + answerBytes)
        .number("uart_wire_bytes_separate", separateWireBytes)
        .number("samples", samples)
        .print();
    return 0;
}
