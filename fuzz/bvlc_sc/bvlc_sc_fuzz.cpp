// The BVLC-SC message decoder with a round trip: whatever decodes must encode, the
// encoding must decode to the same message and encode to the same octets again. The only
// rewriting allowed is of the spaces between URIs, so the encoding is never longer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bacstack/bvlc_sc.hpp"

using namespace bacstack;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exact-size copy: a read past the end is a sanitizer report.
    const std::vector<std::uint8_t> input(data, data + size);
    ScMessage first;
    const ScDecodeStatus status = decode_sc_message(input, first);
    if (status != ScDecodeStatus::Ok) {
        check(first == ScMessage{});  // untouched
        return 0;
    }
    check(first.destination_options.size() <= kScMaxHeaderOptions);
    check(first.data_options.size() <= kScMaxHeaderOptions);
    (void)describe(first);
    (void)sc_option_not_understood(first);
    std::vector<std::uint8_t> encoded;
    check(encode_sc_message(first, encoded));
    check(encoded.size() <= input.size());
    ScMessage second;
    check(decode_sc_message(encoded, second) == ScDecodeStatus::Ok);
    check(first == second);
    std::vector<std::uint8_t> again;
    check(encode_sc_message(second, again));
    check(again == encoded);
    return 0;
}
