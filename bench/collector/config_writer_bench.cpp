// Time and memory of the configuration writer for a large site: 40,000 objects as 200
// devices x 200 (the devices of each model alike, so classes are shared) and as 1 device x
// 40,000. Each case runs in a child process of its own so that its peak resident size is its
// own: the figure printed covers the scan results held in memory and the file text built
// from them.
//   bench_collector_config_writer [objects]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collector/site_config.hpp"

namespace {

using collector::ScannedDevice;
using collector::ScannedObject;

std::vector<ScannedDevice> site(std::size_t devices, std::size_t per_device) {
    std::vector<ScannedDevice> out(devices);
    for (std::size_t d = 0; d < devices; ++d) {
        ScannedDevice& dev = out[d];
        dev.instance = static_cast<std::uint32_t>(1000 + d);
        dev.name = "AHU " + std::to_string(d);
        dev.vendor_id = 999;
        dev.model = "model-" + std::to_string(d % 4);
        dev.subscribe_cov = true;
        dev.objects.reserve(per_device);
        for (std::size_t i = 0; i < per_device; ++i) {
            ScannedObject o;
            o.object_type = static_cast<std::uint32_t>(i % 3 == 0 ? 0 : i % 3 == 1 ? 2 : 5);
            o.instance = static_cast<std::uint32_t>(i);
            o.name = "Room " + std::to_string(i / 3) + " point/" + std::to_string(i % 3);
            o.value_tag = o.object_type == 5 ? 9 : 4;
            o.has_priority_array = o.object_type != 0;
            if (o.object_type != 5) o.units = 62;
            dev.objects.push_back(std::move(o));
        }
    }
    return out;
}

long peak_rss_kib() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

void run_case(std::size_t devices, std::size_t per_device) {
    const long before = peak_rss_kib();
    std::vector<ScannedDevice> scanned = site(devices, per_device);
    const long with_input = peak_rss_kib();
    const auto t0 = std::chrono::steady_clock::now();
    collector::SiteSettings settings;
    const std::string text = collector::writeSiteConfig(std::move(scanned), settings);
    const auto t1 = std::chrono::steady_clock::now();
    const long after = peak_rss_kib();
    std::printf(
        "%4zu devices x %5zu objects: %7.1f ms, file %6.2f MB, peak RSS %6.1f MB "
        "(%5.1f MB at start, %5.1f MB with the scan results)\n",
        devices, per_device, std::chrono::duration<double, std::milli>(t1 - t0).count(),
        static_cast<double>(text.size()) / 1e6, static_cast<double>(after) / 1024.0,
        static_cast<double>(before) / 1024.0, static_cast<double>(with_input) / 1024.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t objects = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40000;
    const std::vector<std::pair<std::size_t, std::size_t>> cases{{objects / 200, 200},
                                                                 {1, objects}};
    for (const auto& [devices, per_device] : cases) {
        const pid_t child = fork();
        if (child == 0) {
            run_case(devices, per_device);
            std::_Exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    return 0;
}
