/*
 * Converts BACnet application values between their in-memory variants and APDU octets. Encoding
 * visits the Value's variant and writes a tag header, then content octets, through a Writer;
 * put_primitive serves both plain primitives and the primitive members of constructed types.
 * Decoding runs through a Decoder that holds a Reader and a nesting depth. Its primitive method
 * reads one application-tagged value, and its constructed method picks a reader for the type
 * number that known_property_tag gives; other type numbers fall back to a tag walk that keeps the
 * raw octets as an UnknownForm. The public decoders try constructed decoding on a copy of the
 * Decoder and report the Reader's final position as the count of octets consumed.
 */
#include "bacstack/value_codec.hpp"

#include <bit>
#include <climits>
#include <limits>
#include <type_traits>

#include "bacstack/limits.hpp"
#include "bacstack/names.hpp"

namespace bacstack {

namespace {

// Merges several lambdas into one visitor so std::visit picks the overload matching each variant
// alternative; the deduction guide that follows lets Overloaded{...} be written without template
// arguments.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Tag numbers are used both as switch case labels and as octets for encode_tag, so the cast is
// constexpr.
constexpr std::uint8_t tag_of(AppTag t) { return static_cast<std::uint8_t>(t); }

// ---------------------------------------------------------------------------------------
// Encoding (20.2): tag header first, then the content octets.

void put_date_octets(Writer& out, const Date& d) {
    // The year goes out as one octet through year_octet; decoding adds kYearBase back to that
    // octet.
    out.u8(year_octet(d.year));
    out.u8(d.month);
    out.u8(d.day);
    out.u8(d.wday);
}

void put_time_octets(Writer& out, const Time& t) {
    out.u8(t.hour);
    out.u8(t.min);
    out.u8(t.sec);
    out.u8(t.hundredths);
}

void put_app_date(Writer& out, const Date& d) {
    // Date and time always carry exactly four content octets, so the length is a constant rather
    // than computed.
    encode_tag(out, tag_of(AppTag::Date), false, 4);
    put_date_octets(out, d);
}

void put_app_time(Writer& out, const Time& t) {
    encode_tag(out, tag_of(AppTag::Time), false, 4);
    put_time_octets(out, t);
}

// 20.2.10: first octet is the number of unused bits of the last octet; bit 0 is the most
// significant bit of the first content octet.
void put_app_bit_string(Writer& out, const BitString& b) {
    // Worked example: 10 bits give (10 + 7) / 8 = 2 content octets, the tag length is 1 + 2 = 3,
    // and the leading octet holds 2 * 8 - 10 = 6 unused bits.
    const std::size_t octets = (b.bits.size() + 7) / 8;
    encode_tag(out, tag_of(AppTag::BitString), false, static_cast<std::uint32_t>(1 + octets));
    out.u8(static_cast<std::uint8_t>(octets * 8 - b.bits.size()));
    for (std::size_t i = 0; i < octets; ++i) {
        std::uint8_t o = 0;
        for (std::size_t bit = 0; bit < 8; ++bit) {
            const std::size_t n = i * 8 + bit;
            // Bit n lands in octet n / 8 under mask 0x80 >> (n % 8); positions past the last bit
            // stay zero, which fills the unused tail of the final octet.
            if (n < b.bits.size() && b.bits[n]) o |= static_cast<std::uint8_t>(0x80u >> bit);
        }
        out.u8(o);
    }
}

void put_app_octet_string(Writer& out, std::span<const std::uint8_t> bytes) {
    // The length is the byte count, so an empty span gives a tag with length 0 and no content.
    encode_tag(out, tag_of(AppTag::OctetString), false, static_cast<std::uint32_t>(bytes.size()));
    out.bytes(bytes);
}

void put_primitive(Writer& out, const PrimitiveValue& v) {
    // Each PrimitiveValue alternative maps to one application tag. Null and Boolean write no
    // content octets, and Boolean keeps its value in the tag's length field, which the decoder and
    // the tag walk in unknown_form both rely on.
    std::visit(Overloaded{
                   [&](const Null&) { encode_tag(out, tag_of(AppTag::Null), false, 0); },
                   [&](bool b) { encode_tag(out, tag_of(AppTag::Boolean), false, b ? 1 : 0); },
                   [&](std::uint64_t u) { encode_app_unsigned(out, u); },
                   [&](std::int32_t s) { encode_app_signed(out, s); },
                   [&](float f) {
                       // The float's bit pattern is written as a 32-bit number through
                       // Writer::u32; the double is written the same way as eight octets.
                       encode_tag(out, tag_of(AppTag::Real), false, 4);
                       out.u32(std::bit_cast<std::uint32_t>(f));
                   },
                   [&](double d) {
                       encode_tag(out, tag_of(AppTag::Double), false, 8);
                       out.uint(std::bit_cast<std::uint64_t>(d), 8);
                   },
                   [&](const OctetString& o) { put_app_octet_string(out, o.bytes); },
                   [&](const CharacterString& c) {
                       // The length counts the leading character-set octet plus the string bytes;
                       // the bytes are written as stored, with no conversion for c.encoding.
                       encode_tag(out, tag_of(AppTag::CharacterString), false,
                                  static_cast<std::uint32_t>(1 + c.bytes.size()));
                       out.u8(c.encoding);
                       for (char ch : c.bytes) out.u8(static_cast<std::uint8_t>(ch));
                   },
                   [&](const BitString& b) { put_app_bit_string(out, b); },
                   [&](Enumerated e) { encode_app_enumerated(out, e.value); },
                   [&](const Date& d) { put_app_date(out, d); },
                   [&](const Time& t) { put_app_time(out, t); },
                   [&](ObjectId id) { encode_app_object_id(out, id); },
               },
               v);
}

// A time-value list is a flat run of pairs, an application Time followed by its primitive value,
// with no delimiter; readers stop at the enclosing closing tag.
void put_time_values(Writer& out, const std::vector<TimeValue>& tvs) {
    for (const auto& tv : tvs) {
        put_app_time(out, tv.time);
        put_primitive(out, tv.value);
    }
}

// The calendar entry choice is shown by the context tag: [0] is a date in four octets, [1] is a
// date range of two application dates between opening and closing tags, and [2] is a week-n-day in
// three octets.
void put_calendar_item(Writer& out, const CalendarEntryItem& item) {
    std::visit(Overloaded{
                   [&](const Date& d) {
                       encode_tag(out, 0, true, 4);
                       put_date_octets(out, d);
                   },
                   [&](const DateRange& r) {
                       encode_opening_tag(out, 1);
                       put_app_date(out, r.start_date);
                       put_app_date(out, r.end_date);
                       encode_closing_tag(out, 1);
                   },
                   [&](const WeekNDay& w) {
                       encode_tag(out, 2, true, 3);
                       out.u8(w.month);
                       out.u8(w.week_of_month);
                       out.u8(w.day_of_week);
                   },
               },
               item);
}

// Copies a constructed value's alternatives onto the primitive encoder where they match.
template <class T>
bool put_if_primitive(Writer& out, const T& v) {
    // Decided at compile time: ValueData alternatives that PrimitiveValue can hold are wrapped
    // again and encoded by put_primitive. DateRange is kept out of this path, and any other
    // alternative writes nothing and returns false.
    if constexpr (std::is_constructible_v<PrimitiveValue, const T&> &&
                  !std::is_same_v<T, DateRange>) {
        put_primitive(out, PrimitiveValue{v});
        return true;
    } else {
        return false;
    }
}

// ---------------------------------------------------------------------------------------
// Decoding. Every function reads through a Reader and, on failure, may have moved it:
// callers decode into a copy and commit the reader and the value only on success.

struct Decoder {
    // Copying a Decoder copies its Reader, which is how decode_known_array_property probes without
    // moving the original.
    Reader in;
    // Counts constructed tags currently open across open() and close(); it bounds nesting to
    // kMaxNesting.
    int depth = 0;

