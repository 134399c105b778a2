// The BACnet/IPv6 link over real UDP on the IPv6 loopback (::1): two links on different
// ports exchange unicasts. Multicast is not used (only the group address is checked), so
// nothing leaves the host; the test is skipped where ::1 cannot be bound.
#include "bacstack/udp6_transport.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "bacstack/bip6_link.hpp"

using namespace bacstack;
using namespace std::chrono_literals;

namespace {

TEST(Udp6Transport, GroupOfEachScope) {
    EXPECT_EQ(to_string(bip6_group(Bip6Scope::Site, 47808)), "[ff05::bac0]:47808");
    EXPECT_EQ(to_string(bip6_group(Bip6Scope::LinkLocal, 47809)), "[ff02::bac0]:47809");
}

// Fails the one call named, so every failure path reports instead of crashing or leaking.
class FailingCalls : public SocketCalls {
  public:
    std::string fail;
    int socket(int d, int t, int p) override {
        if (fail == "socket") return errno = EMFILE, -1;
        EXPECT_NE(t & SOCK_CLOEXEC, 0);
        return SocketCalls::socket(d, t, p);
    }
    int setsockopt(int fd, int level, int name, const void* v, socklen_t len) override {
        if (fail == "setsockopt" && level == IPPROTO_IPV6 && name == IPV6_RECVPKTINFO)
            return errno = ENOPROTOOPT, -1;
        if (fail == "join" && level == IPPROTO_IPV6 && name == IPV6_JOIN_GROUP)
            return errno = ENODEV, -1;
        if (level == IPPROTO_IPV6 && name == IPV6_JOIN_GROUP) return 0;  // never join for real
        return SocketCalls::setsockopt(fd, level, name, v, len);
    }
    int bind6(int fd, const sockaddr_in6& a) override {
        if (fail == "bind") return errno = EADDRINUSE, -1;
        return SocketCalls::bind6(fd, a);
    }
};

std::uint16_t test_port(int offset) {
    return static_cast<std::uint16_t>(40000 + (getpid() % 10000) * 2 + offset);
}

TEST(Udp6Transport, OpenReportsEachFailure) {
    const char* failures[] = {"socket", "setsockopt", "bind", "join"};
    for (const char* f : failures) {
        SCOPED_TRACE(f);
        FailingCalls calls;
        calls.fail = f;
        Udp6Transport::Options options;
        options.own = bip6_address("::1", test_port(0)).value();
        std::string error;
        EXPECT_EQ(Udp6Transport::open(options, calls, error), nullptr);
        EXPECT_FALSE(error.empty());
    }
    Udp6Transport::Options options;
    options.iface = "no-such-if0";
    std::string error;
    EXPECT_EQ(Udp6Transport::open(options, SocketCalls::system(), error), nullptr);
    EXPECT_NE(error.find("no-such-if0"), std::string::npos);
}

// Waits (bounded) for one NPDU on `link`.
std::size_t receive_one(Bip6Link& link, Address& src, std::span<std::uint8_t> pdu,
                        Arrival& arrival) {
    for (int i = 0; i < 20; ++i) {
        const std::size_t n = link.receive(src, pdu, 100, arrival);
        if (n != 0) return n;
    }
    return 0;
}

TEST(Udp6Transport, TwoLinksExchangeUnicastsOverLoopback) {
    std::unique_ptr<Udp6Transport> transports[2];
    for (int i = 0; i < 2; ++i) {
        Udp6Transport::Options options;
        options.own = bip6_address("::1", test_port(i)).value();
        options.join_group = false;  // unicast only: no multicast is ever sent here
        std::string error;
        transports[i] = Udp6Transport::open(options, SocketCalls::system(), error);
        if (!transports[i]) GTEST_SKIP() << "IPv6 loopback unavailable: " << error;
    }
    const Bip6Address b_address = transports[1]->own();
    std::uint32_t draw = 0x1111;
    auto random = [&draw] { return draw += 0x1111; };
    std::vector<std::string> told;
    auto tell = [&told](std::string_view s) { told.emplace_back(s); };
    auto clock = [] { return std::chrono::steady_clock::now(); };
    Bip6Link a(std::move(transports[0]), clock, random, tell);
    Bip6Link b(std::move(transports[1]), clock, random, tell);
    ASSERT_NE(a.own_vmac(), b.own_vmac());

    // A knows B (as from an earlier Address-Resolution-ACK): its unicast goes straight out.
    a.table().observe(Bvlc6AddressResolutionAck{b.own_vmac(), a.own_vmac()}, b_address);
    const std::vector<std::uint8_t> request = {0x01, 0x04, 0x02, 0x75, 0x01, 0x0c};
    ASSERT_EQ(a.unicast(b.own_vmac(), request), Bip6SendStatus::Sent);

    std::array<std::uint8_t, kMaxBip6Npdu> pdu{};
    Address src;
    Arrival arrival = Arrival::Broadcast;
    const std::size_t n = receive_one(b, src, pdu, arrival);
    ASSERT_EQ(n, request.size());
    EXPECT_TRUE(std::equal(request.begin(), request.end(), pdu.begin()));
    EXPECT_EQ(src, vmac_address(a.own_vmac()));
    EXPECT_EQ(arrival, Arrival::Unicast);

    // B learnt A's address from that datagram and answers without resolving.
    const std::vector<std::uint8_t> answer = {0x01, 0x00, 0x30, 0x01, 0x0c};
    ASSERT_EQ(b.unicast(a.own_vmac(), answer), Bip6SendStatus::Sent);
    arrival = Arrival::Broadcast;
    ASSERT_EQ(receive_one(a, src, pdu, arrival), answer.size());
    EXPECT_EQ(src, vmac_address(b.own_vmac()));
    EXPECT_EQ(arrival, Arrival::Unicast);
    EXPECT_TRUE(told.empty());
}

}  // namespace
