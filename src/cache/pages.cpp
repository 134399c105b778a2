// The paged reads of DatabaseBacnet: a bounded slice of a device's parameters, and the
// parameters a command topic addresses. Neither touches the registry's lists: what they
// read belongs to the caller, so memory follows the page, not the device.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cache/database.hpp"
#include "cache/rows.hpp"
#include "logging/logging.hpp"

namespace {

// Row-id order within the device, as loadObjects reads them; the objects_device index
// makes each page a range scan however many pages came before.
const std::string kSelectPage = std::string("SELECT ") + cache_rows::kParameterColumns +
                                " FROM objects AS o" + cache_rows::kChannelOptionsJoin +
                                " WHERE o.device = ? AND o.id > ? "
                                "ORDER BY o.id LIMIT ?;";

// Devices in id order, the order of loadDevices (a scan of the table, whose row id is the
// device id), then row-id order within each device as loadObjects reads them. The
// condition on `active` is loadDevices(Active)'s own.
const std::string kSelectTargets = std::string("SELECT d.id, ") + cache_rows::kParameterColumns +
                                   " FROM objects AS o JOIN devices AS d ON d.id = o.device" +
                                   cache_rows::kChannelOptionsJoin +
                                   " WHERE d.active = true AND o.topic_in = ? "
                                   "ORDER BY d.id, o.id;";

}  // namespace

int DatabaseBacnet::readParameters(std::uint32_t device_id, std::int32_t after_id,
                                   std::size_t limit, std::vector<Parameter>& out) {
    if (limit == 0) return 0;
    try {
        SQLite::Database& db = *connection_or_throw();
        cache_rows::ParameterReader reader(db);
        SQLite::Statement select(db, kSelectPage);
        select.bind(1, static_cast<std::int64_t>(device_id));
        select.bind(2, after_id);
        select.bind(
            3, static_cast<std::int64_t>(std::min<std::size_t>(
                   limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()))));
        while (select.executeStep()) {
            out.push_back(reader.read(select));
        }
    } catch (const SQLite::Exception& e) {
        logging::get("cache")->error("readParameters error: {0}", e.what());
        return -1;
    }
    return 0;
}

int DatabaseBacnet::readCommandTargets(const std::string& topic,
                                       std::vector<std::pair<std::uint32_t, Parameter>>& out) {
    try {
        SQLite::Database& db = *connection_or_throw();
        cache_rows::ParameterReader reader(db);
        SQLite::Statement select(db, kSelectTargets);
        select.bind(1, topic);
        while (select.executeStep()) {
            const auto device_id = cache_rows::u32(select.getColumn(0));
            out.emplace_back(device_id, reader.read(select, 1));
        }
    } catch (const SQLite::Exception& e) {
        logging::get("cache")->error("readCommandTargets error: {0}", e.what());
        return -1;
    }
    return 0;
}
