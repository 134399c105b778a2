// ReadPropertyMultiple: the request and its acknowledgement against octets worked out by
// hand, the decoders against malformed and truncated input, the size budget of a request
// and the knowable size of its acknowledgement, and the request through the stack.
#include "bacstack/read_property_multiple.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "bacstack/apdu.hpp"
#include "bacstack/memory_transport.hpp"
#include "bacstack/stack.hpp"
#include "hex.hpp"

using namespace bacstack;

namespace {

const Endpoint kOwn{0x0A4E000A, 47808};
const Endpoint kBroadcast{0x0A4E00FF, 47808};
const Endpoint kDevice{0x0A4E000B, 47808};

// The request, derived from 15.7.1.1 and 20.2:
//   00 05 01 0e        confirmed request, no segmentation, max APDU code 5 (1476),
//                      invoke id 1, service choice 14
//   access 1: analog-input,16 with present-value (85) and reliability (103)
//     0c 00 00 00 10   [0] length 4 (0000 1 100), type 0 << 22 | 16
//     1e               opening [1] (0001 1 110)
//     09 55  09 67     [0] length 1 (0000 1 001): 85, 103
//     1f               closing [1] (0001 1 111)
//   access 2: analog-value,1 with priority-array (87) element 8
//     0c 00 80 00 01   type 2 << 22 = 0x00800000, | 1
//     1e 09 57
//     19 08            [1] length 1 (0001 1 001): index 8
//     1f
//   access 3: device,4194303 (this device, whatever its instance) with all (8) and
//   property 371 element 300
//     0c 02 3f ff ff   type 8 << 22 = 0x02000000, | 0x3fffff
//     1e 09 08
//     0a 01 73         [0] length 2: 371 = 0x0173
//     1a 01 2c         [1] length 2: 300 = 0x012c
//     1f
constexpr const char* kRequestApdu =
    "00 05 01 0e"
    " 0c 00 00 00 10 1e 09 55 09 67 1f"
    " 0c 00 80 00 01 1e 09 57 19 08 1f"
    " 0c 02 3f ff ff 1e 09 08 0a 01 73 1a 01 2c 1f";

// Its acknowledgement, derived from 15.7.1.3 and 20.2:
//   30 01 0e           Complex-ACK (type 3 in the high nibble), invoke id 1, service 14
//   0c 00 00 00 10 1e  analog-input,16; opening [1]
//     29 55            [2] length 1 (0010 1 001): present-value
//     4e 44 42 91 00 00 4f
//                      opening [4] (0100 1 110), REAL (0100 0 100) 72.5 = 0x42910000,
//                      closing [4] (0100 1 111)
//     29 67 5e 91 02 91 20 5f
//                      reliability: opening [5] (0101 1 110), ENUMERATED (1001 0 001)
//                      class property (2), code unknown-property (32), closing [5]
//   1f
//   0c 00 80 00 01 1e  analog-value,1
//     29 57 39 08      priority-array, [3] length 1 (0011 1 001): element 8
//     4e 00 4f         NULL (0000 0 000)
//   1f
//   0c 02 00 04 d2 1e  device,1234: the wildcard answered with the device's own instance
//     29 4d 4e 75 06 00 41 48 55 2d 31 4f
//                      object-name (77): CharacterString (0111 0 101, length in the next
//                      octet: 6), UTF-8 (0), "AHU-1"
//     2a 01 73 3a 01 2c
//                      property 371 element 300, both with 2 content octets
//     4e 49 4f 61 4f 4e 21 01 4f 4f
//                      constructed data whose octets look like closing tags 4: a context
//                      [4] of one octet 0x4f (0100 1 001), an OctetString (0110 0 001)
//                      0x4f, Unsigned 1 inside its own opening and closing [4]
//   1f
constexpr const char* kAckHeader = "30 01 0e";
constexpr const char* kAckService =
    "0c 00 00 00 10 1e 29 55 4e 44 42 91 00 00 4f 29 67 5e 91 02 91 20 5f 1f"
    " 0c 00 80 00 01 1e 29 57 39 08 4e 00 4f 1f"
    " 0c 02 00 04 d2 1e 29 4d 4e 75 06 00 41 48 55 2d 31 4f"
    " 2a 01 73 3a 01 2c 4e 49 4f 61 4f 4e 21 01 4f 4f 1f";
constexpr const char* kAckDescribed =
    "0,16: 85=44 42 91 00 00; 103!2/32 | 2,1: 87[8]=00 | "
    "8,1234: 77=75 06 00 41 48 55 2d 31; 371[300]=49 4f 61 4f 4e 21 01 4f";

const std::vector<ReadAccessSpec> kSpecs = {
    {ObjectId{0, 16}, {{85, kArrayAll}, {103, kArrayAll}}},
    {ObjectId{2, 1}, {{87, 8}}},
    {ObjectId{8, kMaxInstance}, {{8, kArrayAll}, {371, 300}}},
};

std::string describe(const std::vector<ReadAccessResult>& results) {
    std::string s;
    for (const ReadAccessResult& r : results) {
        if (!s.empty()) s += " | ";
        s += std::to_string(r.object.type) + "," + std::to_string(r.object.instance) + ":";
        for (std::size_t i = 0; i < r.results.size(); ++i) {
            const PropertyResult& p = r.results[i];
            s += i ? "; " : " ";
            s += std::to_string(p.property);
            if (p.array_index != kArrayAll) s += "[" + std::to_string(p.array_index) + "]";
            if (p.error) {
                s += "!" + std::to_string(p.error->error_class) + "/" +
                     std::to_string(p.error->error_code);
            } else {
                s += "=" + to_hex({p.application_data.begin(), p.application_data.end()});
            }
        }
    }
    return s;
}

std::vector<std::uint8_t> encode_request(std::span<const ReadAccessSpec> accesses) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    encode_read_property_multiple(w, 1, accesses);
    return out;
}

