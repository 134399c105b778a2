/*
 * Loads or creates the node's lasting SC identity. load_sc_identity draws a fresh VMAC and UUID
 * first. With a directory, load_or_make tries read_hex on each file and, if that fails, keeps the
 * fresh value and writes it back through write_atomically. The two files are settled one after the
 * other and independently, so one can be kept while the other is remade.
 */
#include "bacstack/sc_identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

namespace bacstack {

namespace {

// Both files sit directly in the given directory, each holding one value as lowercase hex and a
// newline.
constexpr const char* kVmacFile = "bacnet-sc-vmac";
constexpr const char* kUuidFile = "bacnet-sc-uuid";

// Closes a descriptor when it goes.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands ownership back so the caller can close and check the result itself; the destructor
    // then closes nothing.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Two lowercase digits per octet, high nibble first: 0x2A becomes "2a".
std::string to_hex(std::span<const std::uint8_t> octets) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (const std::uint8_t o : octets) {
        s += kDigits[o >> 4];
        s += kDigits[o & 0x0F];
    }
    return s;
}

// Either case is accepted, so hand-edited uppercase hex still reads; -1 marks any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The octets of a file holding exactly `out.size()` octets as hex (a final newline allowed).
// Only a regular file with a single link counts, never one reached through a symbolic link.
bool read_hex(const std::string& path, std::span<std::uint8_t> out) {
    // O_NONBLOCK keeps the open from waiting on a FIFO at the path; fstat then rejects it as not a
    // regular file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    char buffer[80];
    // One read of at most 80 characters. An N-octet value needs exactly 2N hex digits, optionally
    // followed by one newline; any other length fails.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) return false;
    std::size_t length = static_cast<std::size_t>(n);
    if (length > 0 && buffer[length - 1] == '\n') --length;
    if (length != out.size() * 2) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_digit(buffer[2 * i]);
        const int lo = hex_digit(buffer[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Writes through a new temporary file renamed over the old one (or over whatever was planted
// there), so a crash leaves either. Made by root in another user's directory, the file is
// given to that user, as the cache is.
bool write_atomically(const std::string& directory, const std::string& path,
                      const std::string& text, std::string& error) {
    // The fixed temporary name is removed first so that O_EXCL can create it afresh, and
    // O_NOFOLLOW refuses a symbolic link there.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    {
        Fd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640));
        struct stat dir {};
        if (fd.get() >= 0 && ::geteuid() == 0 && ::stat(directory.c_str(), &dir) == 0 &&
            dir.st_uid != 0)
            (void)::fchown(fd.get(), dir.st_uid, dir.st_gid);
        if (fd.get() < 0 ||
            ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd.get()) != 0) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            ::unlink(temporary.c_str());
            return false;
        }
        // Closed through release() so that a close error is reported before the rename makes the
        // file current.
        if (::close(fd.release()) != 0) {
            error = "cannot write " + temporary + ": " + std::strerror(errno);
            ::unlink(temporary.c_str());
            return false;
        }
    }
    // rename replaces the path in one step, so a reader sees either the old file or the whole new
    // one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

template <std::size_t N>
bool load_or_make(const std::string& directory, const char* name,
                  std::array<std::uint8_t, N>& value, std::array<std::uint8_t, N> made,
                  std::string& error) {
    const std::string path = directory + "/" + name;
    if (read_hex(path, value)) return true;
    // The fresh value is kept even when the write fails; the caller then returns false without
    // using it.
    value = made;
    return write_atomically(directory, path, to_hex(value) + "\n", error);
}

}  // namespace

void system_random_bytes(std::uint8_t* out, std::size_t length) {
    while (length > 0) {
        // getrandom may fill less than asked or be interrupted by a signal; the loop advances by
        // what was filled and retries on EINTR.
        const ssize_t n = ::getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        out += n;
        length -= static_cast<std::size_t>(n);
    }
}

ScVmac make_random_vmac(const ScRandomBytes& random) {
    ScVmac vmac{};
    random(vmac.data(), vmac.size());
    // Keeps the random high nibble of octet 0 and forces its low nibble to 0x2; every other octet
    // stays random.
    vmac[0] = static_cast<std::uint8_t>((vmac[0] & 0xF0) | 0x02);
    return vmac;
}

ScUuid make_random_uuid(const ScRandomBytes& random) {
    ScUuid uuid{};
    random(uuid.data(), uuid.size());
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

bool load_sc_identity(const std::string& directory, const ScRandomBytes& random, ScIdentity& out,
                      std::string& error) {
    // Both values are drawn even when the files will supply them, so random is called twice either
    // way.
    ScIdentity identity{make_random_vmac(random), make_random_uuid(random)};
    if (!directory.empty()) {
        ScIdentity kept;
        // The VMAC file is settled first; if it fails, the UUID file is left alone. On failure out
        // is not assigned.
        if (!load_or_make(directory, kVmacFile, kept.vmac, identity.vmac, error) ||
            !load_or_make(directory, kUuidFile, kept.uuid, identity.uuid, error))
            return false;
        identity = kept;
    }
    out = identity;
    return true;
}

}  // namespace bacstack
