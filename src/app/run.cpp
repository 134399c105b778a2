#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/command_line.hpp"
#include "app/gateway.hpp"
#include "app/self_restart.hpp"
#include "cache/database.hpp"
#include "collector/collector.hpp"
#include "config/inotifier.hpp"
#include "config/paths.hpp"
#include "config/read_config.hpp"
#include "config/settings.hpp"
#include "logging/logging.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

// Reads the configuration and builds the cache from it: true while the configuration is not
// usable yet. A cache whose build lost rows (a full disk, a write error) is not usable
// either: it would leave a gateway that polls none or part of the site for good. It is
// removed, so that the next attempt builds it afresh even when "db_update" is false.
bool configuration_unusable(CommandLine& line, std::string& db_path) {
    if (read_config(settings, line.config_path, db_path, line.log_path, database)) return true;
    if (!database.build_failed()) return false;
    const auto log = logging::get("config");
    log->error("Не удалось создать базу данных");
    if (database.remove_database(db_path) != 0) log->error("Не удалось удалить базу данных");
    settings.reset();
    return true;
}

// The gateway never returns from here except when its log file cannot be opened.
int run_gateway(CommandLine& line, char** argv) {
    std::string db_path(paths::kDatabase);
    // The file is read again, unwatched, until it is usable; sleep_for resumes after signals.
    while (configuration_unusable(line, db_path)) {
        std::this_thread::sleep_for(5s);
    }

    if (const auto error = logging::setup_gateway(line.log_path)) {
        std::fprintf(stderr, "quillon: %s\n", error->c_str());
        return 1;
    }
    // The watcher starts before the wait for "enabled", so that an edit of a disabled
    // configuration restarts the program too. It lives as long as the process.
    static config::Inotifier watcher(line.config_path.c_str(), config::kConfigEvents);
    std::thread([argv] { watch_and_restart(watcher, argv); }).detach();

    while (!settings.enabled) {
        std::this_thread::sleep_for(5s);
    }
    const int status = start_gateway(db_path);
    // Only a start-up that could not go on gets here, with the watcher thread still running:
    // leave without running static destructors under its feet.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace

int run(int argc, char** argv) {
    CommandLine line = parse_command_line(argc, argv);
    switch (line.mode) {
        case CommandLine::Mode::MissingValue:
            return 1;
        case CommandLine::Mode::Collector: {
            std::string debug_log_path(paths::kDebugLog);
            return collector::runCollector(argc, argv, debug_log_path, line.log_path);
        }
        case CommandLine::Mode::Gateway:
            break;
    }
    return run_gateway(line, argv);
}

}  // namespace app
