// The collector's "-config FILE" scenario: discover (or take "-id"), scan what the filters
// let through, and write the gateway configuration file in one piece.
#pragma once

#include <string>

#include "collector/options.hpp"
#include "collector/scan.hpp"

namespace collector {

// The exit status: kCollectorDone, kCollectorFailed (the file cannot be written, no device
// answered) or kCollectorUsage (a filter that cannot be read). Says why on standard error.
int writeConfigFromScan(Collector& collector, const CollectorOptions& options,
                        const std::string& iface);

}  // namespace collector
