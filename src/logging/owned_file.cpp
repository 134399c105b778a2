#include "logging/owned_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace logging {
namespace {

std::string reason_of(int error) {
    // O_NOFOLLOW says ELOOP for a link at the last component, which strerror words as a
    // loop of links: say what was found instead.
    if (error == ELOOP) return "это символическая ссылка, по ней файл не открывается";
    return std::strerror(error);
}

}  // namespace

support::UniqueFd open_owned_file(const std::string& path, int flags, mode_t mode,
                                  std::string& reason) {
    const std::filesystem::path whole(path);
    std::filesystem::path parent = whole.parent_path();
    if (parent.empty()) parent = ".";
    const std::string name = whole.filename().string();
    // The directory is held open so that its owner and the file are looked up in the same
    // directory, whatever is renamed meanwhile.
    const support::UniqueFd directory(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat dir_st {};
    if (!directory || ::fstat(directory.get(), &dir_st) != 0) {
        reason = reason_of(errno);
        return {};
    }
    if (name.empty()) {
        reason = std::strerror(EISDIR);
        return {};
    }
    const bool hand_over = ::geteuid() == 0 && dir_st.st_uid != 0;
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_NONBLOCK: a FIFO planted at the name fails at once (ENXIO without a reader) instead
    // of holding the writer; it is cleared again once the file is known to be regular.
    const int base = (flags & ~(O_TRUNC | O_CREAT | O_EXCL)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

    support::UniqueFd fd;
    bool created = false;
    if ((flags & O_CREAT) != 0) {
        fd.reset(::openat(directory.get(), name.c_str(), base | O_CREAT | O_EXCL, mode));
        created = fd.valid();
        if (!created && (errno != EEXIST || (flags & O_EXCL) != 0)) {
            reason = reason_of(errno);
            return {};
        }
    }
    if (!created) {
        fd.reset(::openat(directory.get(), name.c_str(), base));
        if (!fd) {
            reason = reason_of(errno);
            return {};
        }
    }
    const auto fail = [&](const std::string& why) {
        if (created) ::unlinkat(directory.get(), name.c_str(), 0);
        reason = why;
        return support::UniqueFd();
    };
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(reason_of(errno));
    if (!S_ISREG(st.st_mode)) return fail("это не обычный файл");
    if (st.st_nlink != 1) return fail("у файла есть другие жёсткие ссылки");
    if (created && hand_over && ::fchown(fd.get(), dir_st.st_uid, dir_st.st_gid) != 0) {
        return fail("не удалось передать файл владельцу каталога: " + reason_of(errno));
    }
    if (::fcntl(fd.get(), F_SETFL, flags & O_APPEND) != 0) return fail(reason_of(errno));
    if (truncate && !created && ::ftruncate(fd.get(), 0) != 0) return fail(reason_of(errno));
    return fd;
}

}  // namespace logging
