// orvanectl: bring up, inspect, stream, calibrate and troubleshoot a BNO055 from the shell.
//
// stdout carries only the command's output (stable "key: value" lines, CSV or JSON lines), so
// it can be piped into other programs; the driver's messages and the tool's own errors go to
// stderr. Exit status: 0 success, 1 the operation failed, 2 usage error.
#include "tools/orvanectl/commands.hpp"
#include "tools/orvanectl/options.hpp"
#include "tools/orvanectl/terminal.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace orvanectl;
    // A closed pipe, and a file that reached the size limit (ulimit -f), show up as failed
    // writes, which the commands handle, instead of killing the program in the middle of a
    // stream or a recording.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    int status = kExitOk;
    try {
        const Options o = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        const Command* command = findCommand(o.command);
        if (o.help) {
            std::fputs(helpText(command).c_str(), stdout);
            return kExitOk;
        }
        status = command->run(o);
    } catch (const UsageError& e) {
        say(e.what());
        say("run 'orvanectl --help' for usage");
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        say(e.what());
        return kExitFailed;
    }
    if (std::fflush(stdout) != 0 && errno != EPIPE) {
        say("writing the output failed: " + errnoText(errno));
        return kExitFailed;
    }
    return status;
}
