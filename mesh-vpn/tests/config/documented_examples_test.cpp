// The example configuration files of docs/configuration.md, written as the
// documented shell commands write them, load and pass the start check, so a
// user can paste them.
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

// The file every `<<EOF` here-document of a Markdown document writes, in
// order, with $HOME replaced by `home` as the shell replaces it.
std::vector<std::string> here_documents(const std::string& markdown, const std::string& home) {
    std::vector<std::string> documents;
    const std::string open = "<<EOF\n";
    for (auto at = markdown.find(open); at != std::string::npos; at = markdown.find(open, at)) {
        at += open.size();
        auto end = markdown.find("\nEOF\n", at);
        if (end == std::string::npos) break;
        std::string text = markdown.substr(at, end - at + 1);
        for (auto home_at = text.find("$HOME"); home_at != std::string::npos; home_at = text.find("$HOME", home_at))
            text.replace(home_at, 5, home);
        documents.push_back(std::move(text));
        at = end;
    }
    return documents;
}

TEST(DocumentedConfiguration, ExamplesLoadAsTheyStand) {
    std::ifstream in(std::string(KORVANE_TEST_DIR) + "/../../docs/configuration.md");
    ASSERT_TRUE(in) << "docs/configuration.md is missing";
    const std::string markdown{std::istreambuf_iterator<char>(in), {}};
    TempFolder folder;
    const auto blocks = here_documents(markdown, folder.path().string());
    ASSERT_EQ(blocks.size(), 2u) << "expected the client and the gateway example";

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