std::vector<std::uint8_t> encode_ack(std::span<const ReadAccessResult> results) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    encode_read_property_multiple_ack(w, 1, results);
    return out;
}

// A decode that must fail leaves this in place.
const std::vector<ReadAccessResult> kUntouched = {{ObjectId{9, 9}, {}}};

// --- request ---------------------------------------------------------------------------------

TEST(RpmRequest, EncodesToHandDerivedOctetsAndDecodesBack) {
    const auto apdu = encode_request(kSpecs);
    EXPECT_EQ(to_hex(apdu), to_hex(hex(kRequestApdu)));
    EXPECT_EQ(apdu.size(), kConfirmedRequestHeader + encoded_size(std::span(kSpecs)));

    std::vector<ReadAccessSpec> back;
    ASSERT_TRUE(decode_read_property_multiple(std::span(apdu).subspan(4), back));
    EXPECT_EQ(back, kSpecs);
}

TEST(RpmRequest, InstancesAndTypesAreCutToTheirWidths) {
    const std::vector<ReadAccessSpec> wide = {{ObjectId{0x7FF, 0xFFFFFFFF}, {{85, kArrayAll}}}};
    // Type 0x3ff << 22 | 0x3fffff: every bit of the identifier set.
    EXPECT_EQ(to_hex(encode_request(wide)), "00 05 01 0e 0c ff ff ff ff 1e 09 55 1f");
}

TEST(RpmRequest, MalformedRequestsFailAndLeaveOutputAlone) {
    struct Case {
        const char* name;
        const char* service;
    };
    const Case cases[] = {
        {"empty", ""},
        {"read access without properties", "0c 00 00 00 10 1e 1f"},
        {"no opening tag 1", "0c 00 00 00 10 09 55"},
        {"object under tag 1", "1c 00 00 00 10 1e 09 55 1f"},
        {"property under tag 1", "0c 00 00 00 10 1e 19 55 1f"},
        {"closed by tag 2", "0c 00 00 00 10 1e 09 55 2f"},
        {"index of 5 octets", "0c 00 00 00 10 1e 09 55 1d 05 01 02 03 04 05 1f"},
        {"octet after the last read access", "0c 00 00 00 10 1e 09 55 1f 00"},
    };
    const std::vector<ReadAccessSpec> untouched = {{ObjectId{9, 9}, {{1, 2}}}};
    for (const Case& c : cases) {
        std::vector<ReadAccessSpec> out = untouched;
        EXPECT_FALSE(decode_read_property_multiple(hex(c.service), out)) << c.name;
        EXPECT_EQ(out, untouched) << c.name;
    }
}

