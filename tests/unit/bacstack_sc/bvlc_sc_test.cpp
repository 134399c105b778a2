// The BVLC-SC codec (Annex AB) against octets worked out by hand from the function tables
// of AB.2: every function both ways, every message cut short at each octet, malformed
// headers and payloads, header options, and the tolerance for a hub that sends its
// 2-octet fields little-endian.
#include "bacstack/bvlc_sc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bacstack/protocol_numbers.hpp"
#include "unit/bacstack_net/hex.hpp"

using namespace bacstack;

namespace {

// Takes the left vector by value and appends to that copy, so the hex fragments that build the
// wire images can be chained without changing any operand.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                    const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies each char of the string as one octet, so multi-octet UTF-8 text such as "caf\xc3\xa9"
// goes on the wire as its raw bytes.
std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// A message that no decode produces, to see that a failed decode leaves it alone.
ScMessage sentinel() {
    ScMessage m;
    m.function = ScFunction::ProprietaryMessage;
    m.message_id = {0xEE, 0xEE};
    // Every field carries an 0xEE pattern, so a decode that fails but still writes a single field
    // shows up as a difference from a fresh sentinel().
    m.payload = ScProprietary{0xEEEE, 0xEE, {0xEE}};
    return m;
}

// kUuidHex spells out the octets of kUuid in order, so the connect cases can splice the UUID into
// their wire images as hex.
const ScVmac kNode = {0x72, 0xC6, 0x43, 0x9D, 0x65, 0xCB};
const ScVmac kPeer = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const ScUuid kUuid = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x4D, 0xEF,
                      0x81, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const char* const kUuidHex = "12 34 56 78 9a bc 4d ef 81 23 45 67 89 ab cd ef";

ScMessage message(ScFunction f, std::uint8_t id_hi, std::uint8_t id_lo, ScPayload payload = {}) {
    ScMessage m;
    m.function = f;
    m.message_id = {id_hi, id_lo};
    m.payload = std::move(payload);
    return m;
}

// has_data is kept apart from data so that the refusal tests can build options whose flag and
// contents disagree.
ScOption option(std::uint8_t type, bool must_understand, std::vector<std::uint8_t> data,
                bool has_data = true) {
    ScOption o;
    o.type = type;
    o.must_understand = must_understand;
    o.has_data = has_data;
    o.data = std::move(data);
    return o;
}

// The Secure Path option as these tests expect it: neither must-understand nor any data.
ScOption secure_path() { return option(kScOptionSecurePath, false, {}, false); }

// The vendor id and proprietary type sit beside the data, not inside it; the wire form puts them
// at the front of the option's data, as the options case below shows.
ScOption proprietary_option(std::uint16_t vendor, std::uint8_t type,
                            std::vector<std::uint8_t> data) {
    ScOption o = option(kScOptionProprietary, false, std::move(data));
    o.vendor_id = vendor;
    o.proprietary_type = type;
    return o;
}

// must_fail_below is the size minus the length of any trailing free-length field; it is set
// through the free_tail argument of add below.
struct ValidCase {
    const char* name;
    std::vector<std::uint8_t> wire;
    ScMessage expected;
    // Cut shorter than this, the message must be refused; from here on a cut can only end
    // inside a trailing field of free length (NPDU, text, data) and reads as another message.
    std::size_t must_fail_below;
};

// Each case pairs hand-worked octets with the message they mean. The round-trip test and the
// cut-short test both use this list.
std::vector<ValidCase> valid_cases() {
    std::vector<ValidCase> cases;
    const auto add = [&](const char* name, std::vector<std::uint8_t> wire, ScMessage expected,
                         std::size_t free_tail = 0) {
        // For example, the result NAK with "caf\xc3\xa9" details has a free tail of 5 octets. Any
        // cut inside those details still decodes to a shorter text, while every cut before them
        // must be refused.
        const std::size_t below = wire.size() - free_tail;
        cases.push_back({name, std::move(wire), std::move(expected), below});
    };

    {
        ScResult r;
        r.for_function = 0x01;
        // The octets are function 0x00, control 0x00, message id 12 34, result-for function 0x01,
        // then result code 00; the NAK below shows that 01 in that place means NAK.
        add("result ACK", hex("00 00 12 34 01 00"), message(ScFunction::Result, 0x12, 0x34, r));
    }
    {
        // AB.2.4: duplicate VMAC NAK to a Connect-Request, no option involved, no details.
        ScResult r;
        r.for_function = 0x06;
        r.nak = true;
        r.error_class = 7;
        r.error_code = 151;
        // After "06 01" come the marker octet 00, then class 00 07 and code 00 97, both
        // big-endian: 0x0097 is 151.
        add("result NAK duplicate VMAC", hex("00 00 00 01 06 01 00 00 07 00 97"),
            message(ScFunction::Result, 0x00, 0x01, r));
    }
    {
        ScResult r;
        r.for_function = 0x0A;
        r.nak = true;
        // The marker octet 0x64 is kept as read, and encoding writes it back unchanged.
        r.error_header_marker = 0x64;
        r.error_class = 7;
        r.error_code = 146;
        r.details = "caf\xc3\xa9";
        // Control 0x08 flags the originating VMAC, which follows the message id. The details then
        // take the 5 free octets at the end.
        ScMessage m = message(ScFunction::Result, 0x00, 0x02, r);
        m.originating = kPeer;
        add("result NAK with origin, marker and UTF-8 details",
            hex("00 08 00 02 02 11 22 33 44 55 0a 01 64 00 07 00 92") + text("caf\xc3\xa9"), m, 5);
    }
    {
        // Byte-swapped class and code, as a reference hub sends them: numbers as they come.
        ScResult r;
        // The same NAK as above shifted by one octet. The class reads 07 00 and the code 97 00,
        // and decode keeps them as 0x0700 and 0x9700 without swapping them back.
        r.for_function = 0x06;
        r.nak = true;
        r.error_class = 0x0700;
        r.error_code = 0x9700;
        add("result NAK little-endian class and code", hex("00 00 00 01 06 01 00 07 00 97 00"),
            message(ScFunction::Result, 0x00, 0x01, r));
    }
    {
        // Who-Is to the hub for broadcast: destination VMAC all ones.
        ScMessage m = message(ScFunction::EncapsulatedNpdu, 0x10, 0x03, ScNpdu{hex("01 00 10 08")});
        // Control 0x04 flags a destination VMAC. The NPDU is the free tail of 3: it can be cut
        // down to one octet, but with no octets at all the message has no payload.
        m.destination = kScBroadcastVmac;
        add("encapsulated NPDU broadcast", hex("01 04 10 03 ff ff ff ff ff ff 01 00 10 08"), m, 3);
    }
    {
        ScMessage m = message(ScFunction::EncapsulatedNpdu, 0x00, 0x07, ScNpdu{hex("01 00 10 08")});
        m.originating = kPeer;
        m.destination = kScBroadcastVmac;
        m.destination_options = {proprietary_option(0x0105, 7, {0x99})};
        m.data_options = {secure_path(), option(3, true, hex("de ad"))};
        // Control 0x0f sets all four flags. Destination options come before data options. "3f 00
        // 04 01 05 07 99" is a proprietary option with data, a length of 4, vendor 0x0105, type 7
        // and data 99. "81" is Secure Path with the more-follows bit. "63 00 02 de ad" is type 3,
        // must-understand, with 2 octets of data.
        add("encapsulated NPDU with both VMACs and both option lists",
            hex("01 0f 00 07 02 11 22 33 44 55 ff ff ff ff ff ff"
                " 3f 00 04 01 05 07 99"
                " 81 63 00 02 de ad"
                " 01 00 10 08"),
            m, 3);
    }
    {
        ScMessage m = message(ScFunction::AddressResolution, 0x00, 0x09);
        m.destination = kPeer;
        add("address resolution", hex("02 04 00 09 02 11 22 33 44 55"), m);
    }
    {
        ScMessage m = message(ScFunction::AddressResolutionAck, 0x00, 0x09,
                              ScUris{{"wss://10.0.0.1:4443", "wss://[fe80::1]:4443"}});
        m.originating = kPeer;
        // The URI text is 19 + 1 + 20 = 40 octets and is all free tail. Cutting it anywhere, even
        // down to nothing, still decodes; the next case shows that no URIs at all is valid.
        add("address resolution ACK",
            hex("03 08 00 09 02 11 22 33 44 55") + text("wss://10.0.0.1:4443 wss://[fe80::1]:4443"),
            m, 40);
    }
    add("address resolution ACK without URIs", hex("03 00 00 0a"),
        message(ScFunction::AddressResolutionAck, 0x00, 0x0A, ScUris{}));
    // The payload octets are hub status 01 (Primary), accepts-direct 00, then 06 40 = 1600 and 05
    // d9 = 1497 as the two sizes.
    add("advertisement", hex("04 00 00 0b 01 00 06 40 05 d9"),
        message(ScFunction::Advertisement, 0x00, 0x0B,
                ScAdvertisement{ScHubStatus::Primary, false, 1600, 1497}));
    add("advertisement failover, direct accepted", hex("04 00 00 0b 02 01 ff ff 05 dc"),
        message(ScFunction::Advertisement, 0x00, 0x0B,
                ScAdvertisement{ScHubStatus::Failover, true, 0xFFFF, 1500}));
    {
        ScMessage m = message(ScFunction::AdvertisementSolicitation, 0x00, 0x0C);
        m.destination = kPeer;
        add("advertisement solicitation", hex("05 04 00 0c 02 11 22 33 44 55"), m);
    }
    // The layout is VMAC, UUID, then the two sizes big-endian: 05 dc = 1500 and 05 d9 = 1497.
    add("connect request",
        hex("06 00 10 01 72 c6 43 9d 65 cb") + hex(kUuidHex) + hex("05 dc 05 d9"),
        message(ScFunction::ConnectRequest, 0x10, 0x01, ScConnect{kNode, kUuid, 1500, 1497}));
    add("connect accept", hex("07 00 10 01 02 11 22 33 44 55") + hex(kUuidHex) + hex("06 40 05 d9"),
        message(ScFunction::ConnectAccept, 0x10, 0x01, ScConnect{kPeer, kUuid, 1600, 1497}));
    // A reference hub's sizes arrive little-endian: decoded as on the wire, clamped later.
    add("connect accept with swapped sizes",
        hex("07 00 01 10 02 11 22 33 44 55") + hex(kUuidHex) + hex("dc 05 d9 05"),
        message(ScFunction::ConnectAccept, 0x01, 0x10, ScConnect{kPeer, kUuid, 0xDC05, 0xD905}));
    add("disconnect request", hex("08 00 00 0d"), message(ScFunction::DisconnectRequest, 0, 0x0D));
    add("disconnect ACK", hex("09 00 00 0d"), message(ScFunction::DisconnectAck, 0, 0x0D));
    add("heartbeat request", hex("0a 00 ab cd"), message(ScFunction::HeartbeatRequest, 0xAB, 0xCD));
    add("heartbeat ACK", hex("0b 00 ab cd"), message(ScFunction::HeartbeatAck, 0xAB, 0xCD));
    {
        ScMessage m = message(ScFunction::HeartbeatRequest, 0x00, 0x01);
        m.destination_options = {secure_path(), option(4, true, {0xAA}),
                                 option(9, false, {}, false)};
        // "81" is Secure Path with more following. "e4" is type 4 with more following,
        // must-understand and data, here a length of 1 and the data aa. "09" is type 9, last in
        // the list, with no data.
        add("heartbeat with unknown destination options", hex("0a 02 00 01 81 e4 00 01 aa 09"), m);
    }
    {
        ScMessage m = message(ScFunction::ProprietaryMessage, 0x00, 0x0E,
                              ScProprietary{0x0105, 0x02, hex("01 02 03")});
        m.destination = kPeer;
        // The payload octets are vendor 01 05, function 02, then the data 01 02 03, which is the
        // 3-octet free tail.
        add("proprietary message", hex("0c 04 00 0e 02 11 22 33 44 55 01 05 02 01 02 03"), m, 3);
    }
    return cases;
}

// Both directions are checked, so a decode and an encode that are wrong in the same way still fail
// against the hand-written octets.
TEST(BvlcSc, EveryFunctionDecodesFromHandWrittenOctetsAndEncodesBackToThem) {
    for (const ValidCase& c : valid_cases()) {
        ScMessage decoded;
        ASSERT_EQ(decode_sc_message(c.wire, decoded), ScDecodeStatus::Ok) << c.name;
        EXPECT_EQ(decoded, c.expected) << c.name << ": " << describe(decoded);
        std::vector<std::uint8_t> encoded;
        ASSERT_TRUE(encode_sc_message(c.expected, encoded)) << c.name;
        EXPECT_EQ(to_hex(encoded), to_hex(c.wire)) << c.name;
    }
}

// The 0xAA already in the buffer must survive, so callers can put a frame header first and append
// the message after it.
TEST(BvlcSc, EncodingAppendsAfterWhatIsAlreadyInTheBuffer) {
    std::vector<std::uint8_t> out = {0xAA};
    ASSERT_TRUE(encode_sc_message(message(ScFunction::HeartbeatAck, 1, 2), out));
    EXPECT_EQ(to_hex(out), "aa 0b 00 01 02");
}

// Each prefix from zero octets up to one short of the whole is tried.
TEST(BvlcSc, EveryMessageCutShortIsRefusedAndLeavesTheOutputAlone) {
    for (const ValidCase& c : valid_cases()) {
        for (std::size_t n = 0; n < c.wire.size(); ++n) {
            // Exact-size copy so that a read past the cut is a sanitizer report.
            const std::vector<std::uint8_t> cut(c.wire.begin(), c.wire.begin() + n);
            ScMessage out = sentinel();
            const ScDecodeStatus s = decode_sc_message(cut, out);
            // Below the free tail a cut must be refused, and the output must still equal the
            // sentinel.
            if (n < c.must_fail_below) {
                EXPECT_NE(s, ScDecodeStatus::Ok) << c.name << " cut at " << n;
                EXPECT_EQ(out, sentinel()) << c.name << " cut at " << n;
            } else if (s == ScDecodeStatus::Ok) {
                EXPECT_NE(out, c.expected) << c.name << " cut at " << n;
            }
        }
    }
}

TEST(BvlcSc, MalformedMessagesAreRefusedWithTheErrorCodeForTheirNak) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> wire;
        ScDecodeStatus status;
        std::uint16_t nak_code;
    };
    // Only the VMAC and UUID of a connect request, without the two size fields, so the cases below
    // can cut the request off just before its sizes or add an octet after them.
    const std::vector<std::uint8_t> connect_body = hex("72 c6 43 9d 65 cb") + hex(kUuidHex);
    const std::vector<std::uint8_t> connect = hex("06 00 00 01") + connect_body;
    // Header "01 01 00 01" flags data options. Then kScMaxHeaderOptions Secure Path markers with
    // more-follows set, and one final 01 without it, which makes one option past the cap, before a
    // 4-octet NPDU.
    std::vector<std::uint8_t> too_many = hex("01 01 00 01");
    for (std::size_t i = 0; i < kScMaxHeaderOptions; ++i) too_many.push_back(0x81);
    too_many = too_many + hex("01 01 00 10 08");
    std::vector<std::uint8_t> too_long = hex("01 00 00 01");
    // The 4-octet header is padded with NPDU octets to exactly one octet past kScMaxBvlcLength.
    too_long.resize(kScMaxBvlcLength + 1, 0x01);

    const Case cases[] = {
        {"empty", {}, ScDecodeStatus::TooShort, 0},
        {"three octets", hex("0a 00 00"), ScDecodeStatus::TooShort, 0},
        {"function 0x0d", hex("0d 00 00 00"), ScDecodeStatus::UnknownFunction,
         error_code::bvlc_function_unknown},
        {"function 0xff", hex("ff 00 00 00"), ScDecodeStatus::UnknownFunction,
         error_code::bvlc_function_unknown},
        {"reserved control bit", hex("0a 10 00 00"), ScDecodeStatus::ParameterOutOfRange,
         error_code::parameter_out_of_range},
        {"VMAC on a heartbeat", hex("0a 08 00 00 02 11 22 33 44 55"),
         ScDecodeStatus::InconsistentParameters, error_code::inconsistent_parameters},
        {"VMAC on a connect request",
         hex("06 04 00 01 02 11 22 33 44 55") + connect_body + hex("05 dc 05 d9"),
         ScDecodeStatus::InconsistentParameters, error_code::inconsistent_parameters},
        {"data options on an address resolution", hex("02 01 00 00 01"),
         ScDecodeStatus::InconsistentParameters, error_code::inconsistent_parameters},
        {"VMAC cut short", hex("01 08 00 00 02 11 22"), ScDecodeStatus::MessageIncomplete,
         error_code::message_incomplete},
        {"connect request without payload", hex("06 00 00 01"), ScDecodeStatus::PayloadExpected,
         error_code::payload_expected},
        {"connect request without sizes", connect, ScDecodeStatus::MessageIncomplete,
         error_code::message_incomplete},
        {"connect request with an extra octet", connect + hex("05 dc 05 d9 00"),
         ScDecodeStatus::UnexpectedData, error_code::unexpected_data},
        {"heartbeat with a payload", hex("0a 00 00 00 00"), ScDecodeStatus::UnexpectedData,
         error_code::unexpected_data},
        {"encapsulated NPDU without NPDU", hex("01 00 00 00"), ScDecodeStatus::PayloadExpected,
         error_code::payload_expected},
        {"encapsulated NPDU with options only", hex("01 01 00 00 01"),
         ScDecodeStatus::PayloadExpected, error_code::payload_expected},
        {"result without payload", hex("00 00 00 00"), ScDecodeStatus::PayloadExpected,
         error_code::payload_expected},
        {"result code 2", hex("00 00 00 00 06 02"), ScDecodeStatus::ParameterOutOfRange,
         error_code::parameter_out_of_range},
        {"ACK with more", hex("00 00 00 00 06 00 00"), ScDecodeStatus::UnexpectedData,
         error_code::unexpected_data},
        {"NAK without code", hex("00 00 00 00 06 01 00 00 07 00"),
         ScDecodeStatus::MessageIncomplete, error_code::message_incomplete},
        {"advertisement hub status 3", hex("04 00 00 00 03 00 06 40 05 d9"),
         ScDecodeStatus::ParameterOutOfRange, error_code::parameter_out_of_range},
        {"advertisement accepts direct 2", hex("04 00 00 00 00 02 06 40 05 d9"),
         ScDecodeStatus::ParameterOutOfRange, error_code::parameter_out_of_range},
        {"advertisement too long", hex("04 00 00 00 00 00 06 40 05 d9 00"),
         ScDecodeStatus::UnexpectedData, error_code::unexpected_data},
        {"proprietary message without function", hex("0c 00 00 00 01 05"),
         ScDecodeStatus::MessageIncomplete, error_code::message_incomplete},
        {"secure path with data", hex("01 01 00 00 21 00 00 01"),
         ScDecodeStatus::HeaderEncodingError, error_code::header_encoding_error},
        {"proprietary option without data", hex("01 01 00 00 1f 01"),
         ScDecodeStatus::HeaderEncodingError, error_code::header_encoding_error},
        {"proprietary option shorter than vendor and type", hex("01 01 00 00 3f 00 02 01 05 01"),
         ScDecodeStatus::HeaderEncodingError, error_code::header_encoding_error},
        {"option length past the end", hex("01 01 00 00 23 00 05 aa"),
         ScDecodeStatus::MessageIncomplete, error_code::message_incomplete},
        {"option length cut", hex("01 01 00 00 23 00"), ScDecodeStatus::MessageIncomplete,
         error_code::message_incomplete},
        {"option list without its last", hex("01 02 00 00 81 81"),
         ScDecodeStatus::MessageIncomplete, error_code::message_incomplete},
        {"one option more than the cap", too_many, ScDecodeStatus::TooManyOptions,
         error_code::header_encoding_error},
        {"one octet over the maximum BVLC length", too_long, ScDecodeStatus::TooLong,
         error_code::unexpected_data},
    };
    // Each malformed input must give its own status, and sc_nak_error_code must map that status to
    // the code a NAK would carry. The too-short statuses map to 0, and too-many-options and
    // too-long share other statuses' codes. The output must be left as the sentinel.
    for (const Case& c : cases) {
        ScMessage out = sentinel();
        EXPECT_EQ(decode_sc_message(c.wire, out), c.status) << c.name;
        EXPECT_EQ(sc_nak_error_code(c.status), c.nak_code) << c.name;
        EXPECT_EQ(out, sentinel()) << c.name;
    }
}

