/*
 * Turns text into Values for writing, keyed by an application tag number. parse sends tags 0..12
 * to the primitive readers and a few named constructed tags to their own grammars, and fails for
 * any tag without a text form. Numbers go through the strto*_l functions in a shared C locale and
 * must fill the whole text, apart from surrounding white space; dates, times and object
 * identifiers go through the Fields cursor. The schedule and destination forms are cut up with
 * split, which ignores separators inside brackets, and enclosed; schedule values come back through
 * parse_primitive, which reuses parse but accepts only tags 0..12.
 */
#include "bacstack/value_parse.hpp"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "bacstack/names.hpp"

namespace bacstack {

namespace {

// These tests accept ASCII only and do not depend on the process locale, unlike the <cctype>
// functions.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for an empty view as well, so a number with nothing after it passes the trailing-text
// checks.
bool only_space(std::string_view s) {
    for (char c : s)
        if (!is_space(c)) return false;
    return true;
}

// Numbers are read in the C locale whatever the process has set.
struct LocaleDeleter {
    void operator()(locale_t l) const noexcept { freelocale(l); }
};
using LocaleHandle = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

// Created once on first use as a function-local static and freed by the deleter at exit; every
// caller shares the same handle.
locale_t c_locale() {
    static const LocaleHandle handle(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr)));
    return handle.get();
}

// The C conversions need a terminated copy; the whole text must be one number, with
// white space around it at most.
std::optional<long long> to_signed(std::string_view text) {
    // Base 0 follows the C prefix rules: "0x1F" reads as 31 and "010" as 8. errno is cleared first
    // so that ERANGE refers to this call; no digits (end at the start) or any non-space after the
    // number fails.
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const long long v = strtoll_l(s.c_str(), &end, 0, c_locale());
    if (end == s.c_str() || errno == ERANGE ||
        !only_space(std::string_view(s).substr(end - s.c_str())))
        return std::nullopt;
    return v;
}

std::optional<unsigned long long> to_unsigned(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    // Leading spaces are skipped only to find the sign; the conversion below still receives the
    // whole text.
    if (i < text.size() && text[i] == '-') return std::nullopt;  // strtoull would wrap it
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull_l(s.c_str(), &end, 0, c_locale());
    if (end == s.c_str() || errno == ERANGE ||
        !only_space(std::string_view(s).substr(end - s.c_str())))
        return std::nullopt;
    return v;
}

// strtod also accepts forms such as "inf", "nan" and hexadecimal floats, which pass through; a
// magnitude out of double range sets ERANGE and fails.
std::optional<double> to_double(std::string_view text) {
    const std::string s(text);
    char* end = nullptr;
    errno = 0;
    const double v = strtod_l(s.c_str(), &end, c_locale());
    if (end == s.c_str() || errno == ERANGE ||
        !only_space(std::string_view(s).substr(end - s.c_str())))
        return std::nullopt;
    return v;
}

// The smallest magnitude that rounds to infinity as a float: FLT_MAX plus half its ulp.
const double kFloatOverflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);

// Infinities and NaN from the text pass through. A finite value at or above 2^128 - 2^103
// (FLT_MAX, which is 2^128 - 2^104, plus half its 2^104 ulp) would round to infinity in the cast,
// so it fails instead.
std::optional<float> to_float(std::string_view text) {
    const auto d = to_double(text);
    if (!d || (std::isfinite(*d) && std::fabs(*d) >= kFloatOverflow)) return std::nullopt;
    return static_cast<float>(*d);
}

// A small cursor for the field forms ("2025/12/9:2", "6:30:15.50"), each field a decimal
// of limited digits as scanf's "%4d" reads it.
struct Fields {
    std::string_view s;
    // Advances only on a successful read, so a failed number or literal leaves the cursor where it
    // was.
    std::size_t pos = 0;

