// stream: samples from the driver's background reader, one line each, until --count or a stop.
#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/output.hpp"
#include "tools/orvanectl/terminal.hpp"
#include "tools/orvanectl/threads.hpp"

#include <unistd.h>

#include <cstdio>
#include <vector>

namespace orvanectl {

int runStream(const Options& o) {
    Mailbox mailbox;
    SignalWatcher signals([&mailbox] { mailbox.requestStop(); });
    const Interruption interrupted{mailbox, kExitOk, nullptr};
    orvane::BNO055 imu = openChip(o, &interrupted);
    if (mailbox.stopRequested()) return kExitOk;

    LiveLine live(o.format == Format::Table && ::isatty(STDOUT_FILENO));
    // A live table has the columns that fit the terminal; a resize that changes them shows
    // the new header above the line.
    int width = live.width();
    std::string header = live.active ? tableHeader(width) : "";
    if (live.active) {
        std::printf("%s\n", fitToWidth(header, width).c_str());
    } else if (const char* fixed = sampleHeader(o.format)) {
        std::printf("%s\n", fixed);
    }
    if (!flushOutput()) return kExitOk;

    // Driver trouble from here on shows as one status line until samples come again.
    WaitStatus stalled(chipPlace(o));
    if (!imu.startAsyncReading(o.rateHz,
                               [&mailbox](const orvane::BNO055::AllData& d) { mailbox.post(d); }))
        throw Failure("could not start reading");

    unsigned long printed = 0;
    std::vector<TimedSample> batch;
    bool outputOpen = true;
    while (outputOpen && (!o.count || printed < *o.count) && mailbox.take(batch)) {
        stalled.stop();
        if (live.resized()) {
            width = live.width();
            if (tableHeader(width) != header) {
                header = tableHeader(width);
                live.showAbove(header);
            }
        }
        for (const TimedSample& s : batch) {
            if (o.count && printed == *o.count) break;
            if (live.active) {
                outputOpen = live.show(tableLine(s, width));
            } else {
                std::printf("%s\n", sampleLine(s, o.format).c_str());
            }
            ++printed;
        }
        outputOpen = outputOpen && flushOutput();
    }
    imu.stopAsyncReading();
    // The last sample stays on the screen.
    live.end(mailbox.stopRequested());
    flushOutput();
    if (const uint64_t dropped = mailbox.dropped())
        warn(o.minLevel, std::to_string(dropped) + " samples dropped: output too slow");
    return kExitOk;
}

}  // namespace orvanectl
