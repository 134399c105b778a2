// The engine thread's own records: a device being polled (a run) and what each transaction
// in the table is for (a flight). Only the engine's sources see them.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "engine/engine.hpp"

namespace engine {

// A device being polled: its parameters for the pass and how far the pass has come.
struct Engine::Run {
    explicit Run(Device& d) : device(&d) {}
    explicit Run(const Device& copy) : own(std::make_unique<Device>(copy)), device(own.get()) {
        own->parameters.clear();
        own->parameter_users = 0;
    }
    std::unique_ptr<Device> own;  // the run's own record, or none: one of the registry's
    Device* device;
    std::size_t next = 0;  // the next parameter to read (of the page)
    // Read a page at a time (the field-speed options): the row id the next page starts
    // after, and whether one may follow.
    std::int32_t last_id = -1;
    bool more = false;
    std::deque<std::size_t> singles;  // parameters to read one by one before going on
    // A batch that got no answer: its first parameter is read on its own to tell a device
    // that does not take batches from one that does not answer at all. Until that read
    // ends, the other `unanswered_rest` parameters at the front of `singles` wait; if it
    // gets no answer either, they get the batch's outcome without a request each.
    bool probe_due = false;
    std::size_t unanswered_rest = 0;
    outcome::Answer unanswered;
    bool in_pass = false;
    bool done = false;        // read once (a single pass)
    bool dropped = false;     // gone from the active devices: removed after its pass
    std::int64_t due_ms = 0;  // when its next pass may begin
    std::int64_t pass_start_ms = 0;
    std::size_t pass_requests = 0;
    // Descriptions to read before the values of the page (meta topics): the parameter
    // (kDeviceItem: the device itself) and the property.
    struct Description {
        std::size_t index = 0;
        std::uint32_t property = 0;
    };
    static constexpr std::size_t kDeviceItem = static_cast<std::size_t>(-1);
    bool describing = false;
    std::deque<Description> descriptions;
};

// What a transaction in the table is for.
struct Engine::Flight {
    enum class Kind : std::uint8_t { Read, Batch, Write, Subscribe, CovRead, Describe };
    Kind kind = Kind::Read;
    std::uint32_t device = 0;
    Run* run = nullptr;
    std::size_t first = 0;  // Read: the parameter; Batch: the first one
    bacstack::ReadPropertyRequest asked;
    bool request_logged = false;       // Read: its request line went out when it started
    bool probe = false;                // Read: the first parameter of a batch that got no answer
    std::vector<std::size_t> covered;  // Batch: the parameters, in request order
    // Batch: where each covered parameter's result is (read access, property in it).
    std::vector<std::pair<std::size_t, std::size_t>> positions;
    std::vector<bacstack::ReadAccessSpec> accesses;
    // Batch: the device sent an acknowledgement that reads well but answers other objects or
    // properties than were asked for.
    bool mismatched = false;
    WriteJob write;
    std::uint64_t subscription = 0;  // Subscribe, CovRead: its key
    Run::Description description;    // Describe
};

}  // namespace engine
