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
    // Runs the command and returns the exit status; Failure and UsageError end it too.
    int (*run)(const Options& o);
};

// nullptr for a name that is no command.
const Command* findCommand(std::string_view name);

// The help for `command`, or the general help when it is nullptr.
std::string helpText(const Command* command);

// The commands, by the file that holds each family.
// info.cpp
int runInfo(const Options& o);
int runRead(const Options& o);
// stream.cpp
int runStream(const Options& o);
int runRecord(const Options& o);
// events.cpp
int runEvents(const Options& o);
// view.cpp
int runView(const Options& o);
// calibration.cpp
int runCalibrate(const Options& o);
int runLoadCal(const Options& o);
int runSaveCal(const Options& o);
// doctor.cpp
int runDoctor(const Options& o);

}  // namespace orvanectl