    // Example: with max_digits 4, "12345" reads 1234 and leaves "5" for the next step, as %4d
    // would; a sign with no digits after it fails.
    bool number(std::size_t max_digits, long& out) {
        std::size_t p = pos;
        while (p < s.size() && is_space(s[p])) ++p;
        bool negative = false;
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
        long v = 0;
        std::size_t digits = 0;
        while (p < s.size() && is_digit(s[p]) && digits < max_digits) {
            v = v * 10 + (s[p++] - '0');
            ++digits;
        }
        if (digits == 0) return false;
        pos = p;
        out = negative ? -v : v;
        return true;
    }
    bool literal(char c) {
        if (pos < s.size() && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    bool peek(char c) const { return pos < s.size() && s[pos] == c; }
    // Trailing white space is allowed; any other remaining character fails the whole parse.
    bool at_end() const { return only_space(s.substr(pos)); }
};

// 1 = Monday .. 7 = Sunday, proleptic Gregorian; fields out of range still give 1..7.
std::uint8_t weekday(long y, long m, long d) {
    // Days from civil (H. Hinnant), with the month folded into 1..12 first.
    y += (m - 1) / 12;
    // Integer division truncates toward zero, so month 0 leaves y as it is and gives m = 0, which
    // the next step turns into December of the year before; month 13 becomes January of the next
    // year.
    m = (m - 1) % 12 + 1;
    if (m <= 0) {
        m += 12;
        --y;
    }
    // Years are counted from March, so the leap day falls at the end of the year; January and
    // February count toward the previous year.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long days = era * 146097 + doe - 719468;  // 0 = Thursday 1970-01-01
    // Example: days 0 (1970-01-01) gives (0 + 7 + 3) % 7 = 3, Thursday with Monday as 0, returned
    // as 4. The +7 lifts the negative remainders that dates before 1970 produce.
    const long wd = ((days % 7) + 7 + 3) % 7;       // 0 = Monday
    return static_cast<std::uint8_t>(wd + 1);
}

// The year takes up to four digits, and the month and day up to three each. With allow_weekday, a
// ':' followed by a number gives the weekday as written; otherwise the weekday is computed from
// the fields.
bool date_fields(Fields& f, bool allow_weekday, Date& out) {
    long y, m, d, w;
    if (!f.number(4, y) || !f.literal('/') || !f.number(3, m) || !f.literal('/') || !f.number(3, d))
        return false;
    out.year = static_cast<std::uint16_t>(y);
    out.month = static_cast<std::uint8_t>(m);
    out.day = static_cast<std::uint8_t>(d);
    if (allow_weekday && f.literal(':')) {
        if (!f.number(3, w)) return false;
        out.wday = static_cast<std::uint8_t>(w);
    } else {
        out.wday = weekday(y, m, d);
    }
    return true;
}

// h:m[:s[.hh]]; with `hour_alone` a lone hour is enough (the date-time form).
bool time_fields(Fields& f, bool hour_alone, Time& out) {
    // Parts not given stay zero. Example: "6:30:15.5" gives 6, 30, 15 and hundredths 5, because
    // the fraction is read as a whole number of up to three digits.
    long h, m = 0, s = 0, hh = 0;
    if (!f.number(3, h)) return false;
    if (f.literal(':')) {
        if (!f.number(3, m)) return false;
        if (f.literal(':')) {
            if (!f.number(3, s)) return false;
            if (f.literal('.') && !f.number(3, hh)) return false;
        }
    } else if (!hour_alone) {
        return false;
    }
    out = Time{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m),
               static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(hh)};
    return true;
}

// Example: "8:1234" gives type 8 and instance 1234; the type takes up to four digits and the
// instance up to seven.
bool object_id_fields(Fields& f, ObjectId& out) {
    long type, instance;
    if (!f.number(4, type) || !f.literal(':') || !f.number(7, instance)) return false;
    // Out-of-range numbers would be cut to other objects on the wire.
    if (type < 0 || type > static_cast<long>(kMaxObjectType) || instance < 0 ||
        instance > static_cast<long>(kMaxInstance))
        return false;
    out = ObjectId{static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(instance)};
    return true;
}

bool parse_date(std::string_view text, Date& out) {
    Fields f{text};
    return date_fields(f, true, out) && f.at_end();
}

bool parse_time(std::string_view text, Time& out) {
    Fields f{text};
    return time_fields(f, false, out) && f.at_end();
}

bool parse_date_time(std::string_view text, DateTime& out) {
    Fields f{text};
    if (!date_fields(f, false, out.date)) return false;
    // The time is optional after '-' and may be a bare hour: "2025/12/9-6" reads 6:00:00.00.
    // Without '-', out.time keeps what it already held.
    if (f.literal('-') && !time_fields(f, true, out.time)) return false;
    return f.at_end();
}

// The form is object,property[,index[,device]], for example "8:1,85,-1,8:1"; an index of -1 stands
// for kArrayAll, and a device may follow only an index.
bool parse_reference(std::string_view text, DeviceObjectPropertyReference& out) {
    Fields f{text};
    long property, index;
    if (!object_id_fields(f, out.object) || !f.literal(',') || !f.number(10, property))
        return false;
    // Property identifiers are limited to 22 bits, 0..0x3FFFFF.
    if (property < 0 || property > 0x3FFFFF) return false;
    out.property = static_cast<std::uint32_t>(property);
    if (f.literal(',')) {
        if (!f.number(10, index) || index < -1 || index > 0xFFFFFFFFL) return false;
        out.array_index = index == -1 ? kArrayAll : static_cast<std::uint32_t>(index);
        if (f.literal(',') && !object_id_fields(f, out.device)) return false;
    }
    return f.at_end();
}

// Every character that is not a letter or digit separates pairs, and each letter or digit starts a
// two-character pair. Example: "0A ff" gives 0x0A and 0xFF. Empty text gives an empty string,
// while text made only of separators fails.
bool parse_octets(std::string_view text, OctetString& out) {
    auto hex = [](char c) -> int {
        if (is_digit(c)) return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.bytes.clear();
    if (text.empty()) return true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_alnum(text[i])) continue;
        if (i + 1 == text.size()) return false;  // half a pair
        // The pair is read as hexadecimal as far as it goes: "0x" is 0, "1 " is 1.
        int v = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const int d = hex(text[k]);
            if (d < 0) break;
            v = v * 16 + d;
        }
        // The output stops at kMaxParsedOctets; a further pair fails the whole parse.
        if (out.bytes.size() == kMaxParsedOctets) return false;
        out.bytes.push_back(static_cast<std::uint8_t>(v));
        ++i;
    }
    return !out.bytes.empty();
}

