// Saving a configuration: the folder is made, the text is what an
// independent TOML reader (Python's tomllib) and our loader read back, no
// password reaches the bytes, the legacy password file goes, and a refused
// record leaves the old file; reading a saved Home's configuration text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/config/saving/config_saving.hpp"
#include "mesh_vpn/storage/home_access_key.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace {

using namespace korvane::mesh_vpn::config;
using namespace korvane::mesh_vpn::home;
using korvane::mesh_vpn::errors::to_string;
using korvane::test_support::identity_text_of_seed;
using korvane::test_support::run_program;
using korvane::test_support::TempFolder;

const std::string kDeviceA = identity_text_of_seed(2);
// Both passwords are long phrases that no setting would contain, so finding one in the saved text
// can only mean that the password itself was written.
const std::string kGatewayPassword = "gateway password that never reaches a file";
const std::string kHomePassword = "home access password kept in memory";

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string instead of a failure, so the tests assert the save before they rely on the text.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The application folder (where the legacy password files live) inside the
// test's folder for as long as the fixture lives.
class ConfigSaving : public testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string before setenv runs, because the pointer from getenv
        // may no longer be valid once the variable changes.
        if (const char* saved = std::getenv("XDG_CONFIG_HOME")) previous_ = saved;
        ::setenv("XDG_CONFIG_HOME", (folder_.path() / "xdg").c_str(), 1);
    }
    // An unset variable and one set to an empty string are different states, so the variable is
    // removed only when SetUp found none.
    void TearDown() override {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    // Members outlive TearDown, so the environment has stopped pointing into this folder by the
    // time the object is destroyed.
    TempFolder folder_;
    std::optional<std::string> previous_;
};

// Both passwords are set in memory here, which lets the tests show that saving drops them. Fields
// not assigned keep the values of default_app_config.
AppConfig classic_gateway() {
    auto config = default_app_config();
    config.mode = VpnMode::gateway;
    config.mtu = 1400;
    config.dns_servers = {records::parse_ip_address("192.168.1.53").value()};
    config.routes = {records::parse_ip_network("10.0.0.0/8").value()};
    config.whitelist = {kDeviceA};
    config.whitelist_enabled = true;
    config.password_required = true;
    config.gateway_password = SecretText(kGatewayPassword);
    config.home_access_password = SecretText(kHomePassword);
    return config;
}

TEST_F(ConfigSaving, WritesWhatTomllibAndTheLoaderReadBack) {
    // Neither "profiles" nor "nested" exists yet, so the save has to create two levels of folders.
    const auto path = folder_.path() / "profiles" / "nested" / "mesh-vpn.toml";
    const auto config = classic_gateway();
    ASSERT_TRUE(save_app_config(config, path));
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << "the missing folders were created";

    const auto text = file_text(path);
    for (const auto& secret : {kGatewayPassword, kHomePassword})
        EXPECT_EQ(text.find(secret), std::string::npos) << "a password reached the file:\n" << text;

    // The script reprints the TOML as JSON so that values can be compared with their types, for
    // example 1400 as a number and not as text. tomllib.load needs a file opened in binary mode.
    const char* script =
        "import json, sys, tomllib\n"
        "with open(sys.argv[1], 'rb') as f:\n"
        "    print(json.dumps(tomllib.load(f)))\n";
    const auto read = run_program("/usr/bin/python3", {"-c", script, path.string()}, {});
    ASSERT_EQ(read.status, 0) << read.err;
    const auto document = nlohmann::json::parse(read.out);
    EXPECT_EQ(document["mode"], "gateway");
    EXPECT_EQ(document["mtu"], 1400);
    // The identity path and interface name are not set by classic_gateway, so these two checks
    // cover defaults that are written out too.
    EXPECT_EQ(document["identity_path"], "mesh-vpn.key");
    EXPECT_EQ(document["interface_name"], "pirvola");
    EXPECT_EQ(document["routes"], nlohmann::json::array({"10.0.0.0/8"}));
    EXPECT_EQ(document["dns_servers"], nlohmann::json::array({"192.168.1.53"}));
    EXPECT_EQ(document["whitelist"], nlohmann::json::array({kDeviceA}));
    EXPECT_EQ(document["password_required"], true);
    // The closing quote is part of the search. It catches any key that ends in password, such as
    // "gateway_password", but not "password_required", where an underscore follows the word.
    EXPECT_EQ(document.dump().find("password\""), std::string::npos) << document.dump();

    auto loaded = load_app_config(path);
    ASSERT_TRUE(loaded) << to_string(loaded.error());
    // The loaded record must equal the saved one in everything but the two passwords, which the
    // file cannot give back.
    auto expected = config;
    expected.gateway_password.clear();
    expected.home_access_password.reset();
    EXPECT_EQ(*loaded, expected);

    // Saving again replaces the file whole.
    auto changed = config;
    // The size goes from 1400 to 1280. Had the second save appended its text, mtu would be defined
    // twice, which TOML forbids, and the load would fail.
    changed.mtu = 1280;
    ASSERT_TRUE(save_app_config(changed, path));
    EXPECT_EQ(load_app_config(path)->mtu, 1280);
}

