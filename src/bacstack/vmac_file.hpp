// Keeps our random BACnet/IPv6 VMAC across restarts in one small file of the state
// directory, so that peers' VMAC tables and bindings stay right when the program restarts.
#pragma once

#include <optional>
#include <string>

#include "bacstack/bvlc6.hpp"

namespace bacstack {

// The file's name inside the state directory.
inline constexpr const char* kVmacFileName = "bip6_vmac";

// The VMAC kept in `path` (six hexadecimal digits and a newline). nullopt when there is no
// file (`problem` left empty) or when it cannot be read or does not hold a random VMAC
// (kRandomVmacFirst..kRandomVmacLast; `problem` says why).
std::optional<Vmac> load_vmac(const std::string& path, std::string& problem);

// Writes `vmac` to `path` atomically (a temporary file beside it, renamed over it), mode
// 0640, owned by the running user. False with `error` when it cannot.
bool save_vmac(const std::string& path, Vmac vmac, std::string& error);

}  // namespace bacstack
