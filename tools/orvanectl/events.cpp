// events: the chip's motion interrupt sources set from the options, then each event as it comes,
// one line each, until --count or a stop.
#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/output.hpp"
#include "tools/orvanectl/terminal.hpp"
#include "tools/orvanectl/threads.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace orvanectl {

namespace {

// Without an enabled source the chip would raise no events, and the command would wait for a stop
// with nothing to print.
bool anySource(const orvane::InterruptConfig& c) {
    return c.anyMotion.enabled || c.noMotion.enabled || c.highG.enabled ||
           c.gyroAnyMotion.enabled || c.gyroHighRate.enabled;
}

}  // namespace

int runEvents(const BusSettings& o, const EventsSettings& settings) {
    if (!anySource(settings.interrupts))
        throw UsageError(
            "events needs a source: --any-motion, --no-motion, --slow-motion, --high-g, "
            "--gyro-any-motion or --gyro-high-rate");
    Mailbox mailbox;
    // Created before openChip so that the bring-up uses this mailbox for its stop request. It is
    // declared after the mailbox and is therefore destroyed before it.
    SignalWatcher signals([&mailbox] { mailbox.requestStop(); });
    orvane::BNO055 imu = openChip(o, &mailbox);
    // A stop during the bring-up ends the program inside openChip; one that arrives just after it
    // is caught here and counts as a normal end.
    if (mailbox.stopRequested()) return kExitOk;

    try {
        if (!imu.setInterruptConfig(settings.interrupts))
            throw Failure("could not write the interrupt settings");
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());  // a value the chip's registers cannot hold
    }
    // Holds the mailbox by reference, which must therefore outlive the handle; the declaration
    // order above ensures that.
    auto deliver = [&mailbox](const orvane::MotionEvent& e) { mailbox.post(e); };
    if (settings.gpioPin) {
        // The driver has logged why: the pin's sysfs files and the system's reason.
        if (!imu.startMotionEventReading(*settings.gpioPin, deliver))
            throw Failure(
                format("could not watch GPIO %d for the chip's INT pin", *settings.gpioPin));
    } else if (!imu.startMotionEventPolling(settings.pollHz, deliver)) {
        throw Failure("could not start reading motion events");
    }
    if (const char* header = eventHeader(settings.format)) std::printf("%s\n", header);
    if (!flushOutput()) return kExitOk;

    unsigned long printed = 0;
    std::vector<TimedEvent> batch;
    bool outputOpen = true;
    // The count is tested before take, so the command does not wait for one more event once it has
    // printed enough; a count of 0 prints none.
    while (outputOpen && (!settings.count || printed < *settings.count) && mailbox.take(batch)) {
        for (const TimedEvent& e : batch) {
            // A batch can hold more than is still wanted: with a count of 5, 3 printed and 4 in
            // the batch, two are printed and the rest left.
            if (settings.count && printed == *settings.count) break;
            std::printf("%s\n", eventLine(e, settings.format).c_str());
            ++printed;
        }
        outputOpen = flushOutput();
    }
    // Reading stops before the dropped count is taken, so that the warning reports a settled
    // number.
    imu.stopMotionEventReading();
    if (const uint64_t dropped = mailbox.dropped())
        warn(o.minLevel, std::to_string(dropped) + " events dropped: output too slow");
    return kExitOk;
}

}  // namespace orvanectl
