// Whole small text files in and out through close-on-exec descriptors: the configuration
// read for the channels' units, and the list of published discovery topics.
#pragma once

#include <optional>
#include <string>

namespace discovery {

enum class Missing { Empty, Error };

// The file's octets. A file that does not exist gives an empty text with Missing::Empty and
// nothing with Missing::Error; nothing, with "<path>: <reason>" in `error`, on any other
// failure.
std::optional<std::string> read_text_file(const std::string& path, Missing missing,
                                          std::string& error);

// Writes `text` beside `path` (mode 0640 less the umask), syncs it and renames it over
// `path`: a crash leaves the old file or the new one. False with the reason in `error`.
bool replace_text_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace discovery