TEST(RpmRequest, TruncatedAtEveryOctetFailsUnlessASpecificationEndsThere) {
    const auto apdu = hex(kRequestApdu);
    const std::span<const std::uint8_t> data = std::span(apdu).subspan(4);
    // The three read accesses are 11, 11 and 15 octets long.
    const std::size_t ends[] = {11, 22};
    for (std::size_t n = 0; n < data.size(); ++n) {
        std::vector<ReadAccessSpec> out;
        const bool at_end = std::find(std::begin(ends), std::end(ends), n) != std::end(ends);
        EXPECT_EQ(decode_read_property_multiple(data.first(n), out), at_end) << n;
    }
}

// --- budget ------------------------------------------------------------------------------------

TEST(RpmBudget, SmallerOfTheDevicesMaxApduAndOursLessTheHeader) {
    struct Case {
        unsigned device_max_apdu;
        std::size_t budget;
    };
    const Case cases[] = {{50, 46}, {480, 476}, {1476, 1472}, {65535, 1472}, {4, 0}, {0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(read_property_multiple_budget(c.device_max_apdu), c.budget) << c.device_max_apdu;
}

TEST(RpmBudget, BuilderFillsUpToTheBudgetAndJoinsPropertiesOfOneObject) {
    ReadPropertyMultipleBuilder b(read_property_multiple_budget(50));
    // A new object costs 7 octets besides its property, a one-octet property 2.
    struct Step {
        ObjectId object;
        std::uint32_t property;
        std::size_t size_after;  // 0: refused
    };
    const Step steps[] =
        {
            {{0, 1}, 85, 9},   {{0, 1}, 103, 11}, {{0, 2}, 85, 20},
            {{0, 3}, 85, 29},  {{0, 4}, 85, 38},  {{0, 4}, 103, 40},
            {{0, 4}, 111, 42}, {{0, 4}, 117, 44}, {{0, 4}, 36, 46},  // exactly the budget
            {{0, 4}, 81, 0},  // one more property would exceed it
            {{0, 5}, 85, 0},
        };
    for (const Step& s : steps) {
        const bool added = b.add(s.object, PropertyReference{s.property, kArrayAll});
        EXPECT_EQ(added, s.size_after != 0) << s.object.instance << "/" << s.property;
        EXPECT_EQ(b.size(), s.size_after ? s.size_after : 46u);
    }
    ASSERT_EQ(b.accesses().size(), 4u);
    EXPECT_EQ(b.accesses()[3].properties.size(), 5u);
    EXPECT_EQ(encoded_size(std::span(b.accesses())), b.size());

    const std::vector<ReadAccessSpec> taken = b.take();
    EXPECT_EQ(taken.size(), 4u);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.add({0, 5}, PropertyReference{85, kArrayAll}));
}

TEST(RpmBudget, BuilderCountsWideReferencesAndCutsObjectsAsTheWireDoes) {
    ReadPropertyMultipleBuilder b(1000);
    // 7 + (1 + 3 for 0x012345) + (1 + 4 for 0x89abcdef)
    ASSERT_TRUE(b.add({8, 0xFFFFFFFF}, PropertyReference{0x012345, 0x89abcdef}));
    EXPECT_EQ(b.size(), 16u);
    // Instance 0x7fffff reaches the wire as 0x3fffff: the same object, so it joins.
    ASSERT_TRUE(b.add({8, 0x7FFFFF}, PropertyReference{85, kArrayAll}));
    EXPECT_EQ(b.size(), 18u);
    ASSERT_EQ(b.accesses().size(), 1u);
    EXPECT_EQ(b.accesses()[0].object, (ObjectId{8, kMaxInstance}));
    EXPECT_EQ(encode_request(b.accesses()).size(), kConfirmedRequestHeader + b.size());
}

// --- acknowledgement ---------------------------------------------------------------------------

TEST(RpmAck, DecodesHandDerivedOctetsWithValuesErrorsAndIndexes) {
    const auto service = hex(kAckService);
    std::vector<ReadAccessResult> results;
    ASSERT_TRUE(decode_read_property_multiple_ack(service, results));
    EXPECT_EQ(describe(results), kAckDescribed);
    for (const ReadAccessResult& r : results) {
        for (const PropertyResult& p : r.results) {
            EXPECT_TRUE(p.application_data.empty() ||
                        (p.application_data.data() >= service.data() &&
                         p.application_data.data() + p.application_data.size() <=
                             service.data() + service.size()))
                << "values point into the decoded buffer";
        }
    }
    // Encoding the results gives the octets back.
    std::vector<std::uint8_t> expected = hex(kAckHeader);
    expected.insert(expected.end(), service.begin(), service.end());
    EXPECT_EQ(to_hex(encode_ack(results)), to_hex(expected));
}

TEST(RpmAck, BoundaryFormsThatDecode) {
    struct Case {
        const char* name;
        const char* service;
        const char* described;
    };
    const Case cases[] = {
        {"listOfResults left out", "0c 00 00 00 10", "0,16:"},
        {"empty listOfResults", "0c 00 00 00 10 1e 1f", "0,16:"},
        {"empty value (an empty list)", "0c 00 00 00 10 1e 29 55 4e 4f 1f", "0,16: 85="},
        {"Boolean true: its value is in the tag, no content octet",
         "0c 00 00 00 10 1e 29 55 4e 11 4f 1f", "0,16: 85=11"},
        {"eight levels of constructed data",
         "0c 00 00 00 10 1e 29 55 4e 0e 1e 2e 3e 4e 5e 6e 7e 21 01 7f 6f 5f 4f 3f 2f 1f 0f 4f 1f",
         "0,16: 85=0e 1e 2e 3e 4e 5e 6e 7e 21 01 7f 6f 5f 4f 3f 2f 1f 0f"},
        {"tag number 20 inside the value (extended tag)",
         "0c 00 00 00 10 1e 29 55 4e fe 14 21 01 ff 14 4f 1f", "0,16: 85=fe 14 21 01 ff 14"},
        {"index 4294967295 stated explicitly is the whole property",
         "0c 00 00 00 10 1e 29 55 3c ff ff ff ff 4e 00 4f 1f", "0,16: 85=00"},
        {"error class and code of four octets",
         "0c 00 00 00 10 1e 29 55 5e 94 ff ff ff ff 94 00 01 00 00 5f 1f",
         "0,16: 85!4294967295/65536"},
    };
    for (const Case& c : cases) {
        const auto service = hex(c.service);
        std::vector<ReadAccessResult> out;
        ASSERT_TRUE(decode_read_property_multiple_ack(service, out)) << c.name;
        EXPECT_EQ(describe(out), c.described) << c.name;
    }
}

TEST(RpmAck, MalformedAcknowledgementsFailAndLeaveOutputAlone) {
    struct Case {
        const char* name;
        const char* service;
    };
    // The object analog-input,16 and its opening tag 1 start most cases.
    const Case cases[] = {
        // empty
        {"empty", ""},
        // wrong tags
        {"object under tag 1", "1c 00 00 00 10 1e 29 55 4e 00 4f 1f"},
        {"object id of 3 octets", "0b 00 00 10 1e 29 55 4e 00 4f 1f"},
        {"results under tag 2", "0c 00 00 00 10 2e 29 55 4e 00 4f 2f"},
        {"results closed by tag 2", "0c 00 00 00 10 1e 29 55 4e 00 4f 2f"},
        {"property under tag 0 (the request's)", "0c 00 00 00 10 1e 09 55 4e 00 4f 1f"},
        {"index under tag 1 (the request's)", "0c 00 00 00 10 1e 29 55 19 08 4e 00 4f 1f"},
        {"index of 5 octets", "0c 00 00 00 10 1e 29 55 3d 05 01 02 03 04 05 4e 00 4f 1f"},
        {"value under tag 3", "0c 00 00 00 10 1e 29 55 3e 00 3f 1f"},
        {"value without its tags", "0c 00 00 00 10 1e 29 55 00 1f"},
        {"property without a value", "0c 00 00 00 10 1e 29 55 1f"},
        {"value and error both", "0c 00 00 00 10 1e 29 55 4e 00 4f 5e 91 02 91 20 5f 1f"},
        {"octet after the last result", "0c 00 00 00 10 1e 29 55 4e 00 4f 1f 00"},
        // unbalanced, too deep or too long value data
        {"value closed by tag 1", "0c 00 00 00 10 1e 29 55 4e 00 1f"},
        {"inner tags that do not pair", "0c 00 00 00 10 1e 29 55 4e 2e 00 3f 4f 1f"},
        {"nine levels of constructed data",
         "0c 00 00 00 10 1e 29 55 4e 0e 1e 2e 3e 4e 5e 6e 7e 8e 8f 7f 6f 5f 4f 3f 2f 1f 0f 4f 1f"},
        {"length beyond the data", "0c 00 00 00 10 1e 29 55 4e 65 10 00 4f 1f"},
        {"4-octet length beyond the data", "0c 00 00 00 10 1e 29 55 4e 65 ff 00 01 00 00 4f 1f"},
        {"application opening tag", "0c 00 00 00 10 1e 29 55 4e 06 4f 1f"},
        // propertyAccessError
        {"error as Unsigned", "0c 00 00 00 10 1e 29 55 5e 21 02 21 20 5f 1f"},
        {"error without its code", "0c 00 00 00 10 1e 29 55 5e 91 02 5f 1f"},
        {"error closed by tag 4", "0c 00 00 00 10 1e 29 55 5e 91 02 91 20 4f 1f"},
        {"error class of 5 octets", "0c 00 00 00 10 1e 29 55 5e 95 05 01 02 03 04 05 91 20 5f 1f"},
    };
    for (const Case& c : cases) {
        std::vector<ReadAccessResult> out = kUntouched;
        EXPECT_FALSE(decode_read_property_multiple_ack(hex(c.service), out)) << c.name;
        EXPECT_EQ(describe(out), describe(kUntouched)) << c.name;
    }
}

TEST(RpmAck, TruncatedAtEveryOctetFailsOrIsNoAnswerToTheRequest) {
    const auto service = hex(kAckService);
    // A cut right after an object identifier (listOfResults is optional) or after a whole
    // result still parses, with fewer results than asked for; acknowledges() turns it down.
    struct Cut {
        std::size_t at;
        std::size_t results;
    };
    const Cut parses[] = {{5, 1}, {24, 1}, {29, 2}, {38, 2}, {43, 3}};
    for (std::size_t n = 0; n < service.size(); ++n) {
        std::vector<ReadAccessResult> out = kUntouched;
        const bool ok = decode_read_property_multiple_ack(std::span(service).first(n), out);
        const Cut* cut = nullptr;
        for (const Cut& c : parses)
            if (c.at == n) cut = &c;
        ASSERT_EQ(ok, cut != nullptr) << "cut at " << n;
        if (cut) {
            EXPECT_EQ(out.size(), cut->results) << n;
            EXPECT_FALSE(acknowledges(out, kSpecs)) << n;
        } else {
            EXPECT_EQ(describe(out), describe(kUntouched)) << n;
        }
    }
}

TEST(RpmAck, AcknowledgesOnlyTheAnswerToItsRequest) {
    const auto service = hex(kAckService);
    std::vector<ReadAccessResult> good;
    ASSERT_TRUE(decode_read_property_multiple_ack(service, good));
    using Change = std::function<void(std::vector<ReadAccessResult>&)>;
    struct Case {
        const char* name;
        Change change;
        bool answers;
    };
    const Case cases[] = {
        {"as sent (an error in place of a value still answers)", [](auto&) {}, true},
        {"another instance", [](auto& r) { r[0].object.instance = 17; }, false},
        {"another type", [](auto& r) { r[1].object.type = 1; }, false},
        {"one result missing", [](auto& r) { r.pop_back(); }, false},
        {"one result too many", [](auto& r) { r.push_back(r[0]); }, false},
        {"properties in another order",
         [](auto& r) { std::swap(r[0].results[0], r[0].results[1]); }, false},
        {"one property missing", [](auto& r) { r[0].results.pop_back(); }, false},
        {"index dropped", [](auto& r) { r[1].results[0].array_index = kArrayAll; }, false},
        {"'all' stands for any properties",
         [](auto& r) {
             r[2].results.push_back({75, kArrayAll, std::nullopt, {}});
         },
         true},
        {"but the one named beside 'all' must come", [](auto& r) { r[2].results.resize(1); },
         false},
        {"the wildcard is answered by any instance", [](auto& r) { r[2].object.instance = 99; },
         true},
        {"but not by another type", [](auto& r) { r[2].object.type = 2; }, false},
    };
    for (const Case& c : cases) {
        auto results = good;
        c.change(results);
        EXPECT_EQ(acknowledges(results, kSpecs), c.answers) << c.name;
    }
}

// --- acknowledgement size ---------------------------------------------------------------------

TEST(RpmAckSize, OverheadPlusValueOctetsIsTheSizeOfTheAcknowledgement) {
    const auto service = hex(kAckService);
    std::vector<ReadAccessResult> results;
    ASSERT_TRUE(decode_read_property_multiple_ack(service, results));
    // Requests that name what came back, one with errors turned into values.
    const auto no_fault = hex("91 00");
    auto as_values = results;
    as_values[0].results[1].error.reset();
    as_values[0].results[1].application_data = no_fault;
    for (const auto* r : {&results, &as_values}) {
        std::vector<ReadAccessSpec> accesses;
        std::size_t values = 0, errors = 0;
        for (const ReadAccessResult& a : *r) {
            accesses.push_back({a.object, {}});
            for (const PropertyResult& p : a.results) {
                accesses.back().properties.push_back({p.property, p.array_index});
                values += p.application_data.size();
                errors += p.error ? 1 : 0;
            }
        }
        const std::size_t size = encode_ack(*r).size();
        const std::size_t known = read_property_multiple_ack_overhead(accesses) + values;
        if (errors == 0) {
            EXPECT_EQ(size, known);
        } else {
            EXPECT_GT(size, known);
            EXPECT_LE(size, known + errors * kMaxAccessErrorBody);
        }
    }
    // The largest error takes exactly the bound.
    const std::vector<ReadAccessResult> worst = {
        {ObjectId{0, 1}, {{85, kArrayAll, PropertyAccessError{0xFFFFFFFF, 0xFFFFFFFF}, {}}}}};
    const std::vector<ReadAccessSpec> asked = {{ObjectId{0, 1}, {{85, kArrayAll}}}};
    EXPECT_EQ(encode_ack(worst).size(),
              read_property_multiple_ack_overhead(asked) + kMaxAccessErrorBody);
}

TEST(RpmAckSize, OverheadOfTheHandDerivedRequest) {
    // Header 3; three objects of 7; per property its reference and tags 4: 85 and 103
    // 2 + 2 each, 87[8] 4 + 2, all 2 + 2, 371[300] 6 + 2.
    EXPECT_EQ(read_property_multiple_ack_overhead(kSpecs), 3u + 3 * 7 + 4 + 4 + 6 + 4 + 8);
    EXPECT_EQ(ack_overhead(PropertyReference{371, 300}), 8u);
    EXPECT_EQ(ack_overhead(PropertyReference{85, kArrayAll}), 4u);
}

// --- through the stack ------------------------------------------------------------------------

struct Client {
    Stack stack;
    MemoryTransport* net;
    std::vector<std::string> diagnostics;
    std::array<std::uint8_t, kReceiveBuffer> rx{};

    Client() {
        auto t = std::make_unique<MemoryTransport>();
        net = t.get();
        stack.attach_datalink(std::move(t), kOwn, kBroadcast);
        stack.set_diagnostics([this](std::string_view m) { diagnostics.emplace_back(m); });
    }
    // An APDU from the device, in a unicast BVLC and a local NPDU.
    void deliver(const std::vector<std::uint8_t>& apdu) {
        std::vector<std::uint8_t> frame = {
            0x81, 0x0a, 0x00, static_cast<std::uint8_t>(6 + apdu.size()), 0x01, 0x00};
        frame.insert(frame.end(), apdu.begin(), apdu.end());
        net->queue(kDevice, frame);
        Address src;
        (void)stack.receive_and_handle(src, rx, 0);
    }
};

TEST(RpmStack, SendsTheRequestAndTakesOnlyItsOwnAcknowledgement) {
    Client cl;
    cl.stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port));
    ASSERT_EQ(cl.stack.send_read_property_multiple(1234, kSpecs), 1);
    // BVLC unicast of 47 octets, NPDU version 1 expecting a reply, then the APDU.
    EXPECT_EQ(to_hex(cl.net->sent.back().bytes),
              to_hex(hex(std::string("81 0a 00 2f 01 04 ") + kRequestApdu)));
    EXPECT_EQ(cl.net->sent.back().peer, kDevice);

    std::string seen;
    cl.stack.set_confirmed_ack_handler(
        service::kReadPropertyMultiple, [&](auto service, const Address&, auto& d) {
            std::vector<ReadAccessResult> results;
            EXPECT_EQ(d.invoke_id, 1);
            if (!decode_read_property_multiple_ack(service, results) ||
                !acknowledges(results, kSpecs))
                return false;
            seen = describe(results);
            return true;
        });
    cl.stack.set_confirmed_ack_handler(service::kReadProperty, [&](auto, auto&, auto&) {
        ADD_FAILURE() << "a ReadProperty-ACK does not answer a ReadPropertyMultiple";
        return true;
    });
    // A ReadProperty-ACK with our invoke id is another service's answer.
    const auto unmatched = cl.stack.dispatcher().unmatched_answers();
    cl.deliver(hex("30 01 0c 0c 00 80 00 01 19 55 3e 44 41 ac 00 00 3f"));
    EXPECT_FALSE(cl.stack.invoke_id_free(1));
    EXPECT_EQ(cl.stack.dispatcher().unmatched_answers(), unmatched + 1);
    // A cut acknowledgement is no answer; the request goes on waiting.
    auto cut = hex(kAckHeader);
    const auto service = hex(kAckService);
    cut.insert(cut.end(), service.begin(), service.begin() + 24);
    cl.deliver(cut);
    EXPECT_FALSE(cl.stack.invoke_id_free(1));
    EXPECT_EQ(seen, "");

    auto whole = hex(kAckHeader);
    whole.insert(whole.end(), service.begin(), service.end());
    cl.deliver(whole);
    EXPECT_EQ(seen, kAckDescribed);
    EXPECT_TRUE(cl.stack.invoke_id_free(1));
}

