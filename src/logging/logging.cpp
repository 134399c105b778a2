#include "logging/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "logging/append_file_sink.hpp"

namespace logging {
namespace {

using SinkList = std::vector<spdlog::sink_ptr>;

std::shared_ptr<spdlog::logger> make_registered(const std::string& name, SinkList sinks) {
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    // A set-up that runs again (tests, or a second collector run) must not fail on the
    // names it registered the first time.
    spdlog::drop(name);
    spdlog::register_logger(logger);
    return logger;
}

void flush_all() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
}

void finish_setup() {
    spdlog::set_level(spdlog::level::debug);
    spdlog::flush_every(std::chrono::seconds(1));
    // A process that calls exit() with a logger still held (the collector when its data
    // link fails) would otherwise lose what the flusher had not written yet. Registered
    // after the registry exists, so it runs before the registry is destroyed.
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(flush_all); });
}

}  // namespace

std::optional<std::string> setup_gateway(const std::string& log_path) {
    return setup_gateway(log_path, detect_console());
}

std::optional<std::string> setup_gateway(const std::string& log_path, const Console& output) {
    std::string error;
    auto file = AppendFileSink::open(log_path, error);
    if (!file) {
        return error;
    }
    try {
        auto console = std::make_shared<ConsoleSink>(output);
        // Each published value makes several info lines: tens of thousands a second that
        // journald would mostly drop by its rate limit, after spending its time on them.
        if (output.journal) console->set_level(spdlog::level::warn);
        const SinkList sinks{file, console};
        make_registered("main", sinks);
        make_registered("bacnet", sinks);
        make_registered("cache", sinks);
        // Replaces the console-only "config" of the configuration reader.
        make_registered("config", sinks);
        make_registered("mqtt", sinks);
        finish_setup();
    } catch (const spdlog::spdlog_ex& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<std::string> setup_collector(const std::string& debug_path,
                                           const std::string& log_path) {
    return setup_collector(debug_path, log_path, detect_console());
}

std::optional<std::string> setup_collector(const std::string& debug_path,
                                           const std::string& log_path, const Console& output) {
    std::string error;
    auto debug_file = AppendFileSink::open(debug_path, error);
    if (!debug_file) {
        return error;
    }
    // The gateway's log: the collector adds its lines but leaves the rotation to the
    // gateway and logrotate, which run as the service's user. A rotation by an operator's
    // root collector would leave a fresh log that the gateway cannot open at its next start.
    RotationPolicy shared;
    shared.rotate = false;
    auto log_file = AppendFileSink::open(log_path, error, std::move(shared));
    if (!log_file) {
        return error;
    }
    try {
        auto console = std::make_shared<ConsoleSink>(output);
        auto console_logger = make_registered("console", {log_file, console});
        console_logger->set_pattern(std::string(kCollectorPattern));
        make_registered("all", {debug_file, log_file, console});
        auto file_logger = make_registered("file", {debug_file});
        file_logger->set_pattern(std::string(kBarePattern));
        make_registered("error", {debug_file});
        finish_setup();
    } catch (const spdlog::spdlog_ex& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::shared_ptr<spdlog::logger> register_console(const std::string& name) {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    return make_registered(name, {console});
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    if (auto logger = spdlog::get(name)) {
        return logger;
    }
    static std::mutex lock;
    static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> stand_ins;
    const std::lock_guard guard(lock);
    auto& logger = stand_ins[name];
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(
            name, std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
        logger->set_level(spdlog::level::debug);
    }
    return logger;
}

void finish_compressions() {
    flush_all();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) {
        for (const spdlog::sink_ptr& sink : logger->sinks()) {
            if (const auto file = std::dynamic_pointer_cast<AppendFileSink>(sink))
                file->finish_compression();
        }
    });
}

}  // namespace logging
