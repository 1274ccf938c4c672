/*
 * Tests that xpcServiceAddress accepts or refuses service names, builds socket paths of the form
 * folder/name.sock that must fit sockaddr_un::sun_path with room for its terminating NUL, and
 * takes the folder either from kXPCRunDirEnv or from a default that differs for root. A refused
 * name or path comes back as a non-empty error string.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/xpc/TestSupport.hpp"
#include "platform/xpc/XPCServiceAddress.hpp"

namespace platform {
namespace {

TEST(XPCServiceAddress, ServiceNames) {
    xpctest::TempRunDir dir;
    struct Case {
        std::string name;
        bool valid;
    };
    // Valid cases mix letters, digits, '.', '-' and '_'. The refused cases cover an empty name, a
    // leading dot or dash, a slash, "..", a space, 255 characters and an embedded NUL.
    for (const auto& c :
         {Case{"com.kiv.veltrax.KIVDNSProxy", true}, Case{"a", true}, Case{"A-b_c.9", true}, Case{"", false},
          Case{".hidden", false}, Case{"-x", false}, Case{"a/b", false}, Case{"..", false},
          Case{"a b", false}, Case{std::string(255, 'a'), false}, Case{std::string("a\0b", 3), false}}) {
        const auto address = xpcServiceAddress(c.name);
        EXPECT_EQ(address.error.empty(), c.valid) << c.name << ": " << address.error;
    }
}

TEST(XPCServiceAddress, PathMustFitSunPath) {
    // "/tmp/kivxpc.XXXXXX" is 18 bytes; "/" and ".sock" add 6.
    xpctest::TempRunDir dir;
    // With a 108-byte sun_path and an 18-byte folder, room is 108 - 1 - 18 - 6 = 83 name bytes.
    // That makes the full path exactly 107 bytes, so one byte more must fail.
    const std::size_t room = sizeof(sockaddr_un::sun_path) - 1 - dir.path().string().size() - 6;
    const auto fits = xpcServiceAddress(std::string(room, 'a'));
    EXPECT_TRUE(fits.error.empty()) << fits.error;
    EXPECT_EQ(fits.path.size(), sizeof(sockaddr_un::sun_path) - 1);
    const auto tooLong = xpcServiceAddress(std::string(room + 1, 'a'));
    EXPECT_NE(tooLong.error.find("longer than the limit of 107"), std::string::npos) << tooLong.error;
}

TEST(XPCServiceAddress, RunFolderComesFromTheEnvironment) {
    ::setenv(kXPCRunDirEnv, "/x/y//", 1);
    EXPECT_EQ(xpcServiceAddress("s").path, "/x/y/s.sock");
    EXPECT_EQ(xpcServiceAddress("s", true).path, "/x/y/s.sock");
    ::setenv(kXPCRunDirEnv, "", 1);
    EXPECT_EQ(xpcServiceAddress("s").path, "/run/kiv/s.sock");
    // Root's services are apart from the folder that the DNS proxy's user owns.
    EXPECT_EQ(xpcServiceAddress("s", true).path, "/run/kivhelper/s.sock");
    ::unsetenv(kXPCRunDirEnv);
    EXPECT_EQ(xpcRunDirectory(), "/run/kiv");
    EXPECT_EQ(xpcRunDirectory(true), "/run/kivhelper");
}

}  // namespace
}  // namespace platform
