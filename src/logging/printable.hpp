// Text from outside (MQTT payloads, strings a device sends) made safe to write into a log
// line whatever octets it holds.
#pragma once

#include <string>
#include <string_view>

namespace logging {

// The text with every octet that is not part of well-formed UTF-8, and every control
// character (C0, DEL and the C1 range U+0080..U+009F, which terminals act on), written as
// \xNN with two upper-case hex digits, one escape per octet. Everything else, backslashes
// included, is copied as it is. The result is valid UTF-8 without control characters, so a
// payload can neither break a log line nor send a terminal escape sequence.
std::string printable(std::string_view text);

}  // namespace logging
