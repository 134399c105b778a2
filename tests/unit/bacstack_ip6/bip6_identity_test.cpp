// What the BACnet/IPv6 link is set up from and keeps: its variables, the address it speaks
// from, and the VMAC file that carries its random VMAC across restarts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "bacstack/address.hpp"
#include "bacstack/bip6_environment.hpp"
#include "bacstack/ipv6_interface.hpp"
#include "bacstack/vmac_file.hpp"
#include "bacstack/vmac_table.hpp"

using namespace bacstack;

namespace {

// Builds a Getenv that answers from the map and returns nullptr for names not in it, so no test
// touches the process environment. The lambda holds its own copy of the map, so the returned
// pointers stay valid as long as the Getenv lives.
Getenv env_of(const std::map<std::string, std::string>& vars) {
    return [vars](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

// A directory of its own for each test, removed afterwards.
struct TempDir {
    std::filesystem::path path;
    // mkdtemp replaces the X's in place, so the template has to be a writable array rather than a
    // string literal.
    TempDir() {
        char name[] = "/tmp/bip6-identity-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const char* name) const { return (path / name).string(); }
};

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

TEST(Bip6Environment, PortAndGroup) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> vars;
        bool ok;
        std::uint16_t port;
        Bip6Scope scope;
        const char* message;  // found in the refusal
    };
    // Absent and empty variables both fall back to port 47808 and site scope. "0xBAC1" is read as
    // hexadecimal: 0xBAC0 is 47808, so the result is 47809. Only the FF02 and FF05 groups with
    // BAC0 are accepted. Each refusal names the variable and its value in quotes.
    const Case cases[] = {
        {"defaults", {}, true, 47808, Bip6Scope::Site, ""},
        {"empty values",
         {{"BACNET_BIP6_PORT", ""}, {"BACNET_BIP6_BROADCAST", ""}},
         true,
         47808,
         Bip6Scope::Site,
         ""},
        {"hex port, link-local group",
         {{"BACNET_BIP6_PORT", "0xBAC1"}, {"BACNET_BIP6_BROADCAST", "FF02::BAC0"}},
         true,
         47809,
         Bip6Scope::LinkLocal,
         ""},
        {"site group spelt out",
         {{"BACNET_BIP6_BROADCAST", "ff05:0:0:0:0:0:0:bac0"}},
         true,
         47808,
         Bip6Scope::Site,
         ""},
        {"port zero",
         {{"BACNET_BIP6_PORT", "0"}},
         false,
         0,
         Bip6Scope::Site,
         "BACNET_BIP6_PORT=\"0\" is refused: out of range 1 to 65535"},
        {"port text",
         {{"BACNET_BIP6_PORT", "bac0"}},
         false,
         0,
         Bip6Scope::Site,
         "BACNET_BIP6_PORT=\"bac0\" is refused: not a whole number"},
        {"another group",
         {{"BACNET_BIP6_BROADCAST", "ff0e::bac0"}},
         false,
         0,
         Bip6Scope::Site,
         "BACNET_BIP6_BROADCAST=\"ff0e::bac0\" is refused: the BACnet/IPv6 group is FF05::BAC0"},
        {"not an address",
         {{"BACNET_BIP6_BROADCAST", "[ff05::bac0]"}},
         false,
         0,
         Bip6Scope::Site,
         "BACNET_BIP6_BROADCAST=\"[ff05::bac0]\" is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bip6Settings out;
        // Starts at 1 so that a refused case can show that read_bip6_environment leaves `out`
        // untouched on failure.
        out.port = 1;
        std::string error;
        EXPECT_EQ(read_bip6_environment(env_of(c.vars), out, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(out.port, c.port);
            EXPECT_EQ(out.scope, c.scope);
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
            EXPECT_EQ(out.port, 1);  // untouched
        }
    }
}

TEST(Ipv6Interface, ChoosesAGlobalAddressFirst) {
    // Lines as the kernel writes them: address, index, prefix, scope, flags, name.
    const std::string lladdr = "fe8000000000000000fc00fffe000001 04 40 20 80     eth0\n";
    const std::string ula = "fd780000000000000000000000000010 04 40 00 80     eth0\n";
    const std::string temporary = "fd780000000000000000000000000099 04 40 00 81     eth0\n";
    const std::string tentative = "fd780000000000000000000000000077 04 40 00 c0     eth0\n";
    const std::string deprecated = "fd780000000000000000000000000066 04 40 00 a0     eth0\n";
    const std::string other = "fd780000000000000000000000000055 05 40 00 80     eth1\n";
    const std::string loopback = "00000000000000000000000000000001 01 80 10 80       lo\n";
    struct Case {
        const char* name;
        std::string table;
        const char* iface;
        bool found;
        std::uint8_t last_octet;
        bool link_local;
    };
    // Taken together, the cases rank a stable global or unique-local address first, then a
    // temporary one, then link-local. Tentative and deprecated addresses, host scope and other
    // interfaces' lines are never chosen. Unparsable lines are skipped.
    const Case cases[] = {
        {"unique-local before link-local", lladdr + ula + other, "eth0", true, 0x10, false},
        {"stable before temporary", temporary + lladdr + ula, "eth0", true, 0x10, false},
        {"temporary before link-local", lladdr + temporary, "eth0", true, 0x99, false},
        {"link-local alone", lladdr + tentative + deprecated, "eth0", true, 0x01, true},
        {"another interface's only", other, "eth0", false, 0, false},
        {"loopback's host scope", loopback, "lo", false, 0, false},
        {"only unusable ones", tentative + deprecated, "eth0", false, 0, false},
        {"garbage lines", "zz 04 40 00 80 eth0\n\nfd78 04\n", "eth0", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ipv6InterfaceAddress out;
        std::string reason;
        ASSERT_EQ(choose_ipv6_address(c.table, c.iface, out, reason), c.found) << reason;
        if (!c.found) {
            EXPECT_FALSE(reason.empty());
            continue;
        }
        EXPECT_EQ(out.ip[15], c.last_octet);
        EXPECT_EQ(out.link_local, c.link_local);
        // Every address on eth0 in these tables has index 04, so ifindex must come out as 4.
        EXPECT_EQ(out.ifindex, 4u);
    }
    Ipv6InterfaceAddress out;
    std::string reason;
    // The fourth argument points the reader at a table file that does not exist. The reason must
    // name that file.
    EXPECT_FALSE(interface_ipv6_address("eth0", out, reason, "/nonexistent/if_inet6"));
    EXPECT_NE(reason.find("cannot read /nonexistent/if_inet6"), std::string::npos) << reason;
}

TEST(VmacFile, KeepsTheVmacAcrossRuns) {
    TempDir dir;
    const std::string path = dir.file(kVmacFileName);
    // Starts non-empty to show that load_vmac clears `problem` when the file is simply absent.
    std::string problem = "stale";
    EXPECT_FALSE(load_vmac(path, problem).has_value());
    EXPECT_TRUE(problem.empty()) << "no file yet is no problem";

    // A umask of 077 would remove group read, yet the file comes out 0640. So save_vmac sets the
    // mode itself instead of taking what the umask leaves.
    const mode_t old_umask = ::umask(077);
    std::string error;
    ASSERT_TRUE(save_vmac(path, 0x4A0B0C, error)) << error;
    ::umask(old_umask);
    EXPECT_EQ(load_vmac(path, problem), Vmac{0x4A0B0C});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Written again in place: the new value, and no temporary file left beside it.
    ASSERT_TRUE(save_vmac(path, kRandomVmacLast, error)) << error;
    EXPECT_EQ(load_vmac(path, problem), Vmac{kRandomVmacLast});
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator{}),
              1);
    // Where it cannot be written, a message naming the place.
    EXPECT_FALSE(save_vmac(dir.file("missing/bip6_vmac"), 0x400001, error));
    EXPECT_NE(error.find("missing/bip6_vmac"), std::string::npos) << error;
}

TEST(VmacFile, ACorruptFileIsTold) {
    struct Case {
        const char* name;
        std::string text;
    };
    // Only six hexadecimal digits followed by a newline, within the accepted range, load. Each of
    // these texts is refused with a problem that names the file.
    const Case cases[] = {
        {"empty", ""},
        {"no newline", "4A0B0C"},
        {"too short", "4A0B\n"},
        {"too long", "4A0B0C0\n"},
        {"not hexadecimal", "4A0G0C\n"},
        {"an instance VMAC", "0004D2\n"},
        {"beyond the random range", "800000\n"},
    };
    TempDir dir;
    const std::string path = dir.file(kVmacFileName);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(path, c.text);
        std::string problem;
        EXPECT_FALSE(load_vmac(path, problem).has_value());
        EXPECT_NE(problem.find(path), std::string::npos) << problem;
    }
    // A directory where the file should be cannot be read either.
    std::filesystem::remove(path);
    // The path now names a directory rather than a file, which must also fail with a stated
    // problem.
    std::filesystem::create_directory(path);
    std::string problem;
    EXPECT_FALSE(load_vmac(path, problem).has_value());
    EXPECT_FALSE(problem.empty());
}

TEST(VmacAddressText, ShowsTheVmac) {
    Address a;
    // With mac_len set to kVmacMacLen, to_string prints the three MAC bytes as six upper-case
    // hexadecimal digits after "vmac:". A nonzero net adds "/net:" followed by the adr bytes in
    // hexadecimal.
    a.mac_len = kVmacMacLen;
    a.mac = {0x00, 0x04, 0xD2};
    EXPECT_EQ(to_string(a), "vmac:0004D2");
    a.net = 5;
    a.len = 1;
    a.adr[0] = 0x21;
    EXPECT_EQ(to_string(a), "vmac:0004D2/5:21");
}
