// stream and record: samples from the driver's background reader, one line each, on stdout until
// --count or a stop, or into a file for --seconds.
#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/device.hpp"
#include "tools/orvanectl/files.hpp"
#include "tools/orvanectl/output.hpp"
#include "tools/orvanectl/terminal.hpp"
#include "tools/orvanectl/threads.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace orvanectl {

namespace {

// Starts the reader feeding `mailbox` and returns the stream's start, on the samples' clock.
int64_t startReading(orvane::BNO055& imu, double rateHz, Mailbox& mailbox) {
    const int64_t start = monotonicNs();
    if (!imu.startAsyncReading(rateHz,
                               [&mailbox](const orvane::AllDataSample& s) { mailbox.post(s); }))
        throw Failure("could not start reading");
    return start;
}

void setSinceStart(TimedSample& s, int64_t startNs) {
    s.t = static_cast<double>(s.timestampNs - startNs) * 1e-9;
}

// The calibration levels for a batch's samples, when the output shows them: read once per batch
// (the reader's samples do not carry them); the last levels read stand in for a failed read.
class CalibrationLevels {
  public:
    CalibrationLevels(const Fields& fields, orvane::BNO055& imu)
        : imu_(imu), wanted_(wantsCalibration(fields)) {}
    void stamp(std::vector<TimedSample>& batch) {
        if (!wanted_ || batch.empty()) return;
        try {
            last_ = imu_.getCalibrationStatus();
        } catch (const orvane::IMUError&) {
        }
        for (TimedSample& s : batch)
            s.cal = last_;
    }

  private:
    orvane::BNO055& imu_;
    bool wanted_;
    std::optional<orvane::CalibrationStatus> last_;
};

// "N samples missed (M dropped by the output)", the part in brackets only when M is not 0.
std::string missedText(uint64_t missed, uint64_t droppedByOutput) {
    std::string text = std::to_string(missed) + " samples missed";
    if (droppedByOutput) text += " (" + std::to_string(droppedByOutput) + " dropped by the output)";
    return text;
}

// The format a recording's file name asks for; UsageError for another extension.
Format recordFormat(const std::string& path) {
    const size_t dot = path.rfind('.');
    std::string extension = dot == std::string::npos || path.find('/', dot) != std::string::npos
                                ? ""
                                : path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "csv") return Format::Csv;
    if (extension == "jsonl" || extension == "json") return Format::Jsonl;
    throw UsageError("cannot tell the format of '" + path +
                     "': use a file name ending in .csv, .jsonl or .json");
}

}  // namespace

int runStream(const BusSettings& o, const StreamSettings& settings) {
    Mailbox mailbox;
    SignalWatcher signals([&mailbox] { mailbox.requestStop(); });
    orvane::BNO055 imu = openChip(o, &mailbox, settings.calibrationFile);
    if (mailbox.stopRequested()) return kExitOk;

    LiveLine live(settings.format == Format::Table && ::isatty(STDOUT_FILENO));
    // A live table has the columns that fit the terminal; a resize that changes them shows
    // the new header above the line.
    int width = live.width();
    std::string header = live.active ? tableHeader(width, settings.fields) : "";
    if (live.active) {
        std::printf("%s\n", fitToWidth(header, width).c_str());
    } else if (const std::string fixed = sampleHeader(settings.format, settings.fields);
               !fixed.empty()) {
        std::printf("%s\n", fixed.c_str());
    }
    if (!flushOutput()) return kExitOk;

    // Driver trouble from here on shows as one status line until samples come again.
    WaitStatus stalled(chipPlace(o));
    RestoredOffsetsNotice restored(settings.calibrationFile, imu);
    CalibrationLevels levels(settings.fields, imu);
    const int64_t start = startReading(imu, settings.rateHz, mailbox);

    unsigned long printed = 0;
    uint64_t missed = 0;
    std::vector<TimedSample> batch;
    bool outputOpen = true;
    while (outputOpen && (!settings.count || printed < *settings.count) && mailbox.take(batch)) {
        stalled.stop();
        restored.check(imu.getDiagnostics());
        if (live.resized()) {
            width = live.width();
            if (tableHeader(width, settings.fields) != header) {
                header = tableHeader(width, settings.fields);
                live.showAbove(header);
            }
        }
        levels.stamp(batch);
        for (TimedSample& s : batch) {
            if (settings.count && printed == *settings.count) break;
            setSinceStart(s, start);
            if (live.active) {
                outputOpen = live.show(tableLine(s, width, settings.fields));
            } else {
                std::printf("%s\n", sampleLine(s, settings.format, settings.fields).c_str());
            }
            ++printed;
            missed += s.missed;
        }
        outputOpen = outputOpen && flushOutput();
    }
    imu.stopAsyncReading();
    // The last sample stays on the screen.
    live.end(mailbox.stopRequested());
    flushOutput();
    const uint64_t dropped = mailbox.dropped();
    if (missed + dropped) warn(o.minLevel, missedText(missed + dropped, dropped));
    return kExitOk;
}

