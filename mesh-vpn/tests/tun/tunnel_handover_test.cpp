// The duplicate of the Home tunnel's descriptor that the service hands over.
#include "mesh_vpn/tun/tunnel_handover.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace korvane::mesh_vpn::tun {
namespace {

TEST(TunnelHandover, TheDuplicateIsADistinctCloseOnExecDescriptorOfTheSameFile) {
    // Without close-on-exec, so that the duplicate cannot inherit the flag.
    const platform::io::OwnedFd original(::open("/dev/null", O_RDWR));
    ASSERT_TRUE(original);
    auto duplicate = duplicate_tunnel_descriptor(original.get());
    ASSERT_TRUE(duplicate) << errors::to_string(duplicate.error());
    EXPECT_NE(duplicate->get(), original.get());
    EXPECT_EQ(::fcntl(duplicate->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat kept {
    }, handed{};
    ASSERT_EQ(::fstat(original.get(), &kept), 0);
    ASSERT_EQ(::fstat(duplicate->get(), &handed), 0);
    EXPECT_EQ(kept.st_dev, handed.st_dev);
    EXPECT_EQ(kept.st_ino, handed.st_ino);
}

TEST(TunnelHandover, ADescriptorThatCannotBeDuplicatedIsATunnelError) {
    auto duplicate = duplicate_tunnel_descriptor(-1);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(errors::debug_form(duplicate.error()), R"(Tun("cannot share the Home tunnel: Bad file descriptor"))");
}

}  // namespace
}  // namespace korvane::mesh_vpn::tun