    bool tag(Tag& t) { return decode_tag(in, t); }
    bool peek(Tag& t) const { return peek_tag(in, t); }

    // Consumes the next tag, which must be opening tag n, and fails once the open count passes
    // kMaxNesting, so deeply nested input stops early.
    bool open(std::uint8_t n) {
        Tag t;
        if (!tag(t) || !t.is_opening(n)) return false;
        return ++depth <= kMaxNesting;
    }
    // The depth is lowered only after a matching closing tag; a mismatched tag fails with the
    // depth unchanged.
    bool close(std::uint8_t n) {
        Tag t;
        if (!tag(t) || !t.is_closing(n)) return false;
        --depth;
        return true;
    }
    // The next_is_ checks look ahead without consuming, so a caller can choose a branch and then
    // read the tag again along the chosen path.
    bool next_is_opening(std::uint8_t n) const {
        Tag t;
        return peek(t) && t.is_opening(n);
    }
    bool next_is_context(std::uint8_t n) const {
        Tag t;
        return peek(t) && t.is_context(n);
    }
    bool next_is_application() const {
        Tag t;
        return peek(t) && !t.context;
    }

    // Reads the four octets as one 32-bit number whose top octet is the year offset, followed by
    // month, day and weekday; a length other than 4 fails before anything is read.
    bool date_octets(std::uint32_t len, Date& d) {
        std::uint64_t raw;
        if (len != 4 || !in.read_uint(4, raw)) return false;
        d.year = static_cast<std::uint16_t>(kYearBase + ((raw >> 24) & 0xFF));
        d.month = static_cast<std::uint8_t>(raw >> 16);
        d.day = static_cast<std::uint8_t>(raw >> 8);
        d.wday = static_cast<std::uint8_t>(raw);
        return true;
    }
    bool time_octets(std::uint32_t len, Time& t) {
        std::uint64_t raw;
        if (len != 4 || !in.read_uint(4, raw)) return false;
        t.hour = static_cast<std::uint8_t>(raw >> 24);
        t.min = static_cast<std::uint8_t>(raw >> 16);
        t.sec = static_cast<std::uint8_t>(raw >> 8);
        t.hundredths = static_cast<std::uint8_t>(raw);
        return true;
    }

