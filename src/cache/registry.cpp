// The registry half of DatabaseBacnet: use-counted device lists and per-device parameter
// lists loaded from the cache.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <string>
#include <string_view>

#include "cache/database.hpp"
#include "cache/rows.hpp"
#include "logging/logging.hpp"

namespace {

constexpr const char* kSelectActive =
    "SELECT id, name, max_apdu, vendor, net, adr, adr_len, mac, mac_len FROM devices WHERE "
    "active = true;";
constexpr const char* kSelectInactive =
    "SELECT id, name, max_apdu, vendor, net, adr, adr_len, mac, mac_len FROM devices WHERE "
    "active = false;";
constexpr const char* kSelectAll =
    "SELECT id, name, max_apdu, vendor, net, adr, adr_len, mac, mac_len FROM devices;";
const std::string kSelectObjects = std::string("SELECT ") + cache_rows::kParameterColumns +
                                   " FROM objects AS o" + cache_rows::kChannelOptionsJoin +
                                   " WHERE o.device = ? ORDER BY o.id;";
const char* const kCountDeviceObjects = "SELECT COUNT(*) FROM objects WHERE device = ?;";

using cache_rows::text;
using cache_rows::u32;

}  // namespace

struct DatabaseBacnet::ListChoice {
    std::vector<Device>& list;
    std::int32_t& users;
    std::string_view label;
    const char* statement;
};

DatabaseBacnet::ListChoice DatabaseBacnet::choose(DeviceFilter filter) {
    switch (filter) {
        case DeviceFilter::Active:
            return {active_devices, active_users, "АКТИВНЫЕ", kSelectActive};
        case DeviceFilter::Inactive:
            return {inactive_devices, inactive_users, "НЕ АКТИВНЫЕ", kSelectInactive};
        default:
            return {all_devices, all_users, "ВСЕ", kSelectAll};
    }
}

int DatabaseBacnet::loadDevices(DeviceFilter filter) {
    auto log = logging::get("cache");
    const std::lock_guard guard(devices_lock);
    ListChoice choice = choose(filter);
    std::int32_t& count = use_counts[static_cast<std::int32_t>(filter)];
    // Users walk the list without a lock, so a list in use is shared as it is, even empty:
    // appending to it would move the elements under their feet.
    if (choice.users > 0 || !choice.list.empty()) {
        ++count;
        ++choice.users;
        log->info("Устройства уже загружены [{0}]", count);
        return 0;
    }
    // A failed load still takes its use: the caller walks what is there (the devices read
    // before the failure, or none) and releases it like any other, so the count stays paired
    // and the release of the last user frees the list for a fresh read.
    ++count;
    ++choice.users;
    try {
        SQLite::Statement select(*connection_or_throw(), choice.statement);
        while (select.executeStep()) {
            Device device;
            device.id = u32(select.getColumn(0));
            device.name = text(select.getColumn(1));
            device.max_apdu = u32(select.getColumn(2));
            device.vendor = static_cast<std::uint16_t>(select.getColumn(3).getInt64());
            device.net = static_cast<std::uint16_t>(select.getColumn(4).getInt64());
            choice.list.push_back(std::move(device));
        }
    } catch (const SQLite::Exception& e) {
        log->error("loadDevices error : {0}", e.what());
        return -1;
    }
    log->info("{0} устройства загружены [{1}] в количестве {2}", choice.label, count,
              choice.list.size());
    return 0;
}

int DatabaseBacnet::loadObjects(Device& device) {
    auto log = logging::get("cache");
    const std::lock_guard guard(objects_lock);
    // Every call is a user until its releaseObjects, failed loads included: the callers
    // release after a failure as well. Parameters that have a user are shared as they are,
    // even none at all: the other user walks them without a lock.
    const bool in_use = device.parameter_users > 0 || !device.parameters.empty();
    ++device.parameter_users;
    if (in_use) {
        log->info("Объекты устройства {0} уже загружены", device.id);
        return 0;
    }
    try {
        SQLite::Database& db = *connection_or_throw();
        cache_rows::ParameterReader reader(db);
        // Sized once: grown by doubling, the list of a large device would hold up to twice
        // its size, and the allocator keeps what the copies left behind.
        SQLite::Statement count(db, kCountDeviceObjects);
        count.bind(1, static_cast<std::int64_t>(device.id));
        if (count.executeStep())
            device.parameters.reserve(static_cast<std::size_t>(count.getColumn(0).getInt64()));
        SQLite::Statement select(db, kSelectObjects);
        select.bind(1, static_cast<std::int64_t>(device.id));
        while (select.executeStep()) {
            device.parameters.push_back(reader.read(select));
        }
    } catch (const SQLite::Exception& e) {
        log->error("loadObjects error: {0}", e.what());
        return -1;
    }
    log->info("Oбъекты утсройства {0} загружены в количестве {1}", device.id,
              device.parameters.size());
    return 0;
}

bool DatabaseBacnet::listed(std::uint32_t device_id) {
    // The lists are searched under their own lock: another thread may be loading one of
    // them, and objects_lock is not held here, so the two locks are never held together.
    const std::lock_guard guard(devices_lock);
    for (const std::vector<Device>* list : {&active_devices, &inactive_devices, &all_devices}) {
        for (const Device& d : *list) {
            if (d.id == device_id) {
                return true;
            }
        }
    }
    return false;
}

int DatabaseBacnet::releaseObjects(Device& device) {
    auto log = logging::get("cache");
    const bool found = listed(device.id);
    const std::lock_guard guard(objects_lock);
    if (!found) {
        log->info("Oбъекты устройства {0} используются, удаление невозможно", device.id);
        return 0;
    }
    // Another thread that loaded the same record may still be walking its parameters.
    if (--device.parameter_users > 0) {
        log->info("Oбъекты устройства {0} используются, удаление невозможно", device.id);
        return 0;
    }
    device.parameter_users = 0;
    // Give the memory back: clear() would keep every device's buffer until the end of the
    // pass (about 6 MB over 20,000 parameters).
    std::vector<Parameter>().swap(device.parameters);
    log->info("Oбъекты устройства {0} удалены", device.id);
    return 0;
}

int DatabaseBacnet::releaseDevices(DeviceFilter filter) {
    auto log = logging::get("cache");
    const std::lock_guard guard(devices_lock);
    ListChoice choice = choose(filter);
    std::int32_t& count = use_counts[static_cast<std::int32_t>(filter)];
    if (count <= 0) {
        // No use of this filter to give back: taking one anyway would free the list under
        // another user, or drive the count below zero so that the list is never freed (and
        // never read again) afterwards.
        log->warn("{0} устройства не загружены, освобождать нечего [{1}]", choice.label, count);
        return 0;
    }
    --count;
    --choice.users;
    if (choice.users > 0) {
        log->info("{0} устройства используются, удаление невозможно [{1}]", choice.label, count);
        return 0;
    }
    std::vector<Device>().swap(choice.list);
    log->info("{0} устройства удалены [{1}]", choice.label, count);
    return 0;
}