int runRecord(const BusSettings& o, const RecordSettings& settings, const std::string& path) {
    const Format format = recordFormat(path);
    if (!settings.seconds) throw UsageError("record needs --seconds");
    // Before bring-up, so the user learns it at once; the file is created only once the chip is
    // up, so a failed bring-up leaves none behind.
    RecordingFile file(path);

    Mailbox mailbox;
    SignalWatcher signals([&mailbox] { mailbox.requestStop(); });
    orvane::BNO055 imu = openChip(o, &mailbox, settings.calibrationFile);

    file.begin();
    if (const std::string header = sampleHeader(format, settings.fields); !header.empty())
        file.write(header + "\n");

    WaitStatus stalled(chipPlace(o));
    RestoredOffsetsNotice restored(settings.calibrationFile, imu);
    CalibrationLevels levels(settings.fields, imu);
    const int64_t start = startReading(imu, settings.rateHz, mailbox);
    const int64_t endNs = start + static_cast<int64_t>(*settings.seconds * 1e9);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(endNs - monotonicNs());

    unsigned long samples = 0;
    uint64_t missed = 0;
    // The samples read before the end, all of them; false once one was read after it.
    std::vector<TimedSample> batch;
    auto write = [&] {
        std::string lines;
        bool beforeEnd = true;
        levels.stamp(batch);
        for (TimedSample& s : batch) {
            beforeEnd = s.timestampNs < endNs;
            if (!beforeEnd) break;
            setSinceStart(s, start);
            lines += sampleLine(s, format, settings.fields) + "\n";
            ++samples;
            missed += s.missed;
        }
        file.write(lines);
        return beforeEnd;
    };
    bool ended = false;
    while (!ended && mailbox.take(batch, deadline)) {
        if (!batch.empty()) stalled.stop();
        restored.check(imu.getDiagnostics());
        ended = !write() || std::chrono::steady_clock::now() >= deadline;
    }
    imu.stopAsyncReading();
    // What the reader delivered just before the end, unless a stop cut the recording short.
    if (mailbox.take(batch, std::chrono::steady_clock::now())) write();

    const double seconds =
        std::min(*settings.seconds, static_cast<double>(monotonicNs() - start) * 1e-9);
    missed += mailbox.dropped();
    const auto missedCount = static_cast<unsigned long long>(missed);
    file.write(format == Format::Csv
                   ? orvanectl::format("# samples=%lu missed=%llu seconds=%.3f\n", samples,
                                       missedCount, seconds)
                   : orvanectl::format(
                         "{\"totals\": {\"samples\": %lu, \"missed\": %llu, \"seconds\": %.3f}}\n",
                         samples, missedCount, seconds));
    file.close();
    std::printf("recorded: %s\nsamples: %lu\nmissed: %llu\nseconds: %.3f\n", path.c_str(), samples,
                missedCount, seconds);
    return kExitOk;
}

}  // namespace orvanectl