    // The first octet counts the unused bits of the last octet and must be 0..7; a lone octet
    // means no bits, so it must say 0. Example: len 3 with 6 unused reads two octets and yields 2
    // * 8 - 6 = 10 bits, bit i taken from octet i / 8 under mask 0x80 >> (i % 8).
    bool bit_string_octets(std::uint32_t len, BitString& b) {
        std::uint8_t unused;
        if (len == 0 || !in.read_u8(unused) || unused > 7 || (len == 1 && unused != 0))
            return false;
        std::span<const std::uint8_t> octets;
        if (!in.read_span(len - 1, octets)) return false;
        b.bits.clear();
        b.bits.reserve(octets.size() * 8 - unused);
        for (std::size_t i = 0; i < octets.size() * 8 - unused; ++i)
            b.bits.push_back((octets[i / 8] & (0x80u >> (i % 8))) != 0);
        return true;
    }

    // 20.2.2 to 20.2.14: one application-tagged primitive.
    bool primitive(PrimitiveValue& out) {
        // Only value-kind application tags are accepted; a context tag, or an opening or closing
        // tag, fails at once.
        Tag t;
        if (!tag(t) || t.context || t.kind != Tag::Kind::Value) return false;
        switch (t.number) {
            case tag_of(AppTag::Null):
                if (t.lvt != 0) return false;
                out = Null{};
                return true;
            case tag_of(AppTag::Boolean):
                // Boolean has no content octets: the value is the length field itself, and any
                // length other than 1 reads as false.
                out = t.lvt == 1;
                return true;
            case tag_of(AppTag::Unsigned): {
                std::uint64_t u;
                if (!decode_unsigned(in, t.lvt, u)) return false;
                out = u;
                return true;
            }
            case tag_of(AppTag::Signed): {
                std::int64_t s;
                // decode_signed yields 64 bits but the variant holds int32, so values outside that
                // range are rejected rather than cut.
                if (!decode_signed(in, t.lvt, s) || s < INT32_MIN || s > INT32_MAX) return false;
                out = static_cast<std::int32_t>(s);
                return true;
            }
            case tag_of(AppTag::Real): {
                std::uint32_t raw;
                if (t.lvt != 4 || !in.read_u32(raw)) return false;
                out = std::bit_cast<float>(raw);
                return true;
            }
            case tag_of(AppTag::Double): {
                std::uint64_t raw;
                if (t.lvt != 8 || !in.read_uint(8, raw)) return false;
                out = std::bit_cast<double>(raw);
                return true;
            }
            case tag_of(AppTag::OctetString): {
                std::span<const std::uint8_t> bytes;
                if (!in.read_span(t.lvt, bytes)) return false;
                out = OctetString{{bytes.begin(), bytes.end()}};
                return true;
            }
            case tag_of(AppTag::CharacterString): {
                std::uint8_t encoding;
                std::span<const std::uint8_t> bytes;
                // The length includes the character-set octet, so zero is rejected before t.lvt -
                // 1 could wrap.
                if (t.lvt == 0 || !in.read_u8(encoding) || !in.read_span(t.lvt - 1, bytes))
                    return false;
                out = CharacterString{encoding, std::string(bytes.begin(), bytes.end())};
                return true;
            }
            case tag_of(AppTag::BitString): {
                BitString b;
                if (!bit_string_octets(t.lvt, b)) return false;
                out = std::move(b);
                return true;
            }
            case tag_of(AppTag::Enumerated): {
                std::uint64_t u;
                // Capping the length at four octets keeps the decoded number within 32 bits before
                // the cast.
                if (t.lvt > 4 || !decode_unsigned(in, t.lvt, u)) return false;
                out = Enumerated{static_cast<std::uint32_t>(u)};
                return true;
            }
            case tag_of(AppTag::Date): {
                Date d;
                if (!date_octets(t.lvt, d)) return false;
                out = d;
                return true;
            }
            case tag_of(AppTag::Time): {
                Time tm;
                if (!time_octets(t.lvt, tm)) return false;
                out = tm;
                return true;
            }
            case tag_of(AppTag::ObjectId): {
                ObjectId id;
                if (!decode_object_id(in, t.lvt, id)) return false;
                out = id;
                return true;
            }
            default:
                return false;  // 13..15 are reserved
        }
    }

