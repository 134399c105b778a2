// The data-collector mode: discovers BACnet devices, scans their objects and
// properties and writes a report; entered when the first command-line key is not
// one of the gateway's keys.
#pragma once

#include <string>

namespace collector {

// Exit statuses of the collector: a run that went through, a configuration scan that could
// not write its file or found nothing, a command line it does not understand.
inline constexpr int kCollectorDone = 0;
inline constexpr int kCollectorFailed = 1;
inline constexpr int kCollectorUsage = 2;

// Runs the scenario chosen by the command line and gives the process's exit status. The two
// paths are replaced by the collector's own log paths.
int runCollector(int argc, char** argv, std::string& debug_log_path, std::string& log_path);

}  // namespace collector
