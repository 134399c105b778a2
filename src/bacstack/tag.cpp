/*
 * Encodes and decodes BACnet tag headers and the primitive contents that follow them. decode_tag
 * parses one header into a Tag. Each decode_app_/decode_ctx_ helper runs it with its content
 * decoder through decode_tagged, so the caller's reader advances only when both tag and content
 * check out. Encoders write the header with encode_tag, sized by unsigned_octets or signed_octets,
 * and then the content octets. take_enclosed walks nested opening and closing tags with a
 * fixed-size stack to cut out a constructed value.
 */
#include "bacstack/tag.hpp"

#include <array>

#include "bacstack/limits.hpp"

namespace bacstack {

namespace {

// A tag number of 15 in the high nibble means the real number follows in the next octet.
constexpr std::uint8_t kExtendedNumber = 0x0F;
constexpr std::uint8_t kContextBit = 0x08;
constexpr std::uint8_t kLvtMask = 0x07;
// An LVT of 5 means a length octet follows; 254 or 255 in that octet announce a 16-bit or 32-bit
// length.
constexpr std::uint8_t kExtendedLength = 5;
constexpr std::uint8_t kOpening = 6;
constexpr std::uint8_t kClosing = 7;

// The body works on a copy of the reader and a fresh value, so on failure neither `in` nor `out`
// changes, as the header promises for every combined decoder.
template <class T, class F>
bool decode_tagged(Reader& in, F&& body, T& out) {
    Reader probe = in;
    T value{};
    if (!body(probe, value)) return false;
    in = probe;
    out = value;
    return true;
}

}  // namespace

// Everything is read from the copy `r`; `in` is assigned only after every check has passed.
bool decode_tag(Reader& in, Tag& out) {
    Reader r = in;
    std::uint8_t first;
    if (!r.read_u8(first)) return false;
    Tag t;
    // The first octet holds the tag number in bits 7..4, the class in bit 3 and the LVT in bits
    // 2..0.
    t.number = first >> 4;
    t.context = (first & kContextBit) != 0;
    if (t.number == kExtendedNumber) {
        if (!r.read_u8(t.number)) return false;
    }
    const std::uint8_t lvt = first & kLvtMask;
    // Opening and closing exist only for context tags; an application tag with LVT 6 or 7 reaches
    // the `lvt > kExtendedLength` branch and fails.
    if (t.context && lvt == kOpening) {
        t.kind = Tag::Kind::Opening;
    } else if (t.context && lvt == kClosing) {
        t.kind = Tag::Kind::Closing;
    } else if (!t.context && t.number == static_cast<std::uint8_t>(AppTag::Boolean)) {
        // For application Boolean the LVT is the value itself, so only 0 or 1 is accepted.
        if (lvt > 1) return false;
        t.lvt = lvt;
    } else if (lvt == kExtendedLength) {
        std::uint8_t len8;
        if (!r.read_u8(len8)) return false;
        // Example: 0x25 0xFE 0x01 0x2C is application tag 2 with LVT 5, marker 254, then a 16-bit
        // length of 300.
        if (len8 == 254) {
            std::uint16_t len16;
            if (!r.read_u16(len16)) return false;
            t.lvt = len16;
        } else if (len8 == 255) {
            if (!r.read_u32(t.lvt)) return false;
        } else {
            t.lvt = len8;
        }
    } else if (lvt > kExtendedLength) {
        return false;  // application tags cannot open or close
    } else {
        t.lvt = lvt;
    }
    // Boolean (application number 1) is excluded because its LVT is not a length, and opening and
    // closing tags carry no content.
    if (t.kind == Tag::Kind::Value && !(!t.context && t.number == 1) && t.lvt > r.remaining())
        return false;
    in = r;
    out = t;
    return true;
}

bool peek_tag(const Reader& in, Tag& out) {
    Reader r = in;
    return decode_tag(r, out);
}

// Example: number 20, context, length 300 gives 0xFD, then 20, then 254 and 0x01 0x2C; the
// extended number octet always comes before the length octets.
void encode_tag(Writer& out, std::uint8_t number, bool context, std::uint32_t lvt) {
    std::uint8_t first = context ? kContextBit : 0;
    first |= static_cast<std::uint8_t>(number <= 14 ? number << 4 : kExtendedNumber << 4);
    if (lvt <= 4) {
        out.u8(static_cast<std::uint8_t>(first | lvt));
    } else {
        out.u8(first | kExtendedLength);
    }
    if (number > 14) out.u8(number);
    if (lvt <= 4) return;
    // Lengths 254 and 255 cannot go in one octet because those values are the markers for longer
    // lengths.
    if (lvt <= 253) {
        out.u8(static_cast<std::uint8_t>(lvt));
    } else if (lvt <= 0xFFFF) {
        out.u8(254);
        out.u16(static_cast<std::uint16_t>(lvt));
    } else {
        out.u8(255);
        out.u32(lvt);
    }
}

void encode_opening_tag(Writer& out, std::uint8_t number) {
    if (number <= 14) {
        out.u8(static_cast<std::uint8_t>(number << 4 | kContextBit | kOpening));
    } else {
        out.u8(static_cast<std::uint8_t>(kExtendedNumber << 4 | kContextBit | kOpening));
        out.u8(number);
    }
}

void encode_closing_tag(Writer& out, std::uint8_t number) {
    if (number <= 14) {
        out.u8(static_cast<std::uint8_t>(number << 4 | kContextBit | kClosing));
    } else {
        out.u8(static_cast<std::uint8_t>(kExtendedNumber << 4 | kContextBit | kClosing));
        out.u8(number);
    }
}

// Grows n until v shifted by 8n octets' worth of bits is zero; 0 still takes one octet, and 256
// takes two.
unsigned unsigned_octets(std::uint64_t v) {
    unsigned n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
}

// Finds the smallest n whose two's-complement range holds v. Example: -129 falls outside
// -128..127, so it takes 2 octets; 127 takes 1.
unsigned signed_octets(std::int64_t v) {
    unsigned n = 1;
    while (n < 8) {
        const std::int64_t lo = -(std::int64_t{1} << (8 * n - 1));
        const std::int64_t hi = (std::int64_t{1} << (8 * n - 1)) - 1;
        if (v >= lo && v <= hi) break;
        ++n;
    }
    return n;
}

void encode_unsigned(Writer& out, std::uint64_t v) { out.uint(v, unsigned_octets(v)); }

void encode_signed(Writer& out, std::int64_t v) {
    // The cast keeps the two's-complement bit pattern, and the width from signed_octets leaves the
    // sign in the top bit written.
    out.uint(static_cast<std::uint64_t>(v), signed_octets(v));
}

void encode_object_id(Writer& out, ObjectId id) {
    // The type takes the top 10 bits and the instance the low 22; larger inputs are masked.
    // Example: type 8, instance 1234 gives 0x020004D2.
    out.u32(static_cast<std::uint32_t>((id.type & 0x3FFu) << 22 | (id.instance & 0x3FFFFFu)));
}

void encode_app_unsigned(Writer& out, std::uint64_t v) {
    encode_tag(out, static_cast<std::uint8_t>(AppTag::Unsigned), false, unsigned_octets(v));
    encode_unsigned(out, v);
}
void encode_app_signed(Writer& out, std::int64_t v) {
    encode_tag(out, static_cast<std::uint8_t>(AppTag::Signed), false, signed_octets(v));
    encode_signed(out, v);
}
void encode_app_enumerated(Writer& out, std::uint32_t v) {
    encode_tag(out, static_cast<std::uint8_t>(AppTag::Enumerated), false, unsigned_octets(v));
    encode_unsigned(out, v);
}
void encode_app_object_id(Writer& out, ObjectId id) {
    encode_tag(out, static_cast<std::uint8_t>(AppTag::ObjectId), false, 4);
    encode_object_id(out, id);
}
void encode_ctx_unsigned(Writer& out, std::uint8_t tag, std::uint64_t v) {
    encode_tag(out, tag, true, unsigned_octets(v));
    encode_unsigned(out, v);
}
void encode_ctx_signed(Writer& out, std::uint8_t tag, std::int64_t v) {
    encode_tag(out, tag, true, signed_octets(v));
    encode_signed(out, v);
}
void encode_ctx_enumerated(Writer& out, std::uint8_t tag, std::uint32_t v) {
    encode_tag(out, tag, true, unsigned_octets(v));
    encode_unsigned(out, v);
}
void encode_ctx_object_id(Writer& out, std::uint8_t tag, ObjectId id) {
    encode_tag(out, tag, true, 4);
    encode_object_id(out, id);
}

bool decode_unsigned(Reader& in, std::uint32_t len, std::uint64_t& out) {
    // A zero length is refused, although an empty content would otherwise read as 0.
    if (len == 0 || len > 8) return false;
    return in.read_uint(len, out);
}

bool decode_signed(Reader& in, std::uint32_t len, std::int64_t& out) {
    if (len == 0 || len > 8) return false;
    std::uint64_t raw;
    if (!in.read_uint(len, raw)) return false;
    // Example: len 1, raw 0xFF has its top bit set, so the upper 56 bits are filled and the result
    // is -1; at len 8 the value is already full width.
    if (len < 8 && (raw >> (8 * len - 1)) & 1)
        raw |= ~std::uint64_t{0} << (8 * len);  // sign-extend
    out = static_cast<std::int64_t>(raw);
    return true;
}

bool decode_object_id(Reader& in, std::uint32_t len, ObjectId& out) {
    if (len != 4) return false;
    std::uint32_t raw;
    if (!in.read_u32(raw)) return false;
    out.type = static_cast<std::uint16_t>(raw >> 22);
    out.instance = raw & 0x3FFFFF;
    return true;
}

bool decode_app_unsigned(Reader& in, std::uint64_t& out) {
    return decode_tagged(
        in,
        [](Reader& r, std::uint64_t& v) {
            Tag t;
            return decode_tag(r, t) && t.is_application(AppTag::Unsigned) &&
                   decode_unsigned(r, t.lvt, v);
        },
        out);
}

bool decode_app_enumerated(Reader& in, std::uint32_t& out) {
    return decode_tagged(
        in,
        [](Reader& r, std::uint32_t& v) {
            Tag t;
            std::uint64_t wide;
            // An enumerated is limited to 4 octets so that the value fits the 32-bit output, while
            // an unsigned may take up to 8.
            if (!decode_tag(r, t) || !t.is_application(AppTag::Enumerated) || t.lvt > 4)
                return false;
            if (!decode_unsigned(r, t.lvt, wide)) return false;
            v = static_cast<std::uint32_t>(wide);
            return true;
        },
        out);
}

bool decode_app_object_id(Reader& in, ObjectId& out) {
    return decode_tagged(
        in,
        [](Reader& r, ObjectId& v) {
            Tag t;
            return decode_tag(r, t) && t.is_application(AppTag::ObjectId) &&
                   decode_object_id(r, t.lvt, v);
        },
        out);
}

bool decode_ctx_unsigned(Reader& in, std::uint8_t tag, std::uint64_t& out) {
    return decode_tagged(
        in,
        [tag](Reader& r, std::uint64_t& v) {
            Tag t;
            return decode_tag(r, t) && t.is_context(tag) && decode_unsigned(r, t.lvt, v);
        },
        out);
}

bool decode_ctx_enumerated(Reader& in, std::uint8_t tag, std::uint32_t& out) {
    return decode_tagged(
        in,
        [tag](Reader& r, std::uint32_t& v) {
            Tag t;
            std::uint64_t wide;
            // The same 4-octet limit as the application enumerated keeps the narrowing below
            // lossless.
            if (!decode_tag(r, t) || !t.is_context(tag) || t.lvt > 4) return false;
            if (!decode_unsigned(r, t.lvt, wide)) return false;
            v = static_cast<std::uint32_t>(wide);
            return true;
        },
        out);
}

bool decode_ctx_object_id(Reader& in, std::uint8_t tag, ObjectId& out) {
    return decode_tagged(
        in,
        [tag](Reader& r, ObjectId& v) {
            Tag t;
            return decode_tag(r, t) && t.is_context(tag) && decode_object_id(r, t.lvt, v);
        },
        out);
}

// The reader must stand just after the opening tag; the loop ends at the first closing tag met at
// depth 0, which must carry `number`.
bool take_enclosed(Reader& r, std::uint8_t number, std::span<const std::uint8_t>& data) {
    Reader probe = r;
    // Holds the numbers of the openings still unclosed, so each closing tag can be matched with
    // the most recent one.
    std::array<std::uint8_t, kMaxNesting> open{};
    std::size_t depth = 0;
    while (true) {
        const std::size_t before = probe.position();
        Tag t;
        if (!decode_tag(probe, t)) return false;
        if (t.kind == Tag::Kind::Opening) {
            // Nesting deeper than kMaxNesting fails rather than writing past the array.
            if (depth == open.size()) return false;
            open[depth++] = t.number;
        } else if (t.kind == Tag::Kind::Closing) {
            if (depth == 0) {
                if (t.number != number) return false;
                // `data` runs from the start position up to the first octet of the closing tag;
                // assigning probe then consumes that closing tag.
                data = r.rest().first(before - r.position());
                r = probe;
                return true;
            }
            if (open[--depth] != t.number) return false;
        } else if (!t.is_application(AppTag::Boolean)) {
            if (!probe.skip(t.lvt)) return false;
        }
    }
}

}  // namespace bacstack