    // Reads one primitive and requires its alternative to be exactly T; for example, app on a
    // float rejects an Unsigned even if the number would fit.
    template <class T>
    bool app(T& out) {
        PrimitiveValue v;
        if (!primitive(v) || !std::holds_alternative<T>(v)) return false;
        out = std::get<T>(std::move(v));
        return true;
    }

    // Example: app_unsigned(0xFFFF, n) on an Unsigned 70000 fails, and the caller then rejects the
    // whole value.
    bool app_unsigned(std::uint64_t max, std::uint64_t& out) { return app(out) && out <= max; }

    // A context-tagged date or time has the same four octets as the application form, introduced
    // by context tag n instead.
    bool ctx_date(std::uint8_t n, Date& d) {
        Tag t;
        return tag(t) && t.is_context(n) && date_octets(t.lvt, d);
    }
    bool ctx_time(std::uint8_t n, Time& tm) {
        Tag t;
        return tag(t) && t.is_context(n) && time_octets(t.lvt, tm);
    }

    bool date_range(DateRange& r) { return app(r.start_date) && app(r.end_date); }
    bool date_time(DateTime& dt) { return app(dt.date) && app(dt.time); }

    // The choice is picked by peeking: context [0] is a time, context [1] is a sequence number of
    // at most 0xFFFF, and anything else must be the constructed [2] date-time.
    bool time_stamp(TimeStamp& ts) {
        if (next_is_context(0)) {
            Time tm;
            if (!ctx_time(0, tm)) return false;
            ts.choice = tm;
            return true;
        }
        if (next_is_context(1)) {
            std::uint64_t seq;
            if (!decode_ctx_unsigned(in, 1, seq) || seq > 0xFFFF) return false;
            ts.choice = static_cast<std::uint16_t>(seq);
            return true;
        }
        DateTime dt;
        if (!open(2) || !date_time(dt) || !close(2)) return false;
        ts.choice = dt;
        return true;
    }

    // The object [0] and property [1] are required. The array index [2] and device [3] are read
    // only when their tag comes next, so an absent member keeps the default of the value being
    // filled.
    bool reference(DeviceObjectPropertyReference& r) {
        if (!decode_ctx_object_id(in, 0, r.object) || !decode_ctx_enumerated(in, 1, r.property))
            return false;
        if (next_is_context(2)) {
            std::uint64_t index;
            if (!decode_ctx_unsigned(in, 2, index) || index > 0xFFFFFFFF) return false;
            r.array_index = static_cast<std::uint32_t>(index);
        }
        if (next_is_context(3)) {
            // 21: the device identifier names a device object; anything else is malformed.
            if (!decode_ctx_object_id(in, 3, r.device) || !r.has_device()) return false;
        }
        return true;
    }

