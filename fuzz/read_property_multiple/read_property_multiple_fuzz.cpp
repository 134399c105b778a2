// The ReadPropertyMultiple decoders with a round trip each: decode, encode, decode again,
// and the two decodings must agree and the second encoding equal the first. The input is
// tried as the service data of an acknowledgement and of a request. The acknowledgement's
// size must also be what its request's overhead and its values make.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bacstack/read_property_multiple.hpp"

using namespace bacstack;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(const std::vector<ReadAccessResult>& a, const std::vector<ReadAccessResult>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i].object == b[i].object) || a[i].results.size() != b[i].results.size())
            return false;
        for (std::size_t j = 0; j < a[i].results.size(); ++j) {
            const PropertyResult& x = a[i].results[j];
            const PropertyResult& y = b[i].results[j];
            if (x.property != y.property || x.array_index != y.array_index || x.error != y.error ||
                !std::equal(x.application_data.begin(), x.application_data.end(),
                            y.application_data.begin(), y.application_data.end()))
                return false;
        }
    }
    return true;
}

void round_trip_ack(std::span<const std::uint8_t> service) {
    std::vector<ReadAccessResult> first;
    if (!decode_read_property_multiple_ack(service, first)) return;
    for (const ReadAccessResult& r : first) {
        for (const PropertyResult& p : r.results) {
            check(!p.error || p.application_data.empty());
            check(p.application_data.empty() ||
                  (p.application_data.data() >= service.data() &&
                   p.application_data.data() + p.application_data.size() <=
                       service.data() + service.size()));
        }
    }
    std::vector<std::uint8_t> encoded;
    Writer w(encoded);
    encode_read_property_multiple_ack(w, 1, first);
    check(encoded.size() >= kComplexAckHeader);
    std::vector<ReadAccessResult> second;
    check(decode_read_property_multiple_ack(std::span(encoded).subspan(kComplexAckHeader), second));
    check(same(first, second));
    std::vector<std::uint8_t> again;
    Writer w2(again);
    encode_read_property_multiple_ack(w2, 1, second);
    check(again == encoded);

    // The request these results answer, and the size its overhead predicts.
    std::vector<ReadAccessSpec> accesses;
    std::size_t values = 0, errors = 0;
    for (const ReadAccessResult& r : first) {
        accesses.push_back({r.object, {}});
        for (const PropertyResult& p : r.results) {
            accesses.back().properties.push_back({p.property, p.array_index});
            values += p.application_data.size();
            errors += p.error ? 1 : 0;
        }
    }
    const std::size_t known = read_property_multiple_ack_overhead(accesses) + values;
    check(encoded.size() >= known && encoded.size() <= known + errors * kMaxAccessErrorBody);
    check(acknowledges(first, accesses));
}

void round_trip_request(std::span<const std::uint8_t> service) {
    std::vector<ReadAccessSpec> first;
    if (!decode_read_property_multiple(service, first)) return;
    std::vector<std::uint8_t> encoded;
    Writer w(encoded);
    encode_read_property_multiple(w, 1, first);
    check(encoded.size() == kConfirmedRequestHeader + encoded_size(std::span(first)));
    std::vector<ReadAccessSpec> second;
    check(
        decode_read_property_multiple(std::span(encoded).subspan(kConfirmedRequestHeader), second));
    check(first == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exact-size copy: a read past the end is a sanitizer report.
    const std::vector<std::uint8_t> input(data, data + size);
    round_trip_ack(input);
    round_trip_request(input);
    return 0;
}
