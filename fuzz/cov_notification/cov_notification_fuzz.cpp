// The COV notification decoder with a round trip: decode, encode, decode again, and the
// two decodings must agree and the second encoding equal the first. What it takes must
// also keep the limits it promises (the value count, priorities 1..16, a device's instance).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bacstack/cov.hpp"

using namespace bacstack;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(const CovNotification& a, const CovNotification& b) {
    if (a.process_id != b.process_id || a.device != b.device || !(a.object == b.object) ||
        a.time_remaining_s != b.time_remaining_s || a.values.size() != b.values.size())
        return false;
    for (std::size_t i = 0; i < a.values.size(); ++i) {
        const CovValue& x = a.values[i];
        const CovValue& y = b.values[i];
        if (x.property != y.property || x.array_index != y.array_index || x.value != y.value ||
            x.priority != y.priority)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exact-size copy: a read past the end is a sanitizer report.
    const std::vector<std::uint8_t> input(data, data + size);
    CovNotification first;
    if (!decode_cov_notification(input, first)) return 0;
    check(first.values.size() <= kMaxCovValues);
    check(first.device <= kMaxInstance);
    for (const CovValue& v : first.values)
        check(!v.priority || (*v.priority >= 1 && *v.priority <= 16));
    std::vector<std::uint8_t> encoded;
    Writer w(encoded);
    encode_cov_notification(w, first);
    check(encoded.size() <= input.size());
    CovNotification second;
    check(decode_cov_notification(encoded, second));
    check(same(first, second));
    std::vector<std::uint8_t> again;
    Writer w2(again);
    encode_cov_notification(w2, second);
    check(again == encoded);
    return 0;
}
