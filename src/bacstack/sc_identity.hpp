// The identity of this BACnet/SC node (AB.1.5): a Random-48 VMAC and an RFC 4122 device
// UUID, made once and kept in the state directory so that a restarted node comes back as
// the same node to its hub.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bacstack/bvlc_sc.hpp"

namespace bacstack {

struct ScIdentity {
    ScVmac vmac{};
    ScUuid uuid{};
};

using ScRandomBytes = std::function<void(std::uint8_t* out, std::size_t length)>;

// H.7.3: octet 0's low nibble 0x2 (locally administered unicast), the rest random.
ScVmac make_random_vmac(const ScRandomBytes& random);
// RFC 4122 version 4.
ScUuid make_random_uuid(const ScRandomBytes& random);

// Reads the VMAC and UUID kept in `directory` (files bacnet-sc-vmac and bacnet-sc-uuid,
// hex text), making and writing whichever is missing or unreadable. Empty directory: a new
// identity, kept nowhere. False with `error` when a new one cannot be written.
bool load_sc_identity(const std::string& directory, const ScRandomBytes& random, ScIdentity& out,
                      std::string& error);

// From the kernel's random source.
void system_random_bytes(std::uint8_t* out, std::size_t length);

}  // namespace bacstack
