// Opening the files the gateway keeps (its logs, the compressed generations, the cache) in
// directories that may belong to another user: an operator's root shell running the data
// collector or the gateway by hand must neither write through a link planted there nor
// leave files behind that the service's own user can no longer open.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/unique_fd.hpp"

namespace logging {

// Opens `path` with `flags` (O_WRONLY, O_CREAT, O_APPEND, O_TRUNC, O_EXCL as with open(2)),
// close-on-exec, never following a symbolic link at its last component and refusing
// anything but a regular file with one link: a FIFO would block, a device or a hard link
// would let whoever owns the directory choose what is written. O_TRUNC takes effect only
// once the file has passed these checks.
//
// A file this call creates while the process runs as root in a directory owned by another
// user is handed to the directory's owner and group, so that the service finds its file as
// its own; when that cannot be done the new file is removed again and the open fails. An
// existing file keeps its owner.
//
// On failure returns an empty owner and puts the reason (Russian, without the path) in
// `reason`.
support::UniqueFd open_owned_file(const std::string& path, int flags, mode_t mode,
                                  std::string& reason);

}  // namespace logging
