/*
 * Holds the table that ties each command name to its help texts and to the function that runs it,
 * and builds the help from that table. A caller looks a name up with findCommand, then either
 * calls the entry's run with the parsed options or passes the entry to helpText. Each run function
 * picks out of Options the bus settings and the part its command needs, and hands them to the
 * matching run... function. The table is constant and lives as long as the program, so the
 * pointers given out stay valid.
 */
#include "tools/orvanectl/commands.hpp"

#include "tools/orvanectl/terminal.hpp"

namespace orvanectl {

namespace {

// Entries are filled by position: name, files, summary, about, more, run. The order here is also
// the order of the general help. The lambdas capture nothing, which is what lets them convert to
// the plain function pointer in Command. Entries with a file count of 1 call o.files.front(),
// which needs at least one element, so the arguments must be counted against that field before run
// is called. The about and more texts end in a newline, because helpText adds just one more to
// make a blank line.
const Command kCommands[] = {
    {"info", 0, "bring the chip up; show its mode, calibration and failure counters",
     "Brings the chip up in the mode given by --mode (default NDOF) and prints \"key: value\"\n"
     "lines: the bus, the bring-up result, the mode read back, the four calibration levels\n"
     "(0..3) and the driver's failure counters.\n",
     nullptr, [](const Options& o) { return runInfo(o.bus); }},
    {"read", 0, "read every output once",
     "Reads every output in one burst and prints it: acceleration (m/s²), magnetic field (µT),\n"
     "angular rate (rad/s), the chip's Euler angles and the host's from the quaternion (degrees),\n"
     "the quaternion, linear acceleration and gravity (m/s²) and the temperature (°C).\n",
     nullptr, [](const Options& o) { return runRead(o.bus); }},
    {"stream", 0, "print samples continuously as a table, CSV or JSON lines",
     "Reads every output in the background and prints one line per sample until --count\n"
     "samples were printed, or until Ctrl-C or SIGTERM (exit status 0 either way).\n",
     "Fields, in this order (also the CSV header and the JSON keys):\n"
     "  time                    host time of the sample: seconds since the Unix epoch with\n"
     "                          microseconds (the table shows local time of day instead)\n"
     "  roll pitch yaw          degrees, computed on the host from the chip's quaternion\n"
     "  accel_x accel_y accel_z acceleration, m/s²\n"
     "  gyro_x gyro_y gyro_z    angular rate, rad/s\n"
     "  temp                    temperature, °C\n"
     "  t                       seconds since the stream started, from the time the driver\n"
     "                          read the sample (monotonic clock, not the host's time)\n"
     "  timestamp_ns            JSON only: that time itself, CLOCK_MONOTONIC nanoseconds\n"
     "A table on a terminal is a live single-line view that fits the terminal's width,\n"
     "dropping t, temp, gyro, accel and time in that order when it is narrow.\n"
     "At the end, samples the reader missed (overruns, failed reads) or the output dropped\n"
     "(too slow) are reported on stderr: \"N samples missed (M dropped by the output)\".\n",
     [](const Options& o) { return runStream(o.bus, o.stream); }},
    {"record", 1, "record samples into a CSV or JSON lines file for a number of seconds",
     "Reads every output in the background for --seconds at --rate and writes one line per\n"
     "sample to FILE (replaced), then a line of totals, and prints the totals as \"key: value\"\n"
     "lines. FILE's name chooses the format: .csv, or .jsonl (or .json) for JSON lines.\n"
     "Ctrl-C or SIGTERM ends the recording early, with its totals (exit status 0). A write that\n"
     "fails (a full disk, ulimit -f) ends it with exit status 1, the file cut back to its last\n"
     "whole line.\n",
     "The samples have the fields of stream, in the same order (see orvanectl stream --help).\n"
     "The last line holds the totals: the samples written, the samples missed (by the reader,\n"
     "or dropped because the file was written too slowly) and the seconds recorded:\n"
     "  CSV:         # samples=N missed=M seconds=S\n"
     "  JSON lines:  {\"totals\": {\"samples\": N, \"missed\": M, \"seconds\": S}}\n",
     [](const Options& o) { return runRecord(o.bus, o.record, o.files.front()); }},
    {"events", 0, "set up the chip's motion interrupts and print each event as it comes",
     "Sets up the motion sources the options below ask for (each one on and driving the INT\n"
     "pin; the others off), then prints one line per event until --count events were printed,\n"
     "or until Ctrl-C or SIGTERM (exit status 0 either way). Events are read on the edges of\n"
     "--gpio (a pin whose sysfs value file cannot be opened fails at once, exit status 1), or\n"
     "by polling INT_STA at --rate. At least one source is needed. A value the chip cannot hold\n"
     "at the range in force is a usage error naming the allowed range.\n",
     "Fields, in this order (also the CSV header and the JSON keys):\n"
     "  time     host time of the event: seconds since the Unix epoch with microseconds\n"
     "           (the table shows local time of day instead)\n"
     "  sources  what fired: any_motion, no_motion (also slow-motion), high_g,\n"
     "           gyro_any_motion, gyro_high_rate (CSV: separated by spaces; JSON: a list)\n"
     "Sources watch every axis. In fusion modes the chip's ranges are taken as 4 g and\n"
     "2000 dps (not confirmed by the datasheet).\n",
     [](const Options& o) { return runEvents(o.bus, o.events); }},
    {"view", 0, "show the chip live in a web browser: orientation, calibration, signals",
     "Serves a page showing the chip live (a 3D model turning with it, the calibration levels\n"
     "with hints, rolling plots of the signals, the bus health) and the feed behind it, until\n"
     "Ctrl-C or SIGTERM (exit status 0). Once serving it prints one line:\n"
     "  live view at http://ADDR:PORT/ (Ctrl-C to stop)\n"
     "Open that address in a browser. It reads every output at --rate and sends the newest to\n"
     "the browsers at --display-rate. The page only reads: nothing it sends changes the chip.\n",
     "By default only this machine can open the page. From another machine, forward the port\n"
     "over SSH (ssh -L 8080:localhost:8080 pi, then http://localhost:8080/ there), or use\n"
     "--listen 0.0.0.0:8080 to let anyone who can reach this machine see the page and the\n"
     "sensor data (a warning says so). Up to 16 pages at once.\n\n"
     "What the server answers (GET and HEAD only; anything else is 405):\n"
     "  /          the page\n"
     "  /events    Server-Sent Events: one JSON object per display tick with a new sample\n"
     "             (t, timestamp_ns, sequence, missed, quat, euler, accel, linear_accel,\n"
     "             gravity, mag, gyro, temp, calibration, diagnostics, rate_hz)\n"
     "  /info      the version, the bus, the two rates and whether three.js is served\n",
     [](const Options& o) { return runView(o.bus, o.view); }},
    {"calibrate", 0, "show calibration progress until fully calibrated, then optionally save",
     "Shows the four calibration levels (0..3) with a hint for each sensor still short of 3,\n"
     "until all four reach 3.\n",
     nullptr, [](const Options& o) { return runCalibrate(o.bus, o.calibrate); }},
    {"load-cal", 1, "write a calibration file's offsets to the chip",
     "Brings the chip up, writes the 22 offset bytes of FILE to it (as saved by save-cal or\n"
     "calibrate --save), reads them back and prints them in the chip's units. Fails when the\n"
     "file is missing or short, or when the chip reads back other offsets.\n",
     nullptr, [](const Options& o) { return runLoadCal(o.bus, o.files.front()); }},
    {"save-cal", 1, "save the chip's calibration offsets to a file",
     "Brings the chip up and saves its 22 offset bytes to FILE (replaced atomically), then\n"
     "prints them in the chip's units. Warns when the chip is not fully calibrated.\n",
     nullptr, [](const Options& o) { return runSaveCal(o.bus, o.files.front()); }},
    {"doctor", 0, "check the device node, bus and chip for common problems",
     "Runs the checks below, one line each (OK, WARN, FAIL, or SKIP when an earlier check\n"
     "failed), then a one-line verdict. Exit status 0 when every check is OK, 1 otherwise.\n"
     "  device       the device node exists and this user may read and write it\n"
     "  chip         a BNO055 answers (CHIP_ID) and comes up in the mode asked for; a failed\n"
     "               self-test or a system error by name\n"
     "  consistency  one register read 50 times gives the same answer every time\n"
     "  diagnostics  100 full reads, and the driver's failure counters afterwards\n",
     nullptr, [](const Options& o) { return runDoctor(o.bus); }},
};

// Passing nullptr to optionsHelp selects the bus options, while helpText passes a command's name
// to get that command's own. Both forms of the help end with this block or include it, so the
// wording stays the same in each.
std::string busOptionsHelp() {
    return "Bus options (before or after the command):\n" + optionsHelp(nullptr);
}

}  // namespace

// Names must match in full and in case: "load" does not find "load-cal". The result points into
// the table, so the caller must not free it.
const Command* findCommand(std::string_view name) {
    // The loop variable has to be a reference. With a copy, the address returned would be that of
    // a local that is gone after the return. Comparing with a string_view compares the characters,
    // not the pointers.
    for (const Command& c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

// Builds one of two texts: the general help with the command list, or one command's page in the
// order usage, about, own options, more, bus options. It only returns the text; printing it and
// choosing the exit status are left to the caller.
std::string helpText(const Command* c) {
    // This branch returns, so the code after it can use c without another null check.
    if (!c) {
        std::string text =
            "usage: orvanectl [BUS OPTIONS] COMMAND [OPTIONS]\n\n"
            "Drive a BNO055 orientation sensor on I2C or on its serial interface.\n\n"
            "Commands:\n";
        // Names are padded to 10 characters so that the summaries line up: "info" gets six spaces
        // of padding plus the one in the format. The longest name now, "calibrate", has 9
        // characters; one of more than 10 would not be cut but would push its summary out of line.
        for (const Command& command : kCommands)
            text += format("  %-10s %s\n", command.name, command.summary);
        // The exit statuses are listed in the general help and not on each command's page, where
        // the about text mentions them if they matter.
        return text + "\n" + busOptionsHelp() +
               "\nExit status: 0 success, 1 the operation failed, 2 usage error.\n";
    }
    // The name is made a std::string because a literal and a char pointer cannot be added. No
    // newline follows yet, since the FILE arguments belong on the same line.
    std::string text =
        "usage: orvanectl [BUS OPTIONS] " + std::string(c->name) + optionsUsage(c->name);
    // Adds one " FILE" per positional argument, so load-cal's usage line ends in a single FILE and
    // info's gets none.
    for (size_t i = 0; i < c->files; ++i)
        text += " FILE";
    // The first newline ends the usage line and the second leaves a blank line before the
    // description.
    text += "\n\n" + std::string(c->about);
    const std::string own = optionsHelp(c->name);
    // The separating newline is added only along with some text, so a command without options of
    // its own does not get two blank lines in a row.
    if (!own.empty()) text += "\n" + own;
    // more is nullptr for commands such as info and doctor, and appending a null pointer to a
    // string is undefined, hence the test. The std::string around the newline is needed for the
    // "+" to compile.
    if (c->more) text += std::string("\n") + c->more;
    return text + "\n" + busOptionsHelp();
}

}  // namespace orvanectl