// The counterpart of the two cap cases above: exactly kScMaxHeaderOptions options, and exactly
// kScMaxBvlcLength octets, both decode and re-encode to the same bytes.
TEST(BvlcSc, LimitsAreTakenUpToTheirValue) {
    std::vector<std::uint8_t> options = hex("01 01 00 01");
    // kScMaxHeaderOptions - 1 markers with more-follows, plus the final 01, make exactly the cap.
    for (std::size_t i = 0; i + 1 < kScMaxHeaderOptions; ++i) options.push_back(0x81);
    options = options + hex("01 01 00 10 08");
    std::vector<std::uint8_t> longest = hex("01 00 00 01");
    longest.resize(kScMaxBvlcLength, 0x01);
    for (const auto& wire : {options, longest}) {
        ScMessage m;
        ASSERT_EQ(decode_sc_message(wire, m), ScDecodeStatus::Ok);
        std::vector<std::uint8_t> again;
        ASSERT_TRUE(encode_sc_message(m, again));
        EXPECT_EQ(again, wire);
    }
}

// sc_option_not_understood must return the marker octet as it came off the wire, more-follows bit
// included. That is why 0xE4 and 0x64, the same option type in different positions, are reported
// differently.
TEST(BvlcSc, FirstMustUnderstandDestinationOptionIsReportedWithItsWireMarker) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> wire;
        std::optional<std::uint8_t> marker;
    };
    // In the second case, 0x84 is type 4 and 0x25 is type 5 with data; neither has the
    // must-understand bit, so nothing is reported.
    const Case cases[] = {
        {"no options", hex("0a 00 00 01"), std::nullopt},
        {"unknown without must understand", hex("0a 02 00 01 84 25 00 01 aa"), std::nullopt},
        {"unknown must understand with data, more follow", hex("0a 02 00 01 81 e4 00 01 aa 09"),
         0xE4},
        {"unknown must understand with data, last", hex("0a 02 00 01 81 64 00 01 aa"), 0x64},
        {"must understand, more follow", hex("0a 02 00 01 c5 06"), 0xC5},
        {"proprietary must understand", hex("0a 02 00 01 7f 00 03 01 05 01"), 0x7F},
        // Data options are the upper layer's; they are never reported here.
        {"data option must understand", hex("01 01 00 01 41 01 00 10 08"), std::nullopt},
    };
    for (const Case& c : cases) {
        ScMessage m;
        ASSERT_EQ(decode_sc_message(c.wire, m), ScDecodeStatus::Ok) << c.name;
        EXPECT_EQ(sc_option_not_understood(m), c.marker) << c.name;
    }
}

