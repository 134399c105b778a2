/*
 * Runs the configuration scenario end to end. It parses the filters and opens the output before
 * any network traffic. It then picks devices from -id or from discovery narrowed by the range
 * filter, scans them with SiteScanner, and commits the generated text through PendingFile. Each
 * failure is logged on "console", printed on standard error and returned as an exit status,
 * leaving any existing file as it was. PendingFile writes to the path plus ".tmp", renames it over
 * the path on success, and removes the temporary file if commit never closed it.
 */
#include "collector/site_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>

#include "collector/collector.hpp"
#include "collector/site_config.hpp"
#include "collector/site_scan.hpp"
#include "logging/logging.hpp"
#include "support/unique_fd.hpp"

namespace collector {

namespace {

// The file is written beside its final name and renamed over it when complete, so a gateway
// watching it never restarts on half a file and a failed scan leaves the old one alone.
class PendingFile {
  public:
    // temp_ is built from path_, which is declared first and so is already initialised. O_TRUNC
    // overwrites a temporary file left over from an earlier run. A failed open is kept as error_
    // rather than thrown.
    explicit PendingFile(std::string path) : path_(std::move(path)), temp_(path_ + ".tmp") {
        fd_ = support::UniqueFd(
            ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_) error_ = std::strerror(errno);
    }
    // An open descriptor means commit never got as far as closing: it was not called, or the write
    // or fsync failed. The partial temporary file is therefore removed.
    ~PendingFile() {
        if (fd_) {
            fd_.reset();
            (void)::unlink(temp_.c_str());
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // A short write continues with the rest of the text, and an interrupted one is retried.
    bool commit(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_.get(), text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail();
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        // The data is flushed to disk before the rename, so the name never points at a file whose
        // content is not yet stored.
        if (::fsync(fd_.get()) != 0) return fail();
        // release() hands over the descriptor so UniqueFd does not close it a second time. From
        // here on the destructor no longer removes the temporary file, so these failures remove it
        // themselves.
        if (::close(fd_.release()) != 0) return fail_and_remove();
        if (::rename(temp_.c_str(), path_.c_str()) != 0) return fail_and_remove();
        return true;
    }

  private:
    bool fail() {
        error_ = std::strerror(errno);
        return false;
    }
    bool fail_and_remove() {
        error_ = std::strerror(errno);
        (void)::unlink(temp_.c_str());
        return false;
    }

    std::string path_;
    std::string temp_;
    support::UniqueFd fd_;
    std::string error_;
};

// Prints the option and the value it refused, and gives the usage status.
int refuse(std::string_view key, std::string_view value) {
    std::cerr << "Недопустимое значение : " << key << " : " << value << std::endl;
    return kCollectorUsage;
}

}  // namespace

int writeConfigFromScan(Collector& collector, const CollectorOptions& options,
                        const std::string& iface) {
    const auto console = logging::get("console");
    ScanFilter filter;
    // Filters are parsed first; an empty option means no filter of that kind.
    if (!options.ranges.empty() && !parseRanges(options.ranges, filter.ranges))
        return refuse("-range", options.ranges);
    if (!options.types.empty() && !parseTypes(options.types, filter.types))
        return refuse("-types", options.types);
    filter.name_pattern = options.name_pattern;

    // Refused before the scan rather than after minutes of it.
    PendingFile file(options.config_path);
    if (!file.ok()) {
        const std::string why = fmt::format("Не удалось записать файл конфигурации {0}: {1}",
                                            options.config_path, file.error());
        console->error(why);
        std::cerr << why << std::endl;
        return kCollectorFailed;
    }

    std::vector<std::uint32_t> wanted;
    // With -id no discovery is done and the range filter is not applied. The id is masked with
    // kMaxInstance before it is asked for.
    if (options.has_id) {
        wanted.push_back(static_cast<std::uint32_t>(options.id) & bacstack::kMaxInstance);
    } else {
        // One range is asked for as such; several take a global Who-Is and the filter.
        if (filter.ranges.size() == 1) {
            collector.discover(options.timeout, static_cast<std::int32_t>(filter.ranges[0].first),
                               static_cast<std::int32_t>(filter.ranges[0].second));
        } else {
            collector.discover(options.timeout);
        }
        // discovered() is a map keyed by instance, so `wanted` comes out in ascending order.
        for (const auto& entry : collector.discovered()) {
            if (filter.device_wanted(entry.first)) wanted.push_back(entry.first);
        }
    }

    SiteScanner scanner(collector, options.timeout);
    std::vector<ScannedDevice> devices;
    // Counts channels the way writeSiteConfig decides them: a present-value tag that has a name.
    const auto report = [&](std::uint32_t device, const std::optional<ScannedDevice>& scanned) {
        if (!scanned) {
            console->error("[УСТРОЙСТВО:{0}] не ответило, в файл не вошло", device);
            return;
        }
        std::size_t points = 0;
        for (const ScannedObject& o : scanned->objects)
            points += o.value_tag && !tagName(*o.value_tag).empty() ? 1 : 0;
        console->debug("[УСТРОЙСТВО:{0}] {1}: объектов {2}, каналов {3}", device, scanned->name,
                       scanned->objects.size(), points);
    };
    // scan gives one entry per wanted device, in the same order; devices that gave nothing are
    // dropped here.
    for (std::optional<ScannedDevice>& scanned : scanner.scan(wanted, filter, report)) {
        if (scanned) devices.push_back(std::move(*scanned));
    }
    // Returning here lets PendingFile's destructor remove the temporary file, so the old
    // configuration stays.
    if (devices.empty()) {
        const std::string why =
            fmt::format("Ни одно устройство не ответило: файл {0} не записан", options.config_path);
        console->error(why);
        std::cerr << why << std::endl;
        return kCollectorFailed;
    }

    SiteSettings settings;
    settings.iface = iface;
    // The count is taken before the devices are moved into writeSiteConfig.
    const std::size_t count = devices.size();
    if (!file.commit(writeSiteConfig(std::move(devices), settings))) {
        const std::string why = fmt::format("Не удалось записать файл конфигурации {0}: {1}",
                                            options.config_path, file.error());
        console->error(why);
        std::cerr << why << std::endl;
        return kCollectorFailed;
    }
    console->debug("Файл конфигурации {0} записан: устройств {1}", options.config_path, count);
    return kCollectorDone;
}

}  // namespace collector
