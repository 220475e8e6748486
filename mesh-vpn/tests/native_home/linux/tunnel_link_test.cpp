// The Home tunnel's name in the kernel, in a network namespace of the test's
// own: a stale TUN device of that name is removed, while an interface of
// another kind under it is refused everywhere and never deleted.
#include "mesh_vpn/native_home/linux/tunnel_link.hpp"

#include <net/if.h>

#include <gtest/gtest.h>

#include <string>

#include "support/private_network.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

std::string text_of(const std::expected<void, errors::ServiceError>& result) {
    return result ? std::string("ok") : errors::debug_form(result.error());
}

// "tun", "other", "gone" or the error.
std::string kind_of(std::uint32_t index) {
    const auto tun = link_is_tun(index);
    if (!tun) return errors::debug_form(tun.error());
    if (!*tun) return "gone";
    return **tun ? "tun" : "other";
}

std::string tun_error(std::string_view text) {
    return errors::debug_form(errors::ServiceError{errors::ServiceError::Tun{std::string(text)}});
}

TEST(KernelPeerTunnelLink, AnInterfaceOfAnotherKindUnderTheNameIsRefusedAndKept) {
    const auto skipped = test_support::in_private_network([] {
        test_support::ip({"link", "add", "korvane0", "type", "veth", "peer", "name", "kv9"});
        const auto index = ::if_nametoindex("korvane0");
        ASSERT_NE(index, 0U);
        EXPECT_EQ(kind_of(index), "other");
        EXPECT_EQ(text_of(remove_stale_tunnel("korvane0")), tun_error(kForeignTunnelNameText));
        EXPECT_EQ(text_of(ensure_tunnel_name_free("korvane0")), tun_error(kTunnelNameTakenText));
        NativePolicyRecord record;
        record.tunnel_name = "korvane0";
        EXPECT_EQ(text_of(recover_tunnel_link(record)), "ok");
        EXPECT_EQ(::if_nametoindex("korvane0"), index);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(KernelPeerTunnelLink, AStaleTunnelIsRemovedAndAFreeNameIsFree) {
    const auto skipped = test_support::in_private_network([] {
        EXPECT_EQ(text_of(remove_stale_tunnel("korvane0")), "ok");
        EXPECT_EQ(text_of(ensure_tunnel_name_free("korvane0")), "ok");
        test_support::ip({"tuntap", "add", "korvane0", "mode", "tun"});
        const auto index = ::if_nametoindex("korvane0");
        ASSERT_NE(index, 0U);
        EXPECT_EQ(kind_of(index), "tun");
        EXPECT_EQ(text_of(remove_stale_tunnel("korvane0")), "ok");
        EXPECT_EQ(::if_nametoindex("korvane0"), 0U);
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace korvane::mesh_vpn::native_home::linux
