/*
 * Keeps a VMAC across runs as a file of six hexadecimal digits and a newline. load_vmac takes the
 * file from a single read, rejects anything but that exact form, and then checks that the value
 * lies in the random range; a missing file is the only failure that leaves `problem` empty.
 * save_vmac writes, syncs and closes a temporary file beside the target, then renames it over the
 * target, so `path` holds either the old or the new content.
 */
#include "bacstack/vmac_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bacstack/vmac_table.hpp"
#include "support/unique_fd.hpp"

namespace bacstack {

namespace {

constexpr std::size_t kDigits = 6;
constexpr mode_t kFileMode = 0640;

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Gives -1 for any non-hex character, which load_vmac treats as a malformed file. Upper and lower
// case are both accepted.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Vmac> load_vmac(const std::string& path, std::string& problem) {
    problem.clear();
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno != ENOENT) problem = failed(path);
        return std::nullopt;
    }
    // One octet more than a good file holds, so that a longer one is told apart.
    std::array<char, kDigits + 2> text{};
    ssize_t n;
    do {
        n = ::read(fd.get(), text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        problem = failed(path);
        return std::nullopt;
    }
    const auto size = static_cast<std::size_t>(n);
    // The read must return exactly 7 octets with the newline last. "4A1B2C\n" passes, while
    // "4A1B2C" (6 octets) or "4A1B2C\n\n" (8 octets) fail.
    if (size != kDigits + 1 || text[kDigits] != '\n') {
        problem = path + ": not a VMAC (six hexadecimal digits)";
        return std::nullopt;
    }
    Vmac vmac = 0;
    for (std::size_t i = 0; i < kDigits; ++i) {
        const int v = hex_value(text[i]);
        if (v < 0) {
            problem = path + ": not a VMAC (six hexadecimal digits)";
            return std::nullopt;
        }
        // Each digit shifts in four bits, so "4A1B2C" becomes 0x4A1B2C.
        vmac = vmac << 4 | static_cast<Vmac>(v);
    }
    // Well-formed text can still be refused here: "00002A" parses to 0x2A, which is below
    // 0x400000.
    if (vmac < kRandomVmacFirst || vmac > kRandomVmacLast) {
        problem = path + ": not a random VMAC (400000 to 7FFFFF)";
        return std::nullopt;
    }
    return vmac;
}

bool save_vmac(const std::string& path, Vmac vmac, std::string& error) {
    const std::string temporary = path + ".new";
    (void)::unlink(temporary.c_str());  // a leftover of a write cut short
    support::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!fd) {
        error = failed(temporary);
        return false;
    }
    char text[16];
    // %06X pads to six digits, so 0x400001 becomes "400001\n" with length 7.
    const int length = std::snprintf(text, sizeof text, "%06X\n", static_cast<unsigned>(vmac));
    // The mode asked for at creation is cut by the umask; the file gets exactly its own.
    bool ok = ::fchmod(fd.get(), kFileMode) == 0 &&
              ::write(fd.get(), text, static_cast<std::size_t>(length)) == length &&
              ::fsync(fd.get()) == 0;
    if (ok) {
        // release() passes the descriptor to close so UniqueFd does not close it a second time.
        // The rename comes only after fsync and a successful close.
        ok = ::close(fd.release()) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        // errno comes from whichever step failed, but the message names the target path.
        error = failed(path);
        (void)::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace bacstack