    // Members come in a fixed order: valid days, from time and to time as application values, then
    // the recipient, either a context [0] device id or a constructed [1] network and MAC, then
    // process id, confirmation flag and transitions.
    bool destination(Destination& d) {
        if (!app(d.valid_days) || !app(d.from_time) || !app(d.to_time)) return false;
        if (next_is_context(0)) {
            ObjectId id;
            if (!decode_ctx_object_id(in, 0, id)) return false;
            d.recipient = id;
        } else {
            RecipientAddress a;
            std::uint64_t network;
            OctetString mac;
            // The network number must fit in 16 bits before the cast into a.network.
            if (!open(1) || !app_unsigned(0xFFFF, network) || !app(mac) || !close(1)) return false;
            a.network = static_cast<std::uint16_t>(network);
            a.mac = std::move(mac.bytes);
            d.recipient = std::move(a);
        }
        std::uint64_t pid;
        if (!app_unsigned(0xFFFFFFFF, pid)) return false;
        d.process_identifier = static_cast<std::uint32_t>(pid);
        return app(d.issue_confirmed_notifications) && app(d.transitions);
    }

    // Only context tags are accepted; the branch depends on the peeked tag, and the chosen path
    // then reads that tag again.
    bool calendar_item(CalendarEntryItem& item) {
        Tag t;
        if (!peek(t) || !t.context) return false;
        if (t.is_context(0)) {
            Date d;
            if (!ctx_date(0, d)) return false;
            item = d;
            return true;
        }
        if (t.is_opening(1)) {
            DateRange r;
            if (!open(1) || !date_range(r) || !close(1)) return false;
            item = r;
            return true;
        }
        if (t.is_context(2)) {
            std::span<const std::uint8_t> o;
            // A week-n-day must have exactly three content octets (month, week of month, day of
            // week); o is indexed only after read_span has supplied all three.
            if (!tag(t) || t.lvt != 3 || !in.read_span(3, o)) return false;
            item = WeekNDay{o[0], o[1], o[2]};
            return true;
        }
        return false;
    }

    // One element of a date-list: one entry per value.
    bool calendar_entry(CalendarEntry& c) {
        CalendarEntryItem item;
        if (!calendar_item(item)) return false;
        c.entries = {item};
        return true;
    }

    // Time values up to the closing tag `n` (not consumed).
    bool time_values(std::uint8_t n, std::vector<TimeValue>& out) {
        // Stops at closing tag n without consuming it. If the data ends first, the loop also ends,
        // and the caller's close() then fails. Holding kMaxTimeValues entries with more still to
        // come fails.
        Tag t;
        while (peek(t) && !t.is_closing(n)) {
            if (out.size() == kMaxTimeValues) return false;
            TimeValue tv;
            if (!app(tv.time) || !primitive(tv.value)) return false;
            out.push_back(std::move(tv));
        }
        return true;
    }

    bool daily_schedule(std::vector<TimeValue>& day) {
        return open(0) && time_values(0, day) && close(0);
    }

    // Any array index other than kArrayAll means a single day was read; it goes to days[0], and
    // single_day tells the encoder to write one day back.
    bool weekly_schedule(std::uint32_t array_index, WeeklySchedule& w) {
        if (array_index != kArrayAll) {
            w.single_day = true;
            return daily_schedule(w.days[0]);
        }
        // 12.24.4: the whole property is an array of exactly seven days.
        for (auto& day : w.days)
            if (!daily_schedule(day)) return false;
        return true;
    }

    // The period is either a constructed [0] holding one calendar item or a context [1] calendar
    // object id; the time values in [2] and the priority [3] follow.
    bool special_event(SpecialEvent& e) {
        if (next_is_opening(0)) {
            CalendarEntry c;
            CalendarEntryItem item;
            // 21: the period holds exactly one calendar entry.
            if (!open(0) || !calendar_item(item) || !close(0)) return false;
            c.entries = {item};
            e.period = std::move(c);
        } else {
            ObjectId calendar;
            if (!decode_ctx_object_id(in, 1, calendar)) return false;
            e.period = calendar;
        }
        std::uint64_t priority;
        if (!open(2) || !time_values(2, e.time_values) || !close(2)) return false;
        // The priority is a context [3] unsigned that must fit in one octet.
        if (!decode_ctx_unsigned(in, 3, priority) || priority > 0xFF) return false;
        e.priority = static_cast<std::uint8_t>(priority);
        return true;
    }

