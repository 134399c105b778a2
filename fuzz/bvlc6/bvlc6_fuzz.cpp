// The BACnet/IPv6 BVLC decoder on arbitrary datagrams. Whatever decodes must encode to
// the very octets it came from (the length field equals the datagram, every field is
// kept, unknown functions keep their payload), and decode again to the same message.
// A refused datagram must leave the output as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bacstack/bvlc6.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exact-size copy: a read past the end is a sanitizer report.
    const std::vector<std::uint8_t> input(data, data + size);
    const bacstack::Bvlc6Message sentinel = bacstack::Bvlc6Unknown{0xEE, {0x5A}};
    bacstack::Bvlc6Message message = sentinel;
    const bacstack::Bvlc6Status status = bacstack::decode_bvlc6(input, message);
    if (status != bacstack::Bvlc6Status::Ok) {
        check(message == sentinel);
        return 0;
    }
    check(bacstack::bvlc6_size(message) == input.size());
    std::vector<std::uint8_t> encoded;
    check(bacstack::encode_bvlc6(message, encoded));
    check(encoded == input);
    bacstack::Bvlc6Message again;
    check(bacstack::decode_bvlc6(encoded, again) == bacstack::Bvlc6Status::Ok);
    check(again == message);
    return 0;
}
