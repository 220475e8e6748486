// The example configuration files of docs/configuration.md load as they
// stand and pass the start check, so a user can copy them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/config_loading.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace korvane::mesh_vpn::config;
using korvane::mesh_vpn::errors::to_string;
using korvane::test_support::TempFolder;

// The text of every ```toml block of a Markdown document, in order.
std::vector<std::string> toml_blocks(const std::string& markdown) {
    std::vector<std::string> blocks;
    const std::string open = "```toml\n";
    for (auto at = markdown.find(open); at != std::string::npos; at = markdown.find(open, at)) {
        at += open.size();
        auto end = markdown.find("\n```", at);
        if (end == std::string::npos) break;
        blocks.push_back(markdown.substr(at, end - at + 1));
        at = end;
    }
    return blocks;
}

TEST(DocumentedConfiguration, ExamplesLoadAsTheyStand) {
    std::ifstream in(std::string(KORVANE_TEST_DIR) + "/../../docs/configuration.md");
    ASSERT_TRUE(in) << "docs/configuration.md is missing";
    const std::string markdown{std::istreambuf_iterator<char>(in), {}};
    const auto blocks = toml_blocks(markdown);
    ASSERT_EQ(blocks.size(), 2u) << "expected the client and the gateway example";

    TempFolder folder;
    const VpnMode modes[] = {VpnMode::client, VpnMode::gateway};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const auto path = folder.write("mesh-vpn-" + std::to_string(i) + ".toml", blocks[i]);
        auto config = load_app_config(path);
        ASSERT_TRUE(config) << to_string(config.error()) << "\n" << blocks[i];
        EXPECT_EQ(config->mode, modes[i]) << blocks[i];
        auto startable = validate_gateway_config(*config);
        EXPECT_TRUE(startable) << to_string(startable.error()) << "\n" << blocks[i];
    }
}

}  // namespace
