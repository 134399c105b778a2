// The node's VMAC and device UUID: their fixed bits, and that a state directory keeps them
// across restarts (a damaged file is replaced, an unwritable directory refused).
#include "bacstack/sc_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

using namespace bacstack;

namespace {

// Counts up from `start`, so each identity made differs from the one before.
ScRandomBytes counting(std::uint8_t start) {
    // The counter lives in the lambda, so each call continues from where the last one stopped. n
    // is a uint8_t and wraps from 0xFF to 0x00.
    return [n = start](std::uint8_t* out, std::size_t length) mutable {
        for (std::size_t i = 0; i < length; ++i) out[i] = n++;
    };
}

// Gives each test its own new directory and deletes it with everything in it when the test ends.
struct TempDir {
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/sc-identity-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { (void)std::system(("rm -rf " + path).c_str()); }
    std::string path;
};

TEST(ScIdentity, FixedBitsOfVmacAndUuid) {
    for (const std::uint8_t start : {0x00, 0x5A, 0xFF}) {
        const auto random = counting(start);
        const ScVmac vmac = make_random_vmac(random);
        // Whatever the random bytes, the first VMAC octet keeps 0x02 in its low nibble. The UUID
        // carries version 4 in the high nibble of octet 6 and the RFC 4122 variant bits at the top
        // of octet 8.
        EXPECT_EQ(vmac[0] & 0x0F, 0x02);
        const ScUuid uuid = make_random_uuid(random);
        EXPECT_EQ(uuid[6] >> 4, 4);
        EXPECT_EQ(uuid[8] & 0xC0, 0x80);
    }
}

TEST(ScIdentity, KeptAcrossRestartsAndRepairedWhenDamaged) {
    TempDir dir;
    ScIdentity first, again, fresh;
    std::string error;
    ASSERT_TRUE(load_sc_identity(dir.path, counting(1), first, error)) << error;
    // The second load draws from a different generator yet must match the first, so the identity
    // was read back from the directory rather than made again.
    ASSERT_TRUE(load_sc_identity(dir.path, counting(100), again, error)) << error;
    EXPECT_EQ(again.vmac, first.vmac);
    EXPECT_EQ(again.uuid, first.uuid);

    struct Damage {
        const char* file;
        const char* content;
    };
    // One file holds non-hex text and the other is empty. Each must be replaced by a new value
    // that is also written out, which the reread with yet another generator confirms.
    for (const Damage d : {Damage{"bacnet-sc-vmac", "zz\n"}, Damage{"bacnet-sc-uuid", ""}}) {
        SCOPED_TRACE(d.file);
        std::ofstream(dir.path + "/" + d.file) << d.content;
        ScIdentity repaired;
        ASSERT_TRUE(load_sc_identity(dir.path, counting(200), repaired, error)) << error;
        ScIdentity reread;
        ASSERT_TRUE(load_sc_identity(dir.path, counting(50), reread, error)) << error;
        EXPECT_EQ(reread.vmac, repaired.vmac);
        EXPECT_EQ(reread.uuid, repaired.uuid);
    }

    {
        SCOPED_TRACE("a planted symbolic link is neither read nor written through");
        const std::string target = dir.path + "/elsewhere";
        // The target holds a well-formed VMAC, so taking it would be detectable: the loaded VMAC
        // must not equal it, the target's text must stay as it was, and a regular file must
        // replace the link.
        std::ofstream(target) << "0123456789ab\n";
        ::unlink((dir.path + "/bacnet-sc-vmac").c_str());
        ASSERT_EQ(::symlink(target.c_str(), (dir.path + "/bacnet-sc-vmac").c_str()), 0);
        ScIdentity replaced;
        ASSERT_TRUE(load_sc_identity(dir.path, counting(90), replaced, error)) << error;
        EXPECT_NE(replaced.vmac, (ScVmac{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}));
        std::ifstream kept(target);
        std::string text;
        kept >> text;
        EXPECT_EQ(text, "0123456789ab");
        struct stat st {};
        ASSERT_EQ(::lstat((dir.path + "/bacnet-sc-vmac").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }

    // No directory: a new identity each time, kept nowhere.
    ASSERT_TRUE(load_sc_identity("", counting(7), fresh, error));
    EXPECT_NE(fresh.vmac, first.vmac);
    ScIdentity none;
    // A directory that does not exist is refused, and the error text names it.
    EXPECT_FALSE(load_sc_identity(dir.path + "/missing", counting(7), none, error));
    EXPECT_NE(error.find("missing"), std::string::npos);
}

}  // namespace