TEST(RpmStack, ErrorOfTheServiceReachesItsHandler) {
    Client cl;
    cl.stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port));
    ASSERT_EQ(cl.stack.send_read_property_multiple(1234, kSpecs), 1);
    std::string seen;
    cl.stack.set_error_handler(
        service::kReadPropertyMultiple,
        [&](const Address&, std::uint8_t id, std::uint32_t cls, std::uint32_t code) {
            seen = std::to_string(id) + " " + std::to_string(cls) + "/" + std::to_string(code);
        });
    // An Error for the request as a whole: class services (5), code
    // service-request-denied (29).
    cl.deliver(hex("50 01 0e 91 05 91 1d"));
    EXPECT_EQ(seen, "1 5/29");
    EXPECT_TRUE(cl.stack.invoke_id_free(1));
}

TEST(RpmStack, RequestsThatAreNotSent) {
    const std::vector<ReadAccessSpec> empty_list;
    const std::vector<ReadAccessSpec> no_properties = {{ObjectId{0, 1}, {}}};
    // 1472 octets of service data fill a 1476-octet APDU: one object, its 7 octets and
    // 1465 more: 487 references of 3 octets (properties 256..742) and two of 2.
    std::vector<ReadAccessSpec> full = {{ObjectId{0, 1}, {}}};
    for (std::uint32_t p = 256; p < 256 + 487; ++p) full[0].properties.push_back({p, kArrayAll});
    full[0].properties.push_back({85, kArrayAll});
    full[0].properties.push_back({103, kArrayAll});
    ASSERT_EQ(encoded_size(std::span(full)), 1472u);
    auto over = full;
    over[0].properties.push_back({86, kArrayAll});

    struct Case {
        const char* name;
        std::uint32_t device;
        const std::vector<ReadAccessSpec>* accesses;
        bool sent;
        const char* diagnostic;
    };
    const Case cases[] = {
        {"the largest request", 1234, &full, true, ""},
        {"one octet over our maximum APDU", 1234, &over, false,
         "Failed to Send ReadPropertyMultiple Request (exceeds destination maximum APDU)!"},
        {"over the device's maximum APDU (480)", 480, &full, false,
         "Failed to Send ReadPropertyMultiple Request (exceeds destination maximum APDU)!"},
        {"nothing to read", 1234, &empty_list, false,
         "Failed to Send ReadPropertyMultiple Request (nothing to read)"},
        {"an object without properties", 1234, &no_properties, false,
         "Failed to Send ReadPropertyMultiple Request (nothing to read)"},
        {"device not bound", 99, &full, false, ""},
    };
    for (const Case& c : cases) {
        Client cl;
        cl.stack.add_binding(1234, 1476, Address::ipv4(kDevice.ip, kDevice.port));
        cl.stack.add_binding(480, 480, Address::ipv4(kDevice.ip, kDevice.port + 1));
        const std::uint8_t id = cl.stack.send_read_property_multiple(c.device, *c.accesses);
        EXPECT_EQ(id != 0, c.sent) << c.name;
        EXPECT_EQ(cl.net->sent.size(), c.sent ? 1u : 0u) << c.name;
        if (c.sent) {
            EXPECT_EQ(cl.net->sent.back().bytes.size(), 4u + 2 + 1476) << c.name;
        } else {
            EXPECT_TRUE(cl.stack.invoke_id_free(1)) << "no invoke id kept: " << c.name;
        }
        const std::string said = cl.diagnostics.empty() ? "" : cl.diagnostics.back();
        EXPECT_EQ(said, c.diagnostic) << c.name;
    }
}

TEST(RpmStack, BuilderBatchFitsTheSmallestDevice) {
    Client cl;
    cl.stack.add_binding(50, 50, Address::ipv4(kDevice.ip, kDevice.port));
    ReadPropertyMultipleBuilder b(read_property_multiple_budget(50));
    std::uint32_t instance = 0;
    while (b.add({0, instance}, PropertyReference{85, kArrayAll})) ++instance;
    // The full batch goes out as an APDU of at most 50 octets.
    ASSERT_NE(cl.stack.send_read_property_multiple(50, b.accesses()), 0);
    EXPECT_LE(cl.net->sent.back().bytes.size(), 4u + 2 + 50);
    EXPECT_GT(cl.net->sent.back().bytes.size(), 4u + 2 + 50 - 9) << "another object would fit";
    // One object more than the builder took does not.
    auto more = b.take();
    more.push_back({ObjectId{0, instance}, {{85, kArrayAll}}});
    EXPECT_EQ(cl.stack.send_read_property_multiple(50, more), 0);
}

}  // namespace