// After the originating VMAC come the data options: "81" Secure Path; "e3 00 03" type 3,
// must-understand, 3 octets; "bf 00 05" proprietary with vendor 0x0105, type 7, then aa bb; and
// "1d" type 29 with no data, last.
TEST(BvlcSc, DataOptionsPassThroughUnaltered) {
    // Secure Path, an unknown must-understand type with data, a proprietary one, an unknown
    // type without data: all come out in order, flags and data as they went in.
    const auto wire =
        hex("01 09 00 05 02 11 22 33 44 55 81 e3 00 03 01 02 03 bf 00 05 01 05 07 aa bb 1d") +
        hex("01 00 10 08");
    ScMessage m;
    ASSERT_EQ(decode_sc_message(wire, m), ScDecodeStatus::Ok);
    ScOption proprietary = proprietary_option(0x0105, 7, hex("aa bb"));
    const std::vector<ScOption> expected = {secure_path(), option(3, true, hex("01 02 03")),
                                            proprietary, option(29, false, {}, false)};
    EXPECT_EQ(m.data_options, expected);
    EXPECT_EQ(std::get<ScNpdu>(m.payload).npdu, hex("01 00 10 08"));
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(encode_sc_message(m, again));
    EXPECT_EQ(to_hex(again), to_hex(wire));
}