    // A single context tag chooses the form: [0] is a four-octet float, and [1] is a signed
    // integer that must fit in 32 bits; any other tag number fails.
    bool scale(Scale& s) {
        Tag t;
        if (!tag(t) || !t.context || t.kind != Tag::Kind::Value) return false;
        if (t.number == 0) {
            std::uint32_t raw;
            if (t.lvt != 4 || !in.read_u32(raw)) return false;
            s.is_float = true;
            s.float_scale = std::bit_cast<float>(raw);
            return true;
        }
        std::int64_t v;
        if (t.number != 1 || !decode_signed(in, t.lvt, v) || v < INT32_MIN || v > INT32_MAX)
            return false;
        s.is_float = false;
        s.integer_scale = static_cast<std::int32_t>(v);
        return true;
    }

    // The octets from `start` (a position of `in`) to where `in` stands now.
    std::vector<std::uint8_t> taken_since(std::span<const std::uint8_t> from,
                                          std::size_t start) const {
        // The position only moves forward, so the difference is the number of octets consumed, and
        // `from`, the unread rest at `start`, begins at exactly those octets.
        const auto n = static_cast<std::ptrdiff_t>(in.position() - start);
        return {from.begin(), from.begin() + n};
    }

    // 21 BACnetxyColor ::= SEQUENCE { x-coordinate REAL, y-coordinate REAL }: one value.
    bool xy_color(ValueData& out) {
        // Decoding the two REALs checks the form, but the value kept is the raw octets of both, as
        // an UnknownForm marked as xy colour.
        const auto from = in.rest();
        const std::size_t start = in.position();
        float x, y;
        if (!app(x) || !app(y)) return false;
        out = UnknownForm{application_tag::bacnet_xy_color, taken_since(from, start)};
        return true;
    }

    // A value of a constructed type that is not taken apart: its tags are walked, with
    // opening and closing tags matched and nesting capped, to the end of the value. The
    // value ends at the end of the data, or before an application tag, a closing tag or
    // a context tag whose number is not above the previous one at the value's own level:
    // the members of a SEQUENCE come in ascending tag order, so a repeated or lower
    // number starts the next element of a list or array.
    bool unknown_form(std::uint8_t form_tag, ValueData& out) {
        // Example: [0] a, [1] b, [0] c stops before the second [0] and yields the first two
        // members as one element. Tags inside a nested [2]...[2] pair are read whatever their
        // numbers, because `last` changes only at level 0.
        const auto from = in.rest();
        const std::size_t start = in.position();
        std::uint8_t opened[kMaxNesting];
        int level = 0;
        int last = -1;
        while (!in.empty()) {
            Tag t;
            if (!peek(t)) return false;
            if (level == 0) {
                // At the value's own level, an application tag, a closing tag or a context number
                // not above the last one ends the value without consuming that tag.
                if (!t.context || t.kind == Tag::Kind::Closing || t.number <= last) break;
                last = t.number;
            }
            if (!tag(t)) return false;
            if (t.kind == Tag::Kind::Opening) {
                // The opened stack has kMaxNesting slots, so one more opening tag fails instead of
                // writing past it.
                if (level == kMaxNesting) return false;
                opened[level++] = t.number;
            } else if (t.kind == Tag::Kind::Closing) {
                // A closing tag must match the most recent opening tag number; at level 0 a
                // closing tag never gets here, because the check above breaks first.
                if (opened[--level] != t.number) return false;
            } else if (t.context || t.number != tag_of(AppTag::Boolean)) {
                std::span<const std::uint8_t> content;
                if (!in.read_span(t.lvt, content)) return false;
            }
        }
        // Unbalanced tags when the data ends, or a walk that consumed nothing, fail.
        if (level != 0 || in.position() == start) return false;
        out = UnknownForm{form_tag, taken_since(from, start)};
        return true;
    }

    // Decodes into a value-initialised T and moves it into out only on success, so out is
    // untouched when f fails.
    template <class T, class F>
    bool into(ValueData& out, F&& f) {
        T v{};
        if (!f(v)) return false;
        out = std::move(v);
        return true;
    }

