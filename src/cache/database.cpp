#include "cache/database.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "logging/logging.hpp"
#include "logging/owned_file.hpp"

DatabaseBacnet database;

namespace {

constexpr const char* kCreateDevices =
    "CREATE TABLE IF NOT EXISTS devices ( id INTEGER PRIMARY KEY, active BOOLEAN, name TEXT, "
    "max_apdu INTEGER, vendor INTEGER, net INTEGER, adr BLOB, adr_len INTEGER, mac BLOB, "
    "mac_len INTEGER );";
constexpr const char* kCreateObjects =
    "CREATE TABLE IF NOT EXISTS objects ( id INTEGER PRIMARY KEY AUTOINCREMENT, device INTEGER, "
    "name TEXT, instance INTEGER, object_name TEXT, object_type INTEGER, tag TEXT, "
    "read_only INTEGER, property INTEGER, topic_out TEXT, topic_in TEXT, topic_error TEXT, "
    "FOREIGN KEY(device) REFERENCES devices(id) );";
constexpr const char* kCreateTopicsOut =
    "CREATE TABLE IF NOT EXISTS topics_out ( object_id INTEGER, topic TEXT, converter_read TEXT, "
    "FOREIGN KEY(object_id) REFERENCES objects(id) );";
// Options a channel may add to the plain poll and write. A row only for a channel that has
// one: a file of an earlier version, and a site that uses none, read exactly as before.
constexpr const char* kCreateChannelOptions =
    "CREATE TABLE IF NOT EXISTS channel_options ( object_id INTEGER PRIMARY KEY, cov INTEGER, "
    "priority INTEGER, FOREIGN KEY(object_id) REFERENCES objects(id) );";
// Without these the identity count before every insert and the converted-topic look-up of
// every loaded parameter scan whole tables, which makes large rebuilds and polls quadratic.
constexpr const char* kIndexIdentity =
    "CREATE INDEX IF NOT EXISTS objects_identity ON objects (device, instance, object_type, name);";
constexpr const char* kIndexTopicsOut =
    "CREATE INDEX IF NOT EXISTS topics_out_object ON topics_out (object_id);";
// A page of a device's parameters (device, row id past the last one) is a range of this
// index, and so is loadObjects' walk in row-id order, without a sort of the whole device.
constexpr const char* kIndexDevice =
    "CREATE INDEX IF NOT EXISTS objects_device ON objects (device);";
// The look-up of the parameters a command addresses, instead of a scan of every parameter.
constexpr const char* kIndexTopicIn =
    "CREATE INDEX IF NOT EXISTS objects_topic_in ON objects (topic_in);";

constexpr const char* kCountDevice = "SELECT COUNT(*) FROM devices WHERE id = ?;";
constexpr const char* kInsertDevice =
    "INSERT INTO devices (id, active, name, max_apdu, vendor, net, adr, adr_len, mac, mac_len) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kCountIdentity =
    "SELECT COUNT(*) FROM objects WHERE device = ? AND instance = ? AND object_type = ? AND "
    "name = ?;";
constexpr const char* kInsertObject =
    "INSERT INTO objects (device, name, instance, object_name, object_type, tag, read_only, "
    "property, topic_out, topic_in, topic_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char* kInsertChannelOptions =
    "INSERT INTO channel_options (object_id, cov, priority) VALUES (?, ?, ?);";
constexpr const char* kInsertTopicOut =
    "INSERT INTO topics_out (object_id, topic, converter_read) VALUES (?, ?, ?);";
constexpr const char* kUpdateDevice =
    "UPDATE devices SET active = ?, max_apdu = ?, vendor = ?, net = ?, adr = ?, adr_len = ?, "
    "mac = ?, mac_len = ? WHERE id = ?;";
// 1 when the row already holds exactly what an update would write, 0 when it differs; no
// row when the id is not in the cache.
constexpr const char* kSameDevice =
    "SELECT active IS ? AND max_apdu IS ? AND vendor IS ? AND net IS ? AND adr IS ? AND "
    "adr_len IS ? AND mac IS ? AND mac_len IS ? FROM devices WHERE id = ?;";
constexpr const char* kCountObjects = "SELECT COUNT(*) FROM objects WHERE device = ?;";

// The page cache of the connection, in KiB. SQLite's default (2,000 KiB) stays allocated for
// good once the poll has walked the file, whatever the size of the site; the walks read in
// pages along an index and the operating system keeps the file's pages as well, so a small
// cache costs them next to nothing.
constexpr int kCacheKiB = 512;
// A rebuild inserts into the tables and their four indexes within one transaction: a small
// cache spills dirty pages to the file midway and slows it down (20,000 parameters: 0.33 s
// with the default, 0.40 s at 512 KiB, 0.60 s at 256 KiB), so it keeps SQLite's default.
constexpr int kRebuildCacheKiB = 2000;

std::string cache_size(int kib) { return "PRAGMA cache_size = -" + std::to_string(kib) + ";"; }

// Unsigned 32-bit values are bound as 64-bit integers so they never turn negative.
std::int64_t wide(std::uint32_t v) { return static_cast<std::int64_t>(v); }

// The columns of an I-Am in the order of the update and of its comparison, then the id.
void bind_device(SQLite::Statement& statement, bool active, std::uint32_t max_apdu,
                 std::uint16_t vendor, const DeviceAddress& address, int adr_len, int mac_len,
                 std::uint32_t id) {
    statement.bind(1, active ? 1 : 0);
    statement.bind(2, wide(max_apdu));
    statement.bind(3, static_cast<std::int32_t>(vendor));
    statement.bind(4, static_cast<std::int32_t>(address.net));
    // A non-null pointer with length 0 stores an empty blob rather than NULL.
    statement.bind(5, address.adr.data(), adr_len);
    statement.bind(6, adr_len);
    statement.bind(7, address.mac.data(), mac_len);
    statement.bind(8, mac_len);
    statement.bind(9, wide(id));
}

// The cache names every device and topic of the site: it is made readable by the service's
// group at most, before SQLite would make it with its default 0644. SQLite gives its
// journal the database's mode, and, running as root, the database's owner. An existing file
// keeps its mode and owner. Names that SQLite resolves itself (URIs, ":memory:") are left
// to it. Throws what is found at the path instead of a regular file of one link.
void create_private_file(const std::string& path) {
    if (path.empty() || path.rfind("file:", 0) == 0 || path.front() == ':') return;
    std::string reason;
    const support::UniqueFd fd = logging::open_owned_file(path, O_RDONLY | O_CREAT, 0640, reason);
    if (!fd) throw SQLite::Exception(path + ": " + reason);
}

}  // namespace

