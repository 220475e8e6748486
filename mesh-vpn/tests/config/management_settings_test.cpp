// Management settings: the administrator table and "host.toml" content.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mesh_vpn/config/management_settings.hpp"
#include "support/test_identities.hpp"

namespace {

using namespace korvane::mesh_vpn;
using korvane::test_support::identity_text_of_seed;

// Administrator i signs with seed 10 + 2i and uses seed 11 + 2i for transport: 10 and 11, then 12
// and 13, up to 74 and 75 for the 33rd. The seeds fit in a byte and none repeats, so the result is
// free of duplicates until a test changes a field.
config::VpnHostManagementConfig settings(std::size_t administrators) {
    config::VpnHostManagementConfig out{identity_text_of_seed(1), {}};
    for (std::size_t i = 0; i < administrators; ++i) {
        out.administrators.push_back({identity_text_of_seed(static_cast<std::uint8_t>(10 + 2 * i)),
                                      identity_text_of_seed(static_cast<std::uint8_t>(11 + 2 * i))});
    }
    return out;
}

TEST(ManagementSettings, ChecksInOrder) {
    auto error_of = [](const config::VpnHostManagementConfig& c) {
        auto checked = config::validate_management_settings(c);
        return checked ? std::string() : checked.error();
    };
    const std::string bounded = "management administrators must be nonempty and within the configured limit";
    EXPECT_EQ(error_of(settings(0)), bounded);
    // The limit is 32 administrators: one more is refused with the same text as an empty list.
    EXPECT_EQ(error_of(settings(33)), bounded);
    EXPECT_EQ(error_of(settings(32)), "");
    auto bad_host = settings(1);
    bad_host.host_identity = "host";
    EXPECT_EQ(error_of(bad_host), "management host_identity is not a valid Ed25519 identity");
    auto bad_signing = settings(2);
    bad_signing.administrators[1].signing_identity = "x";
    // Both identities of this entry are bad, and the signing identity is the one reported.
    bad_signing.administrators[1].transport_identity = "y";
    EXPECT_EQ(error_of(bad_signing), "administrator signing identity is invalid");
    auto bad_transport = settings(1);
    bad_transport.administrators[0].transport_identity = "y";
    EXPECT_EQ(error_of(bad_transport), "administrator transport identity is invalid");
    auto shared_transport = settings(2);
    shared_transport.administrators[1].transport_identity = shared_transport.administrators[0].transport_identity;
    EXPECT_EQ(error_of(shared_transport), "management administrator mappings must be unique and unambiguous");
    // One key spelled two ways is still one identity.
    auto padded = settings(2);
    // 43 characters and one `=` are the padded Base64 form of the same 32 bytes. The entries must
    // be compared as keys, since as texts they differ.
    padded.administrators[1].signing_identity = padded.administrators[0].signing_identity + "=";
    EXPECT_EQ(error_of(padded), "management administrator mappings must be unique and unambiguous");

    auto table = config::validate_management_settings(settings(3)).value();
    ASSERT_EQ(table.administrators.size(), 3u);
    // The maps lead from an identity to its position in `administrators`, so the third entry is
    // found at 2.
    EXPECT_EQ(table.by_transport.at(table.administrators[2].transport_identity), 2u);
    EXPECT_EQ(table.by_signing.at(table.administrators[1].signing_identity), 1u);
}

// Leaves out keys that a full configuration requires, such as `routes`. The management reader does
// not ask for them.
std::string host_toml(std::string_view mode, bool with_management) {
    std::string text = fmt::format("mode = \"{}\"\nmtu = 1400\n", mode);
    if (with_management) {
        auto s = settings(1);
        text += fmt::format(
            "[management]\nhost_identity = \"{}\"\n[[management.administrators]]\n"
            "signing_identity = \"{}\"\ntransport_identity = \"{}\"\n",
            s.host_identity, s.administrators[0].signing_identity, s.administrators[0].transport_identity);
    }
    return text;
}

TEST(ManagementFile, ContentSteps) {
    auto error_of = [](std::string_view text) {
        auto read = config::read_management_config_text(text);
        return read ? std::string() : errors::to_string(read.error());
    };
    EXPECT_EQ(error_of(host_toml("gateway", true)), "");
    EXPECT_EQ(error_of(host_toml("client", true)), "VPN management requires gateway role");
    EXPECT_EQ(error_of(host_toml("gateway", false)), "VPN management disabled");
    // A document that does not parse gives the bare position and message, without a prefix.
    EXPECT_EQ(error_of("mtu = 1\n"), "line 1, column 1: missing field `mode`");

    // Exactly 65,536 bytes are read; one more is refused.
    std::string text = host_toml("gateway", true) + "# ";
    // The `x` run continues the comment opened above. One byte is kept back for the line feed,
    // which brings the text to exactly 65,536.
    text += std::string(65'536 - text.size() - 1, 'x') + "\n";
    ASSERT_EQ(text.size(), 65'536u);
    EXPECT_EQ(error_of(text), "");
    EXPECT_EQ(error_of(text + "\n"), "VPN configuration exceeds management limit");
}

}  // namespace