// Each case breaks a rule that decoding enforces too, so the encoder never writes what the decoder
// would refuse.
TEST(BvlcSc, MessagesThatCannotBePutOnTheWireAreNotEncoded) {
    struct Case {
        const char* name;
        ScMessage m;
    };
    std::vector<Case> cases;
    // A valid Encapsulated-NPDU that the option cases below then spoil in one way each.
    const auto npdu = [] {
        return message(ScFunction::EncapsulatedNpdu, 0, 1, ScNpdu{hex("01 00 10 08")});
    };
    cases.push_back({"payload of another function",
                     message(ScFunction::HeartbeatRequest, 0, 1, ScNpdu{hex("01")})});
    cases.push_back(
        {"connect request without its payload", message(ScFunction::ConnectRequest, 0, 1)});
    {
        ScMessage m =
            message(ScFunction::ConnectRequest, 0, 1, ScConnect{kNode, kUuid, 1600, 1497});
        m.destination = kPeer;
        cases.push_back({"VMAC on a connect request", m});
    }
    {
        ScMessage m = message(ScFunction::HeartbeatRequest, 0, 1);
        m.data_options = {secure_path()};
        cases.push_back({"data options on a heartbeat", m});
    }
    {
        ScMessage m = npdu();
        m.data_options = {option(kScOptionSecurePath, false, {1}, true)};
        cases.push_back({"secure path with data", m});
    }
    {
        ScMessage m = npdu();
        m.destination_options = {option(kScOptionProprietary, false, {}, false)};
        cases.push_back({"proprietary option without data", m});
    }
    {
        ScMessage m = npdu();
        // has_data is false, yet there is data to write, so the flag and the contents disagree.
        m.destination_options = {option(5, false, {1}, false)};
        cases.push_back({"data on an option flagged without", m});
    }
    {
        ScMessage m = npdu();
        // 32 does not fit the 5-bit type field, whose largest value is 31, the proprietary type.
        m.destination_options = {option(32, false, {}, false)};
        cases.push_back({"option type over 5 bits", m});
    }
    {
        ScMessage m = npdu();
        // 0x10000 octets is one more than a 2-octet length field can hold.
        m.destination_options = {option(5, false, std::vector<std::uint8_t>(0x10000, 0))};
        cases.push_back({"option data over 2-octet length", m});
    }
    {
        ScMessage m = npdu();
        m.data_options.assign(kScMaxHeaderOptions + 1, secure_path());
        cases.push_back({"options over the cap", m});
    }
    // Matches the decode side, where an Encapsulated-NPDU with no NPDU is PayloadExpected.
    cases.push_back({"empty NPDU", message(ScFunction::EncapsulatedNpdu, 0, 1, ScNpdu{})});
    // Spaces separate URIs on the wire, as in the address resolution ACK case, so a URI containing
    // one would read back as two.
    cases.push_back({"URI with a space",
                     message(ScFunction::AddressResolutionAck, 0, 1, ScUris{{"wss://a wss://b"}})});
    cases.push_back(
        {"empty URI", message(ScFunction::AddressResolutionAck, 0, 1, ScUris{{"wss://a", ""}})});
    {
        // Details travel only after a NAK's class and code, so an ACK has nowhere to put them.
        ScResult r;
        r.details = "ok";
        cases.push_back({"ACK with details", message(ScFunction::Result, 0, 1, r)});
    }
    cases.push_back(
        {"hub status 3", message(ScFunction::Advertisement, 0, 1,
                                 ScAdvertisement{static_cast<ScHubStatus>(3), false, 1600, 1497})});
    // The 4-octet header plus kScMaxBvlcLength - 3 NPDU octets comes to one octet over the limit;
    // the LimitsAreTakenUpToTheirValue test above accepts one octet less.
    cases.push_back({"one octet over the maximum BVLC length",
                     message(ScFunction::EncapsulatedNpdu, 0, 1,
                             ScNpdu{std::vector<std::uint8_t>(kScMaxBvlcLength - 3, 1)})});
    for (const Case& c : cases) {
        // The prefix 0x5A must be all that is left, so a refused encode appends nothing, not even
        // a partial header.
        std::vector<std::uint8_t> out = {0x5A};
        EXPECT_FALSE(encode_sc_message(c.m, out)) << c.name;
        EXPECT_EQ(out, std::vector<std::uint8_t>{0x5A}) << c.name;
    }
}