SQLite::Database* DatabaseBacnet::connection_or_throw() {
    if (!connection) {
        throw SQLite::Exception("no cache database is open");
    }
    return connection.get();
}

DatabaseBacnet::DatabaseBacnet() = default;
DatabaseBacnet::~DatabaseBacnet() = default;

int DatabaseBacnet::create_database(const std::string& path) {
    try {
        build_failed_ = false;
        create_private_file(path);
        // No link followed, should one be put in place of the file checked above.
        auto opened = std::make_unique<SQLite::Database>(
            path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW);
        opened->setBusyTimeout(static_cast<int>(busy_timeout.count()));
        connection = std::move(opened);
        connection->exec(cache_size(kCacheKiB));
        connection->exec(kCreateDevices);
        connection->exec(kCreateObjects);
        connection->exec(kCreateTopicsOut);
        connection->exec(kCreateChannelOptions);
        try {
            connection->exec(kIndexIdentity);
            connection->exec(kIndexTopicsOut);
            connection->exec(kIndexDevice);
            connection->exec(kIndexTopicIn);
        } catch (const SQLite::Exception& e) {
            // The indexes only speed look-ups up: a file that cannot take them (opened
            // read-only) is used without them.
            logging::get("cache")->warn("create_database: no index: {}", e.what());
        }
        return 0;
    } catch (const SQLite::Exception& e) {
        logging::get("cache")->error("create_database error: {}", e.what());
        return 1;
    }
}

int DatabaseBacnet::remove_database(const std::string& path) {
    connection.reset();
    build_failed_ = false;
    int result = 0;
    for (const std::string& file : {path, path + "-journal"}) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            logging::get("cache")->error("remove_database error: {}: {}", file,
                                         std::strerror(errno));
            result = 1;
        }
    }
    return result;
}

void DatabaseBacnet::set_busy_timeout(std::chrono::milliseconds timeout) {
    busy_timeout = timeout;
    if (!connection) return;
    try {
        connection->setBusyTimeout(static_cast<int>(timeout.count()));
    } catch (const SQLite::Exception& e) {
        logging::get("cache")->error("set_busy_timeout error: {}", e.what());
    }
}

void DatabaseBacnet::insert(std::uint32_t id, bool active, const std::string& name) {
    if (in_batch_ && build_failed_) return;
    try {
        SQLite::Database& db = *connection_or_throw();
        SQLite::Statement count(db, kCountDevice);
        count.bind(1, wide(id));
        if (count.executeStep() && count.getColumn(0).getInt64() >= 1) {
            return;
        }
        SQLite::Statement insert(db, kInsertDevice);
        insert.bind(1, wide(id));
        insert.bind(2, active ? 1 : 0);
        insert.bind(3, name);
        insert.exec();
    } catch (const SQLite::Exception& e) {
        build_failed_ = true;
        logging::get("cache")->error("insert(device) error: {}", e.what());
    }
}

