// The columns of a parameter row and their reading into a Parameter, shared by loadObjects
// and the paged reads so that both fill a parameter alike. Internal to the cache.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <string>

#include "cache/records.hpp"

namespace cache_rows {

// The columns read_parameter expects first in a row, `objects` being named `o`.
inline constexpr const char* kParameterColumns =
    "o.id, o.name, o.instance, o.object_name, o.object_type, o.tag, o.read_only, o.property, "
    "o.topic_out, o.topic_in, o.topic_error, co.cov, co.priority";
inline constexpr int kParameterColumnCount = 13;
// Joined after `objects AS o`: a channel without options of its own has no row there.
inline constexpr const char* kChannelOptionsJoin =
    " LEFT JOIN channel_options AS co ON co.object_id = o.id";

inline std::string text(const SQLite::Column& c) {
    return c.isNull() ? std::string() : c.getString();
}

inline std::uint32_t u32(const SQLite::Column& c) {
    return static_cast<std::uint32_t>(c.getInt64());
}

// Fills parameters from rows of kParameterColumns, with the converted topics of those that
// have no plain value topic. One reader serves a whole walk: the topics statement is
// prepared once. Throws SQLite::Exception like the statements it runs.
class ParameterReader {
  public:
    explicit ParameterReader(SQLite::Database& db)
        : topics_(db, "SELECT topic, converter_read FROM topics_out WHERE object_id = ?;") {}

    // The row the statement stands on, its parameter columns starting at `first`.
    Parameter read(SQLite::Statement& row, int first = 0) {
        Parameter p;
        p.id = row.getColumn(first + 0).getInt();
        p.name = text(row.getColumn(first + 1));
        p.instance = u32(row.getColumn(first + 2));
        p.object_name = text(row.getColumn(first + 3));
        p.object_type = u32(row.getColumn(first + 4));
        p.tag = text(row.getColumn(first + 5));
        p.read_only = row.getColumn(first + 6).getInt64() != 0;
        p.property = u32(row.getColumn(first + 7));
        p.topic_out = text(row.getColumn(first + 8));
        p.topic_in = text(row.getColumn(first + 9));
        p.topic_error = text(row.getColumn(first + 10));
        if (const SQLite::Column cov = row.getColumn(first + 11); !cov.isNull())
            p.cov = cov.getInt64() != 0;
        if (const SQLite::Column priority = row.getColumn(first + 12); !priority.isNull()) {
            const std::int64_t value = priority.getInt64();
            // A file edited by hand must not turn into a priority the device would refuse.
            if (value >= 1 && value <= 16) p.priority = static_cast<std::uint8_t>(value);
        }
        if (p.topic_out.empty()) {
            topics_.reset();
            topics_.bind(1, p.id);
            while (topics_.executeStep()) {
                p.topics.push_back({text(topics_.getColumn(0)), text(topics_.getColumn(1))});
            }
        }
        return p;
    }

  private:
    SQLite::Statement topics_;
};

}  // namespace cache_rows
