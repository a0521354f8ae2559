// The one table of commands: dispatch, the help and the usage checks all come from it.
#pragma once

#include "tools/orvanectl/options.hpp"

#include <string>
#include <string_view>

namespace orvanectl {

struct Command {
    const char* name;
    size_t files;         // positional FILE arguments it takes
    const char* summary;  // one line in the general help
    const char* about;    // its help before the list of its own options
    const char* more;     // its help after that list, or nullptr
    // Runs the command with its settings and returns the exit status; Failure and UsageError
    // end it too.
    int (*run)(const Options& o);
};

// nullptr for a name that is no command.
const Command* findCommand(std::string_view name);

// The help for `command`, or the general help when it is nullptr.
std::string helpText(const Command* command);

// The commands, by the file that holds each family. Each takes the bus options and its own
// settings; `path` is its FILE.
// info.cpp
int runInfo(const BusSettings& o);
int runRead(const BusSettings& o);
// stream.cpp
int runStream(const BusSettings& o, const StreamSettings& s);
int runRecord(const BusSettings& o, const RecordSettings& s, const std::string& path);
// events.cpp
int runEvents(const BusSettings& o, const EventsSettings& s);
// view.cpp
int runView(const BusSettings& o, const ViewSettings& s);
// calibration.cpp
int runCalibrate(const BusSettings& o, const CalibrateSettings& s);
int runLoadCal(const BusSettings& o, const std::string& path);
int runSaveCal(const BusSettings& o, const std::string& path);
// doctor.cpp
int runDoctor(const BusSettings& o);

}  // namespace orvanectl