// Every character other than '0' and '1' is ignored, so "1,0,1" and "101" give the same three
// bits; non-empty text with no 0 or 1 fails, and more than kMaxParsedBits bits fail.
bool parse_bits(std::string_view text, BitString& out) {
    out.bits.clear();
    if (text.empty()) return true;
    for (char c : text) {
        if (c != '0' && c != '1') continue;
        if (out.bits.size() == kMaxParsedBits) return false;
        out.bits.push_back(c == '1');
    }
    return !out.bits.empty();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Splits at `sep` outside brackets and parentheses.
std::vector<std::string_view> split(std::string_view s, char sep) {
    // Example: "a;[b;c];d" splits into "a", "[b;c]" and "d". At least one part is always returned,
    // empty input giving one empty part, and a closer at depth 0 is ignored.
    std::vector<std::string_view> parts;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '[' || c == '(') ++depth;
        if ((c == ']' || c == ')') && depth > 0) --depth;
        if (c == sep && depth == 0) {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    parts.push_back(s.substr(start));
    return parts;
}

// "(...)" -> "..."; "[...]" -> "...".
std::optional<std::string_view> enclosed(std::string_view s, char open, char close) {
    // The text is trimmed before the check, so "  [x] " gives "x" and "()" gives an empty view.
    s = trim(s);
    if (s.size() < 2 || s.front() != open || s.back() != close) return std::nullopt;
    return s.substr(1, s.size() - 2);
}

// Declared ahead because parse_weekly_schedule calls it, while it in turn calls parse, which
// reaches parse_weekly_schedule.
std::optional<PrimitiveValue> parse_primitive(std::uint32_t tag, std::string_view text);

// (T; Mon: [6:00 21.5, 18:00 null]; Tue: [...]; ...): T is the tag of the values, by
// number or by name; the day names are optional; at most seven days, missing days are
// empty. Day names are not checked: the days count from Monday in the order given.
// Unlike the reference parser, an empty day stays empty.
bool parse_weekly_schedule(std::string_view text, WeeklySchedule& out) {
    const auto inner = enclosed(text, '(', ')');
    if (!inner) return false;
    const auto parts = split(*inner, ';');
    // The first part is the value tag, and one to kDaysPerWeek day parts must follow it.
    if (parts.size() < 2 || parts.size() > 1 + kDaysPerWeek) return false;
    const std::string_view tag_text = trim(parts[0]);
    // The tag may be a name or a number; a number above 32 bits is refused before the cast.
    std::optional<std::uint32_t> tag = application_tag_from_name(tag_text);
    if (!tag) {
        const auto n = to_unsigned(tag_text);
        if (n && *n <= 0xFFFFFFFFull) tag = static_cast<std::uint32_t>(*n);
    }
    PrimitiveValue probe;
    // zero_primitive must accept the tag, so a schedule whose tag it refuses fails before any day
    // is read.
    if (!tag || !zero_primitive(*tag, probe)) return false;
    for (std::size_t d = 1; d < parts.size(); ++d) {
        std::string_view day = trim(parts[d]);
        // A day that does not start with '[' must carry a label ending in ':'; the label text is
        // dropped unchecked.
        if (!day.empty() && day.front() != '[') {
            const auto colon = day.find(':');
            if (colon == std::string_view::npos) return false;
            day = trim(day.substr(colon + 1));
        }
        const auto entries = enclosed(day, '[', ']');
        if (!entries) return false;
        auto& list = out.days[d - 1];
        // An empty "[]" leaves that day's list as it already was.
        if (trim(*entries).empty()) continue;
        for (std::string_view entry : split(*entries, ',')) {
            entry = trim(entry);
            // Example: in "6:00 21.5" the time ends at the first white space and the trimmed rest
            // is the value; "null" in any case gives Null whatever the tag.
            std::size_t gap = 0;
            while (gap < entry.size() && !is_space(entry[gap])) ++gap;
            TimeValue tv;
            if (!parse_time(entry.substr(0, gap), tv.time)) return false;
            const std::string_view value = trim(entry.substr(gap));
            if (equal_ignoring_ascii_case(value, "null")) {
                tv.value = Null{};
            } else {
                auto v = parse_primitive(*tag, value);
                if (!v) return false;
                tv.value = std::move(*v);
            }
            // A day holding kMaxTimeValues entries fails on the next one, matching the decoder's
            // limit.
            if (list.size() == kMaxTimeValues) return false;
            list.push_back(std::move(tv));
        }
    }
    return true;
}

// (ValidDays=[1,2,3];FromTime=6:00;ToTime=18:00;Recipient=Device(type=8,instance=N);
//  ProcessIdentifier=N;ConfirmedNotify=false;Transitions=[to-offnormal,to-fault,to-normal])
// Days are 1 = Monday .. 7 = Sunday. A Recipient is required; the other members default
// to every day, the whole day, process 0, unconfirmed, every transition.
bool parse_destination(std::string_view text, Destination& out) {
    const auto inner = enclosed(text, '(', ')');
    if (!inner) return false;
    // Defaults are set before the members are read, so a member given twice keeps its last value,
    // and ValidDays or Transitions given as "[]" clear every bit.
    out.valid_days.bits.assign(kDaysPerWeek, true);
    out.from_time = Time{0, 0, 0, 0};
    out.to_time = Time{23, 59, 59, 99};
    out.process_identifier = 0;
    out.issue_confirmed_notifications = false;
    out.transitions.bits.assign(3, true);
    bool recipient = false;
    for (std::string_view member : split(*inner, ';')) {
        member = trim(member);
        if (member.empty()) continue;
        const auto eq = member.find('=');
        if (eq == std::string_view::npos) return false;
        const std::string_view key = trim(member.substr(0, eq));
        const std::string_view value = trim(member.substr(eq + 1));
        if (equal_ignoring_ascii_case(key, "ValidDays")) {
            const auto list = enclosed(value, '[', ']');
            if (!list) return false;
            out.valid_days.bits.assign(kDaysPerWeek, false);
            if (trim(*list).empty()) continue;
            for (std::string_view day : split(*list, ',')) {
                const auto n = to_unsigned(day);
                // Day n sets bit n - 1, so 1 (Monday) is bit 0 and 7 (Sunday) is bit 6.
                if (!n || *n < 1 || *n > kDaysPerWeek) return false;
                out.valid_days.bits[*n - 1] = true;
            }
        } else if (equal_ignoring_ascii_case(key, "FromTime")) {
            if (!parse_time(value, out.from_time)) return false;
        } else if (equal_ignoring_ascii_case(key, "ToTime")) {
            if (!parse_time(value, out.to_time)) return false;
        } else if (equal_ignoring_ascii_case(key, "Recipient")) {
            // "Device" is matched without regard to case; enclosed trims the rest, so spaces
            // before the parenthesised arguments are allowed.
            if (value.size() < 6 || !equal_ignoring_ascii_case(value.substr(0, 6), "Device"))
                return false;
            const auto args = enclosed(value.substr(6), '(', ')');
            if (!args) return false;
            ObjectId device{8, 0};
            bool instance = false;
            for (std::string_view arg : split(*args, ',')) {
                const auto aeq = arg.find('=');
                if (aeq == std::string_view::npos) return false;
                const std::string_view name = trim(arg.substr(0, aeq));
                // The number is converted before the name is checked; an argument named neither
                // type nor instance fails.
                const auto n = to_unsigned(arg.substr(aeq + 1));
                if (equal_ignoring_ascii_case(name, "type")) {
                    if (!n || *n != 8) return false;  // a recipient device is a device
                } else if (equal_ignoring_ascii_case(name, "instance")) {
                    if (!n || *n > kMaxInstance) return false;
                    device.instance = static_cast<std::uint32_t>(*n);
                    instance = true;
                } else {
                    return false;
                }
            }
            // The instance is required; the type may be left out, since device starts as type 8.
            if (!instance) return false;
            out.recipient = device;
            recipient = true;
        } else if (equal_ignoring_ascii_case(key, "ProcessIdentifier")) {
            const auto n = to_unsigned(value);
            if (!n || *n > 0xFFFFFFFFull) return false;
            out.process_identifier = static_cast<std::uint32_t>(*n);
        } else if (equal_ignoring_ascii_case(key, "ConfirmedNotify")) {
            if (equal_ignoring_ascii_case(value, "true")) {
                out.issue_confirmed_notifications = true;
            } else if (equal_ignoring_ascii_case(value, "false")) {
                out.issue_confirmed_notifications = false;
            } else {
                return false;
            }
        } else if (equal_ignoring_ascii_case(key, "Transitions")) {
            const auto list = enclosed(value, '[', ']');
            if (!list) return false;
            // The bits are ordered to-offnormal, to-fault, to-normal; names are matched without
            // regard to case.
            out.transitions.bits.assign(3, false);
            if (trim(*list).empty()) continue;
            for (std::string_view name : split(*list, ',')) {
                name = trim(name);
                if (equal_ignoring_ascii_case(name, "to-offnormal")) {
                    out.transitions.bits[0] = true;
                } else if (equal_ignoring_ascii_case(name, "to-fault")) {
                    out.transitions.bits[1] = true;
                } else if (equal_ignoring_ascii_case(name, "to-normal")) {
                    out.transitions.bits[2] = true;
                } else {
                    return false;
                }
            }
        } else {
            return false;
        }
    }
    // Succeeds only if some Recipient member was read, whatever else was given.
    return recipient;
}

// Tags 0..12 are the primitive application tags, followed by the named constructed tags; every
// other tag fails.
std::optional<ValueData> parse(std::uint32_t tag, std::string_view text) {
    switch (tag) {
        case 0:
            // Null ignores the text entirely.
            return ValueData{Null{}};
        case 1: {
            if (equal_ignoring_ascii_case(text, "true") ||
                equal_ignoring_ascii_case(text, "active"))
                return ValueData{true};
            if (equal_ignoring_ascii_case(text, "false") ||
                equal_ignoring_ascii_case(text, "inactive"))
                return ValueData{false};
            // Besides the words, any integer is accepted: "2" is true and "0x0" is false.
            const auto v = to_signed(text);
            if (!v) return std::nullopt;
            return ValueData{*v != 0};
        }
        case 2: {
            const auto v = to_unsigned(text);
            if (!v) return std::nullopt;
            return ValueData{static_cast<std::uint64_t>(*v)};
        }
        case 3: {
            const auto v = to_signed(text);
            if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
            return ValueData{static_cast<std::int32_t>(*v)};
        }
        case 4: {
            const auto v = to_float(text);
            if (!v) return std::nullopt;
            return ValueData{*v};
        }
        case 5: {
            const auto v = to_double(text);
            if (!v) return std::nullopt;
            return ValueData{*v};
        }
        case 6: {
            OctetString o;
            if (!parse_octets(text, o)) return std::nullopt;
            return ValueData{std::move(o)};
        }
        case 7:
            if (text.size() > kMaxParsedCharacters) return std::nullopt;
            // The text is kept byte for byte, untrimmed, and marked as UTF-8.
            return ValueData{CharacterString{charset::kUtf8, std::string(text)}};
        case 8: {
            BitString b;
            if (!parse_bits(text, b)) return std::nullopt;
            return ValueData{std::move(b)};
        }
        case 9: {
            const auto v = to_unsigned(text);
            if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
            return ValueData{Enumerated{static_cast<std::uint32_t>(*v)}};
        }
        case 10: {
            Date d;
            if (!parse_date(text, d)) return std::nullopt;
            return ValueData{d};
        }
        case 11: {
            Time t;
            if (!parse_time(text, t)) return std::nullopt;
            return ValueData{t};
        }
        case 12: {
            Fields f{text};
            ObjectId id;
            if (!object_id_fields(f, id) || !f.at_end()) return std::nullopt;
            return ValueData{id};
        }
        case application_tag::bacnet_date_time: {
            DateTime dt;
            if (!parse_date_time(text, dt)) return std::nullopt;
            return ValueData{dt};
        }
        case application_tag::bacnet_time_stamp: {
            Time t;
            // Order matters: "6:30" is a time and "2025/12/9-6:30" a date-time, while "12" fails
            // both (no ':' and no '/') before being read as sequence number 12.
            if (parse_time(text, t)) return ValueData{TimeStamp{t}};
            DateTime dt;
            if (parse_date_time(text, dt)) return ValueData{TimeStamp{dt}};
            const auto seq = to_unsigned(text);
            if (seq && *seq <= 0xFFFF)
                return ValueData{TimeStamp{static_cast<std::uint16_t>(*seq)}};
            return std::nullopt;
        }
        case application_tag::bacnet_device_object_property_reference: {
            DeviceObjectPropertyReference r;
            if (!parse_reference(text, r)) return std::nullopt;
            return ValueData{r};
        }
        case application_tag::bacnet_destination: {
            Destination d;
            if (!parse_destination(text, d)) return std::nullopt;
            return ValueData{std::move(d)};
        }
        case application_tag::bacnet_weekly_schedule: {
            WeeklySchedule w;
            if (!parse_weekly_schedule(text, w)) return std::nullopt;
            return ValueData{std::move(w)};
        }
        case application_tag::bacnet_scale: {
            Scale s;
            // The form depends only on a '.': "1.0" is a float scale, "10" and "0x10" are
            // integers, and "1e3" fails because to_signed stops at 'e'.
            if (text.find('.') != std::string_view::npos) {
                const auto v = to_float(text);
                if (!v) return std::nullopt;
                s.is_float = true;
                s.float_scale = *v;
            } else {
                const auto v = to_signed(text);
                if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
                s.integer_scale = static_cast<std::int32_t>(*v);
            }
            return ValueData{s};
        }
        default:
            // Reserved tags, the "no tag" marker 16, and constructed types without a text
            // form (date range, calendar entry, special event, ...): reading nothing and
            // reporting success would write zeros to the device.
            return std::nullopt;
    }
}

std::optional<PrimitiveValue> parse_primitive(std::uint32_t tag, std::string_view text) {
    // Tags above 12 are refused before parse runs, so no constructed grammar is tried; the visit
    // then moves the ValueData alternative back into a PrimitiveValue.
    if (tag > 12) return std::nullopt;
    auto v = parse(tag, text);
    if (!v) return std::nullopt;
    return std::visit(
        [](auto&& alt) -> std::optional<PrimitiveValue> {
            if constexpr (std::is_constructible_v<PrimitiveValue, decltype(alt)>) {
                return PrimitiveValue{std::move(alt)};
            } else {
                return std::nullopt;
            }
        },
        std::move(*v));
}

}  // namespace

// out is assigned only on success; on failure it keeps its previous value.
bool parse_application_data(std::uint32_t tag, std::string_view text, Value& out) {
    auto v = parse(tag, text);
    if (!v) return false;
    out.data = std::move(*v);
    return true;
}

}  // namespace bacstack