    // `known` is the type number from the property table; array_index matters only to the weekly
    // schedule.
    bool constructed(int known, std::uint32_t array_index, ValueData& out) {
        switch (known) {
            case application_tag::bacnet_date_range:
                return into<DateRange>(out, [&](auto& v) { return date_range(v); });
            case application_tag::bacnet_date_time:
                return into<DateTime>(out, [&](auto& v) { return date_time(v); });
            case application_tag::bacnet_time_stamp:
                return into<TimeStamp>(out, [&](auto& v) { return time_stamp(v); });
            case application_tag::bacnet_device_object_property_reference:
                return into<DeviceObjectPropertyReference>(out,
                                                           [&](auto& v) { return reference(v); });
            case application_tag::bacnet_destination:
                return into<Destination>(out, [&](auto& v) { return destination(v); });
            case application_tag::bacnet_calendar_entry:
                return into<CalendarEntry>(out, [&](auto& v) { return calendar_entry(v); });
            case application_tag::bacnet_weekly_schedule:
                return into<WeeklySchedule>(
                    out, [&](auto& v) { return weekly_schedule(array_index, v); });
            case application_tag::bacnet_special_event:
                return into<SpecialEvent>(out, [&](auto& v) { return special_event(v); });
            case application_tag::bacnet_scale:
                return into<Scale>(out, [&](auto& v) { return scale(v); });
            case application_tag::bacnet_xy_color:
                // An xy colour that starts with an application tag is read as its two REALs;
                // otherwise it is walked as tags like a type without its own reader.
                return next_is_application() ? xy_color(out)
                                             : unknown_form(application_tag::bacnet_xy_color, out);
            default:
                // Every other type the property table names is walked; -1 names none.
                return known > 0 && known <= 0xFF &&
                       unknown_form(static_cast<std::uint8_t>(known), out);
        }
    }
};

// Constructed types whose encoding starts with application tags.
bool starts_application_tagged(int known) {
    // decode_known_array_property tries these types as constructed values even when the data
    // starts with an application tag; for every other type, such data is read as one primitive.
    return known == application_tag::bacnet_date_range ||
           known == application_tag::bacnet_date_time ||
           known == application_tag::bacnet_destination ||
           known == application_tag::bacnet_xy_color;
}

// Moves the primitive alternative into the wider ValueData variant, which can hold each
// alternative of PrimitiveValue.
ValueData widen(PrimitiveValue&& p) {
    return std::visit([](auto&& v) -> ValueData { return ValueData{std::move(v)}; }, std::move(p));
}

// The Reader started at the first octet of the data, so its position is the number of octets
// consumed; the data was capped at INT_MAX, so the cast keeps the value.
int finish(const Decoder& d, ValueData&& v, Value& out) {
    out.data = std::move(v);
    return static_cast<int>(d.in.position());
}

}  // namespace

// Each alternative writes the octets its Decoder counterpart reads back. Constructed types write
// their members with no outer tag, and a list property becomes several values written one after
// another.
void encode_value(Writer& out, const Value& value) {
    // An UnknownForm's octets, kept from decoding, are written back verbatim, tags included; the
    // remaining alternatives go through put_if_primitive.
    std::visit(Overloaded{
                   [&](const DateRange& r) {
                       put_app_date(out, r.start_date);
                       put_app_date(out, r.end_date);
                   },
                   [&](const DateTime& dt) {
                       put_app_date(out, dt.date);
                       put_app_time(out, dt.time);
                   },
                   [&](const TimeStamp& ts) {
                       std::visit(Overloaded{
                                      [&](const Time& t) {
                                          encode_tag(out, 0, true, 4);
                                          put_time_octets(out, t);
                                      },
                                      [&](std::uint16_t seq) { encode_ctx_unsigned(out, 1, seq); },
                                      [&](const DateTime& dt) {
                                          encode_opening_tag(out, 2);
                                          put_app_date(out, dt.date);
                                          put_app_time(out, dt.time);
                                          encode_closing_tag(out, 2);
                                      },
                                  },
                                  ts.choice);
                   },
                   [&](const DeviceObjectPropertyReference& r) {
                       encode_ctx_object_id(out, 0, r.object);
                       encode_ctx_enumerated(out, 1, r.property);
                       // Optional members are left out at their default: kArrayAll omits [2], and
                       // [3] is written only when has_device() holds.
                       if (r.array_index != kArrayAll) encode_ctx_unsigned(out, 2, r.array_index);
                       if (r.has_device()) encode_ctx_object_id(out, 3, r.device);
                   },
                   [&](const Destination& d) {
                       put_app_bit_string(out, d.valid_days);
                       put_app_time(out, d.from_time);
                       put_app_time(out, d.to_time);
                       std::visit(Overloaded{
                                      [&](ObjectId id) { encode_ctx_object_id(out, 0, id); },
                                      [&](const RecipientAddress& a) {
                                          encode_opening_tag(out, 1);
                                          encode_app_unsigned(out, a.network);
                                          put_app_octet_string(out, a.mac);
                                          encode_closing_tag(out, 1);
                                      },
                                  },
                                  d.recipient);
                       encode_app_unsigned(out, d.process_identifier);
                       // The confirmation flag is an application Boolean whose value lives in the
                       // length field, with no content octets.
                       encode_tag(out, tag_of(AppTag::Boolean), false,
                                  d.issue_confirmed_notifications ? 1 : 0);
                       put_app_bit_string(out, d.transitions);
                   },
                   [&](const CalendarEntry& c) {
                       for (const auto& item : c.entries) put_calendar_item(out, item);
                   },
                   [&](const WeeklySchedule& w) {
                       // Mirrors weekly_schedule decoding: one [0]-wrapped day when a single
                       // element was read, otherwise kDaysPerWeek of them in order.
                       const std::size_t days = w.single_day ? 1 : kDaysPerWeek;
                       for (std::size_t i = 0; i < days; ++i) {
                           encode_opening_tag(out, 0);
                           put_time_values(out, w.days[i]);
                           encode_closing_tag(out, 0);
                       }
                   },
                   [&](const SpecialEvent& e) {
                       std::visit(
                           Overloaded{
                               [&](const CalendarEntry& c) {
                                   // 21: one calendar entry; text input may give a
                                   // longer list, of which the first is meant.
                                   encode_opening_tag(out, 0);
                                   // An empty entry list still writes the [0] opening and closing
                                   // pair with nothing between them.
                                   if (!c.entries.empty())
                                       put_calendar_item(out, c.entries.front());
                                   encode_closing_tag(out, 0);
                               },
                               [&](ObjectId calendar) { encode_ctx_object_id(out, 1, calendar); },
                           },
                           e.period);
                       encode_opening_tag(out, 2);
                       put_time_values(out, e.time_values);
                       encode_closing_tag(out, 2);
                       // The priority goes out as a context [3] unsigned, matching the decoder's
                       // one-octet limit.
                       encode_ctx_unsigned(out, 3, e.priority);
                   },
                   [&](const Scale& s) {
                       if (s.is_float) {
                           encode_tag(out, 0, true, 4);
                           out.u32(std::bit_cast<std::uint32_t>(s.float_scale));
                       } else {
                           encode_ctx_signed(out, 1, s.integer_scale);
                       }
                   },
                   [&](const UnknownForm& u) { out.bytes(u.octets); },
                   [&](const auto& primitive) { put_if_primitive(out, primitive); },
               },
               value.data);
}

// The values are written one after another into one buffer; an empty span gives an empty vector.
std::vector<std::uint8_t> encode_values(std::span<const Value> values) {
    std::vector<std::uint8_t> bytes;
    Writer out(bytes);
    for (const auto& v : values) encode_value(out, v);
    return bytes;
}

int decode_application_value(std::span<const std::uint8_t> data, Value& out) {
    // Empty data cannot hold a tag, and the size cap keeps the consumed count representable in the
    // int result.
    if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) return -1;
    Decoder d{Reader(data)};
    PrimitiveValue p;
    // A failed primitive returns -1 before finish is reached, so out is left unchanged.
    if (!d.primitive(p)) return -1;
    return finish(d, widen(std::move(p)), out);
}

int decode_known_array_property(std::span<const std::uint8_t> data, Value& out,
                                std::uint32_t object_type, std::uint32_t property,
                                std::uint32_t array_index) {
    if (data.empty() || data.size() > static_cast<std::size_t>(INT_MAX)) return -1;
    // -1 when the table names no type for this object type and property; constructed() fails for
    // that value.
    const int known = known_property_tag(object_type, property);
    Decoder d{Reader(data)};
    // The class of the first tag decides the paths: a context or opening tag can only start a
    // constructed value, while an application tag starts one only for the types in
    // starts_application_tagged.
    const bool application = d.next_is_application();
    if (!application || starts_application_tagged(known)) {
        // The probe is a copy, so a failed constructed attempt leaves d at the start. Example: a
        // date-range property whose data holds a single application Date fails as a range and then
        // yields that Date as a primitive.
        Decoder probe = d;
        ValueData v;
        if (probe.constructed(known, array_index, v)) return finish(probe, std::move(v), out);
    }
    if (!application) return -1;
    // decode_application_value starts again from the beginning of the data rather than from d.
    return decode_application_value(data, out);
}

}  // namespace bacstack
