/*
 * Reads and replaces whole files through raw POSIX descriptors held in UniqueFd. Reads loop until
 * end of file, retrying reads cut short by a signal. Replacement writes a ".new" sibling, syncs
 * it, then renames it over the target, unlinking the sibling when a step fails.
 */
#include "discovery/text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/unique_fd.hpp"

namespace discovery {

namespace {

std::string reason(const std::string& path, int code) { return path + ": " + std::strerror(code); }

// write may take fewer octets than asked, so the loop moves past what was written until nothing is
// left; EINTR retries without moving.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> read_text_file(const std::string& path, Missing missing,
                                          std::string& error) {
    const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // ENOENT under Missing::Empty yields an empty text rather than an error; every other open
        // failure sets `error`.
        if (errno == ENOENT && missing == Missing::Empty) return std::string();
        error = reason(path, errno);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            error = reason(path, errno);
            return std::nullopt;
        }
    }
}

bool replace_text_file(const std::string& path, const std::string& text, std::string& error) {
    const std::string temporary = path + ".new";
    {
        const support::UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640));
        if (!fd) {
            error = reason(temporary, errno);
            return false;
        }
        if (!write_all(fd.get(), text) || ::fsync(fd.get()) != 0) {
            error = reason(temporary, errno);
            (void)::unlink(temporary.c_str());
            return false;
        }
    }
    // rename replaces path in one step only within one file system, which is why the temporary
    // file is named beside path rather than elsewhere.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = reason(path, errno);
        (void)::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace discovery