// These expectations fit raising each peer value to its minimum and then capping it at ours. With
// ours at {1000, 800}, a peer at 9000 yields 1000 and 800, even though those are below the
// minimums.
TEST(BvlcSc, PeerSizesAreClampedToTheMinimumsAndNeverAboveOurs) {
    struct Case {
        const char* name;
        std::uint16_t peer_bvlc, peer_npdu;
        ScSizes ours, expected;
    };
    const Case cases[] = {
        {"peer as ours", 1600, 1497, {1600, 1497}, {1600, 1497}},
        {"peer smaller than ours", 2000, 1500, {4000, 2000}, {2000, 1500}},
        {"peer larger than ours", 9000, 9000, {4000, 2000}, {4000, 2000}},
        {"peer below the minimums",
         100,
         50,
         {4000, 2000},
         {kScMinMaxBvlcLength, kScMinMaxNpduLength}},
        {"peer zero", 0, 0, {4000, 2000}, {kScMinMaxBvlcLength, kScMinMaxNpduLength}},
        // 1500 and 1497 little-endian: far above ours, so ours.
        {"peer swapped 0xdc05 / 0xd905", 0xDC05, 0xD905, {1600, 1497}, {1600, 1497}},
        {"peer swapped, ours larger", 0xDC05, 0xD905, {4000, 2000}, {4000, 2000}},
        // 1600 little-endian reads as 0x4006; 0x0640 swapped reads small and is raised.
        {"peer swapped 1600", 0x4006, 0x0005, {4000, 2000}, {4000, kScMinMaxNpduLength}},
        {"ours below the minimums is never raised", 9000, 9000, {1000, 800}, {1000, 800}},
    };
    // Only the two sizes in the ScConnect matter here; the VMAC and UUID are filler.
    for (const Case& c : cases) {
        ScConnect peer{kPeer, kUuid, c.peer_bvlc, c.peer_npdu};
        EXPECT_EQ(clamp_peer_sizes(peer, c.ours), c.expected) << c.name;
    }
}

