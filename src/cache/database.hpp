// DatabaseBacnet: the SQLite cache of configured devices and parameters, and the
// use-counted in-memory lists (the registry) that the engine threads walk.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cache/records.hpp"

namespace SQLite {
class Database;
}

class DatabaseBacnet {
  public:
    DatabaseBacnet();
    ~DatabaseBacnet();
    DatabaseBacnet(const DatabaseBacnet&) = delete;
    DatabaseBacnet& operator=(const DatabaseBacnet&) = delete;

    // Cache. Failures are logged on "cache" and reported by the result, never thrown.

    // How long a statement waits for another program's lock on the file (an operator's
    // sqlite3 in a transaction) before it fails: long enough to ride out a short lock, short
    // enough that a poll pass is not held up for long by one that never ends.
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};

    // Opens (creating when missing, mode 0640 less the umask) the cache file and its tables:
    // 0 on success, 1 on failure. A symbolic link, a hard link or anything but a regular
    // file at `path` is refused; a file created by root in a directory of another user is
    // given to that user (logging/owned_file.hpp). Starts a new build: build_failed() is
    // false afterwards.
    int create_database(const std::string& path);
    // Whether a write of the build since create_database failed: an insert, or the Batch's
    // BEGIN or COMMIT (a full disk shows at the commit). Such a cache lacks rows of the
    // configuration and must not be served.
    bool build_failed() const { return build_failed_; }
    // Closes the connection and removes the cache file at `path` with its rollback journal:
    // 0, or 1 when a file could not be removed (logged).
    int remove_database(const std::string& path);
    // Replaces kBusyTimeout for the open connection and the ones opened later.
    void set_busy_timeout(std::chrono::milliseconds timeout);
    // insert(device): a device id already present leaves its row untouched.
    void insert(std::uint32_t id, bool active, const std::string& name);
    // insert(parameter): an existing (device, instance, object_type, name) changes nothing.
    void insert(std::int32_t device_id, const Parameter& parameter);
    // update(devices): what an I-Am tells about a device; an unknown id changes nothing.
    void update(std::uint32_t id, bool active, std::uint32_t max_apdu, std::uint16_t vendor,
                const DeviceAddress& address);
    // Number of parameters of the device in the cache, or -1 on failure.
    int countObjects(const Device& device);

    // Holds the inserts of one cache rebuild in a single transaction. Committed when the
    // guard ends, whatever happened meanwhile, so the rows written before a failure stay
    // exactly as they would in autocommit mode; only the per-insert disk syncs are saved.
    // After the first failed insert of the batch the others are skipped: the build has
    // failed (build_failed()) and its cache is to be thrown away.
    class Batch {
      public:
        explicit Batch(DatabaseBacnet& owner);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        DatabaseBacnet& owner_;
        // Not owned; null when BEGIN failed. create_database must not run while a Batch lives.
        SQLite::Database* connection_ = nullptr;
    };

    // Registry.
    //
    // Every loadDevices takes one use of its list and every loadObjects one use of the
    // device's parameters, failed loads included, so each is matched by exactly one release
    // whatever the load returned. A list that has users is never read again nor freed; the
    // release of its last user frees it, and the next load reads it afresh from the cache.
    // A release that finds no use to give back changes nothing.

    // 0, or -1 after a database failure (the devices read so far stay in the list).
    int loadDevices(DeviceFilter filter);
    // 0, or -1 after a database failure (the parameters read so far stay).
    int loadObjects(Device& device);
    int releaseObjects(Device& device);
    int releaseDevices(DeviceFilter filter);

    // Paged reads. They take no use and keep nothing: what they append belongs to the caller,
    // so a walk in pages holds one page of a device however many parameters it has. The
    // rows appended before a failure stay, each of them whole.

    // Up to `limit` parameters of device `device_id` whose row id is greater than `after_id`, in
    // row-id order (the order loadObjects gives), each complete like loadObjects fills it (its
    // converted topics included), appended to `out`. 0, or -1 after a database failure.
    int readParameters(std::uint32_t device_id, std::int32_t after_id, std::size_t limit,
                       std::vector<Parameter>& out);
    // Every parameter of an active device whose command topic is `topic`, with its device id, in
    // the order loadDevices(Active)+loadObjects would meet them. 0, or -1 after a database
    // failure.
    int readCommandTargets(const std::string& topic,
                           std::vector<std::pair<std::uint32_t, Parameter>>& out);

    // Lists read in place by their users between loadDevices and releaseDevices.
    std::vector<Device> all_devices;
    std::vector<Device> active_devices;
    std::vector<Device> inactive_devices;

  private:
    struct ListChoice;
    ListChoice choose(DeviceFilter filter);
    bool listed(std::uint32_t device_id);
    // The open connection; a missing one is reported like any other database failure.
    SQLite::Database* connection_or_throw();

    std::mutex devices_lock;  // the three device lists, their users and use_counts
    std::mutex objects_lock;  // the parameters of the devices
    std::unique_ptr<SQLite::Database> connection;
    std::chrono::milliseconds busy_timeout = kBusyTimeout;
    // Written by the builder's thread only (configuration time); atomic for the readers.
    std::atomic<bool> build_failed_ = false;
    // A Batch lives: once its build has failed, the rest of its inserts are skipped without
    // a message each (a full disk would otherwise log one per channel of the site).
    bool in_batch_ = false;
    // Uses per filter value as passed (what the messages count); a list is freed only when
    // the users of every filter value that selects it are gone.
    std::map<std::int32_t, std::int32_t> use_counts;
    // Users of each list, whichever filter values they loaded it with.
    std::int32_t active_users = 0;
    std::int32_t inactive_users = 0;
    std::int32_t all_users = 0;
};

// The process-wide cache and registry.
extern DatabaseBacnet database;
