// The scan behind a configuration file: per device only what its channels need (names,
// the present-value's tag, units, whether a priority array exists, services, vendor and
// model), read in ReadPropertyMultiple batches where the device takes them and one
// property at a time otherwise, several devices at once; and the filters that narrow it down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bacstack/tag.hpp"
#include "bacstack/value.hpp"
#include "collector/scan.hpp"
#include "collector/site_config.hpp"

namespace collector {

// Which devices and objects go into the file. Empty parts let everything through.
struct ScanFilter {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // device instances, inclusive
    std::set<std::uint32_t> types;                                // object types
    std::string name_pattern;  // shell pattern (fnmatch) over the object-name as the device gave it

    bool device_wanted(std::uint32_t instance) const;
    bool type_wanted(std::uint32_t type) const;
    bool name_wanted(const std::string& name) const;
};

// "100-200,305" into ranges; "analog-input,binary-value,130" into types. False (and the
// output untouched) when a part is not one.
bool parseRanges(std::string_view text, std::vector<std::pair<std::uint32_t, std::uint32_t>>& out);
bool parseTypes(std::string_view text, std::set<std::uint32_t>& out);

// How many devices a site scan has a transaction out to at once; each has one at a time.
inline constexpr std::size_t kParallelDevices = 8;

class SiteScanner {
  public:
    // Uses the collector's stack and transaction table; `timeout` is the binding wait.
    SiteScanner(Collector& collector, std::int64_t timeout);

    // What became of one device: none when it gave not even its object list, or stopped
    // answering half way.
    using Scanned = std::function<void(std::uint32_t device, const std::optional<ScannedDevice>&)>;

    // The devices side by side, up to kParallelDevices at once, on the collector's table; a
    // device that does not answer holds up only itself. The outcomes come in the order of
    // `devices`, and `scanned` (when given) hears of each in that order as soon as it and
    // every one before it are through.
    std::vector<std::optional<ScannedDevice>> scan(std::span<const std::uint32_t> devices,
                                                   const ScanFilter& filter,
                                                   const Scanned& scanned = {});

    // One property to read, with a guess of its value's size in the acknowledgement.
    struct Read {
        bacstack::ObjectId object;
        std::uint32_t property = 0;
        std::uint32_t array_index = bacstack::kArrayAll;
        std::size_t expected_size = 8;
    };
    // What came back for one Read: no `answered` for an error or no answer at all.
    struct Result {
        bool answered = false;
        std::vector<bacstack::Value> values;
    };

  private:
    Collector& collector_;
    std::int64_t timeout_;
};

}  // namespace collector