TEST_F(ConfigSaving, RemovesTheLegacyPasswordFile) {
    const auto path = folder_.path() / "mesh-vpn.toml";
    const auto app = folder_.path() / "xdg" / "pirvola" / "mesh-vpn";
    std::filesystem::create_directories(app);
    // The legacy file name carries an id computed from the configuration path, so it must come
    // from the same path that is passed to the save.
    const auto legacy = app / ("password-" + korvane::mesh_vpn::storage::connection_file_id(path).value() + ".toml");
    // The temporary stream is closed at the end of this statement, so the file is complete on disk
    // before the save looks for it.
    std::ofstream(legacy) << "password = \"plain\"\n";
    ASSERT_TRUE(save_app_config(classic_gateway(), path));
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(ConfigSaving, RefusedRecordLeavesTheOldFile) {
    const auto path = folder_.path() / "mesh-vpn.toml";
    ASSERT_TRUE(save_app_config(classic_gateway(), path));
    const auto before = file_text(path);

    auto refused = classic_gateway();
    // This name breaks both rules at once: it has 26 characters where 15 are allowed, and it
    // contains spaces.
    refused.interface_name = "not a valid interface name";
    const auto saved = save_app_config(refused, path);
    ASSERT_FALSE(saved);
    EXPECT_EQ(to_string(saved.error()),
              "configuration error: interface name must be 1-15 ASCII letters, digits, '-' or '_'");
    EXPECT_EQ(file_text(path), before);

    // The folder cannot be made where a file stands.
    const auto blocked = folder_.path() / "mesh-vpn.toml" / "inner.toml";
    const auto failed = save_app_config(classic_gateway(), blocked);
    ASSERT_FALSE(failed);
    // The parent of the blocked path is the regular file saved above, so this is a file system
    // error, unlike the configuration error for the refused name.
    EXPECT_TRUE(failed.error().is<korvane::mesh_vpn::errors::ServiceError::Io>()) << to_string(failed.error());
    EXPECT_EQ(file_text(path), before);
}

TEST_F(ConfigSaving, ReadsASavedHomeConfiguration) {
    const auto path = folder_.write("home.toml", "mode = \"client\"\n");
    auto text = read_saved_home_configuration(path);
    ASSERT_TRUE(text) << to_string(text.error());
    // The text comes back unchanged, including its final newline.
    EXPECT_EQ(*text, "mode = \"client\"\n");

    const auto missing = folder_.path() / "missing.toml";
    text = read_saved_home_configuration(missing);
    ASSERT_FALSE(text);
    EXPECT_EQ(to_string(text.error()), "configuration error: cannot read saved Home configuration " + missing.string() +
                                           ": No such file or directory");
}

}  // namespace
