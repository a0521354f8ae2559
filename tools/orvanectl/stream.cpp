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
    orvane::BNO055 imu = openChip(o);
    if (mailbox.stopRequested()) return kExitOk;

    const LiveLine live(o.format == Format::Table && ::isatty(STDOUT_FILENO));
    if (const char* header = sampleHeader(o.format)) std::printf("%s\n", header);
    if (!flushOutput()) return kExitOk;

    if (!imu.startAsyncReading(o.rateHz,
                               [&mailbox](const orvane::BNO055::AllData& d) { mailbox.post(d); }))
        throw Failure("could not start reading");

    unsigned long printed = 0;
    std::vector<TimedSample> batch;
    bool outputOpen = true;
    while (outputOpen && (!o.count || printed < *o.count) && mailbox.take(batch)) {
        for (const TimedSample& s : batch) {
            if (o.count && printed == *o.count) break;
            const std::string line = sampleLine(s, o.format);
            if (live.active) {
                std::printf("\r%s\033[K", line.c_str());
            } else {
                std::printf("%s\n", line.c_str());
            }
            ++printed;
        }
        outputOpen = flushOutput();
    }
    imu.stopAsyncReading();
    if (live.active && outputOpen) {
        std::printf("\n");
        flushOutput();
    }
    if (const uint64_t dropped = mailbox.dropped())
        warn(o.minLevel, std::to_string(dropped) + " samples dropped: output too slow");
    return kExitOk;
}

}  // namespace orvanectl