// A class that is undefined as read, but defined when its two octets are swapped, is taken as sent
// little-endian, and then the code is swapped with it. 0x0700 becomes class 7 and turns code
// 0x002D into 0x2D00. Class 0 is defined as read, so it stays put, and 0x0800 is no class either
// way, so it stays too.
TEST(BvlcSc, NakClassAndCodeSentLittleEndianAreReadAsMeant) {
    struct Case {
        std::uint16_t error_class, error_code;
        ScError expected;
    };
    const Case cases[] = {
        {7, 151, {7, 151}},
        {0x0700, 0x9700, {7, 151}},
        {0x0000, 0x9700, {0, 0x9700}},       // class 0 is defined: nothing to swap
        {0x0800, 0x9700, {0x0800, 0x9700}},  // 8 is no class either way
        {0x0700, 0x002D, {7, 0x2D00}},
    };
    for (const Case& c : cases) {
        ScResult r;
        r.nak = true;
        r.error_class = c.error_class;
        r.error_code = c.error_code;
        EXPECT_EQ(sc_result_error(r), c.expected) << c.error_class << "/" << c.error_code;
    }
}

// Each case checks only that the listed pieces appear somewhere in the line, not their order or
// anything else between them.
TEST(BvlcSc, DescribeNamesTheFunctionAndItsFields) {
    struct Case {
        std::vector<std::uint8_t> wire;
        std::vector<std::string> parts;
    };
    // The first case expects both the names read after swapping and the raw numbers: 1792 and
    // 38656 are 0x0700 and 0x9700 in decimal. The second expects the newline in the details shown
    // escaped as \x0a, and the third expects the unswapped sizes 0xDC05 and 0xD905 in decimal.
    const Case cases[] = {
        {hex("00 00 00 01 06 01 00 07 00 97 00"),
         {"BVLC-Result", "id 0001", "Connect-Request", "NAK", "communication",
          "node-duplicate-vmac", "(1792/38656)"}},
        {hex("00 08 00 02 02 11 22 33 44 55 0a 01 64 00 07 00 92 62 61 64 0a"),
         {"from 02:11:22:33:44:55", "marker 64", "\"bad\\x0a\""}},
        {hex("07 00 01 10 02 11 22 33 44 55") + hex(kUuidHex) + hex("dc 05 d9 05"),
         {"Connect-Accept", "max-bvlc 56325", "max-npdu 55557", "123456789abc4def"}},
        {hex("01 0f 00 07 02 11 22 33 44 55 ff ff ff ff ff ff 3f 00 04 01 05 07 99 81 63 00 02 de "
             "ad 01 00 10 08"),
         {"Encapsulated-NPDU", "to ff:ff:ff:ff:ff:ff", "proprietary 261/7", "secure-path",
          "type 3 must-understand 2 octets", "npdu 4 octets"}},
    };
    for (const Case& c : cases) {
        ScMessage m;
        ASSERT_EQ(decode_sc_message(c.wire, m), ScDecodeStatus::Ok);
        const std::string line = describe(m);
        // A failure prints the whole description, so the missing piece can be seen in context.
        for (const std::string& part : c.parts)
            EXPECT_NE(line.find(part), std::string::npos) << line << " lacks " << part;
    }
}

}  // namespace