void DatabaseBacnet::insert(std::int32_t device_id, const Parameter& p) {
    if (in_batch_ && build_failed_) return;
    try {
        SQLite::Database& db = *connection_or_throw();
        SQLite::Statement count(db, kCountIdentity);
        count.bind(1, device_id);
        count.bind(2, wide(p.instance));
        count.bind(3, wide(p.object_type));
        count.bind(4, p.name);
        if (count.executeStep() && count.getColumn(0).getInt64() >= 1) {
            return;
        }
        SQLite::Statement insert(db, kInsertObject);
        insert.bind(1, device_id);
        insert.bind(2, p.name);
        insert.bind(3, wide(p.instance));
        insert.bind(4, p.object_name);
        insert.bind(5, wide(p.object_type));
        if (!p.tag.empty()) {
            insert.bind(6, p.tag);
        } else {
            insert.bind(6);
        }
        insert.bind(7, p.read_only ? 1 : 0);
        insert.bind(8, wide(p.property));
        if (p.topics.empty()) {
            insert.bind(9, p.topic_out);
        }
        insert.bind(10, p.topic_in);
        insert.bind(11, p.topic_error);
        insert.exec();
        const auto object_id = static_cast<std::int32_t>(db.getLastInsertRowid());
        if (p.cov || p.priority) {
            SQLite::Statement options(db, kInsertChannelOptions);
            options.bind(1, object_id);
            if (p.cov) {
                options.bind(2, *p.cov ? 1 : 0);
            } else {
                options.bind(2);
            }
            if (p.priority) {
                options.bind(3, static_cast<std::int32_t>(*p.priority));
            } else {
                options.bind(3);
            }
            options.exec();
        }
        for (const ConvertedTopic& t : p.topics) {
            if (t.topic.empty()) {
                continue;
            }
            SQLite::Statement topic(db, kInsertTopicOut);
            topic.bind(1, object_id);
            topic.bind(2, t.topic);
            topic.bind(3, t.converter_read);
            topic.exec();
        }
    } catch (const SQLite::Exception& e) {
        build_failed_ = true;
        logging::get("cache")->error("insert(parameter) error: {}", e.what());
    }
}

void DatabaseBacnet::update(std::uint32_t id, bool active, std::uint32_t max_apdu,
                            std::uint16_t vendor, const DeviceAddress& address) {
    try {
        SQLite::Database& db = *connection_or_throw();
        // A length beyond the record's octets would read past them; store what exists.
        const int adr_len = std::min<int>(address.len, DeviceAddress::kMaxLen);
        const int mac_len = std::min<int>(address.mac_len, DeviceAddress::kMaxLen);
        // Devices keep answering Who-Is of other clients: an I-Am that changes nothing must
        // not cost a disk commit (tens of milliseconds on flash, inside a poll transaction).
        SQLite::Statement same(db, kSameDevice);
        bind_device(same, active, max_apdu, vendor, address, adr_len, mac_len, id);
        if (!same.executeStep() || same.getColumn(0).getInt() == 1) return;
        SQLite::Statement update(db, kUpdateDevice);
        bind_device(update, active, max_apdu, vendor, address, adr_len, mac_len, id);
        update.exec();
    } catch (const SQLite::Exception& e) {
        logging::get("cache")->error("update(devices) error: {}", e.what());
    }
}

int DatabaseBacnet::countObjects(const Device& device) {
    try {
        SQLite::Statement count(*connection_or_throw(), kCountObjects);
        count.bind(1, wide(device.id));
        if (!count.executeStep()) {
            return 0;
        }
        return count.getColumn(0).getInt();
    } catch (const SQLite::Exception& e) {
        logging::get("cache")->error("countObjects error: {}", e.what());
        return -1;
    }
}

namespace {

// Back to the connection's own page cache after a rebuild; the pages beyond it are freed.
void end_rebuild_cache(SQLite::Database& db) {
    try {
        db.exec(cache_size(kCacheKiB));
    } catch (const SQLite::Exception& e) {
        logging::get("cache")->error("transaction error: {}", e.what());
    }
}

// Commits the rebuild transaction. A reader of the file (an operator's sqlite3) that
// outlasts the busy timeout makes the commit fail with SQLITE_BUSY; the transaction is then
// still open and would swallow every later statement, so the commit is retried for a while
// and, as a last resort, the transaction is rolled back. False when it was not committed.
bool commit(SQLite::Database& db) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        try {
            db.exec("COMMIT");
            return true;
        } catch (const SQLite::Exception& e) {
            if (e.getErrorCode() != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) {
                logging::get("cache")->error("transaction error: {}", e.what());
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (sqlite3_get_autocommit(db.getHandle()) == 0) {
        try {
            db.exec("ROLLBACK");
        } catch (const SQLite::Exception& e) {
            logging::get("cache")->error("transaction error: {}", e.what());
        }
    }
    return false;
}

}  // namespace

DatabaseBacnet::Batch::Batch(DatabaseBacnet& owner) : owner_(owner) {
    owner.in_batch_ = true;
    if (!owner.connection) {
        owner.build_failed_ = true;
        return;
    }
    try {
        owner.connection->exec(cache_size(kRebuildCacheKiB));
        owner.connection->exec("BEGIN");
        connection_ = owner.connection.get();
    } catch (const SQLite::Exception& e) {
        owner.build_failed_ = true;
        logging::get("cache")->error("transaction error: {}", e.what());
        end_rebuild_cache(*owner.connection);
    }
}

DatabaseBacnet::Batch::~Batch() {
    owner_.in_batch_ = false;
    if (connection_ == nullptr) {
        return;
    }
    if (!commit(*connection_)) owner_.build_failed_ = true;
    end_rebuild_cache(*connection_);
}
