// The saved connections on real files under a private XDG_CONFIG_HOME:
// catalog documents and the texts they fail with, the repairs read back from
// disk, the writer's exact bytes, the migration of a client configuration,
// selecting, saving and removing Homes, and failures made by the file tree
// itself (the tests run as root, so permission bits would not stop a write):
// after each failed operation the model, the profile bytes and the encrypted
// password record are as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/config/saving/config_saving.hpp"
#include "mesh_vpn/storage/home_access_key.hpp"
#include "mesh_vpn/storage/home_access_password.hpp"
#include "mesh_vpn/ui/connections/connection_catalog.hpp"
#include "platform/logging/logger.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace korvane::mesh_vpn::ui::connections {
namespace {

namespace fs = std::filesystem;
using config::AppConfig;
using config::SecretText;
using config::StoredCatalog;
using errors::to_string;
using test_support::identity_text_of_seed;

// Reads the raw bytes without newline translation, so comparisons are exact. A missing file reads
// as an empty string, the same as an empty file.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole content. The stream is a temporary, so it is closed and its bytes are written
// out by the end of the statement, before the next step opens the path.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Makes an identifier of 32 lower-case hex digits, padded with zeros, so ids sort in the order of
// n; 10 ends in "0a". The buffer's 33rd byte is for the terminator.
std::string id_of(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// Sets both the client mode and a host identity, the two things a configuration needs to be
// migrated into a saved connection. The seed decides the identity, so equal seeds mean the same
// host.
AppConfig client_config(std::uint8_t seed, std::uint16_t mtu = 1400) {
    auto config = config::default_app_config();
    config.mode = config::VpnMode::client;
    config.gateway_identity = identity_text_of_seed(seed);
    config.mtu = mtu;
    return config;
}

// Appends whole units, so a character of several bytes is not split: 48 times "ä" is 48 characters
// in 96 bytes.
std::string repeat(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += unit;
    return out;
}

// Keeps the target and message of each event as owned strings, joined by a space, so a test can
// look at them after logging has finished.
struct RecordingSink : platform::logging::Sink {
    std::vector<std::string> events;
    void consume(const platform::logging::Event& event) override {
        events.push_back(std::string(event.target) + " " + std::string(event.message));
    }
};

// Points the configuration lookup at a temporary folder for the length of one test. The paths are
// worked out here, but the connections folder is not created, because some tests check that it
// stays absent.
class SavedConnections : public ::testing::Test {
protected:
    void SetUp() override {
        // An optional keeps a variable that was unset apart from one set to an empty string.
        if (const char* saved = std::getenv("XDG_CONFIG_HOME")) previous_ = saved;
        ::setenv("XDG_CONFIG_HOME", (folder_.path() / "xdg").c_str(), 1);
        // The lookup depends on XDG_CONFIG_HOME, so it has to come after setenv.
        app_dir = config::config_app_dir().value();
        config_path = app_dir / "mesh-vpn.toml";
        connections = app_dir / "mesh-vpn.connections";
        catalog_file = connections / "catalog.toml";
    }
    // The environment belongs to the whole process, so a value left behind would reach the tests
    // that run next.
    void TearDown() override {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    fs::path profile(const std::string& id) const { return connections / (id + ".toml"); }

    // Profile files for `count` Homes (ids 1..count) and the catalog text.
    void write_profiles(int count) {
        // File n carries the identity of seed n, and a count of 0 writes nothing.
        for (int n = 1; n <= count; ++n)
            ASSERT_TRUE(config::save_app_config(client_config(static_cast<std::uint8_t>(n)), profile(id_of(n))));
    }

    // The given configuration matters when no catalog exists yet, as it may then be migrated. The
    // default one leaves the catalog empty.
    std::expected<ConnectionCatalog, CatalogOpenError> open(const AppConfig& current = config::default_app_config()) {
        return open_connection_catalog(config_path, current, app_dir);
    }

    // Returns a value, so it cannot use ASSERT, which needs a void function. A failed opening is
    // recorded and the caller goes on with an empty catalog.
    ConnectionCatalog open_ok(const AppConfig& current = config::default_app_config()) {
        auto opened = open(current);
        EXPECT_TRUE(opened) << (opened ? "" : to_string(opened.error()));
        return opened ? std::move(*opened) : ConnectionCatalog{};
    }

    test_support::TempFolder folder_;
    std::optional<std::string> previous_;
    fs::path app_dir, config_path, connections, catalog_file;
};

// Yields the bytes the writer itself produces for one entry, including the blank line before it,
// so the same text serves as input and as expected output. The name is inserted without escaping
// and must contain no quote or backslash.
std::string profile_entry(const std::string& id, const std::string& name) {
    return "\n[[profiles]]\nid = \"" + id + "\"\nname = \"" + name + "\"\n";
}

// Each case lays out a fresh folder, opens it and then compares the catalog byte for byte, so both
// an unwanted rewrite and a missing repair are noticed.
TEST_F(SavedConnections, CatalogDocumentsOpenRepairOrFailWithTheirTexts) {
    struct Case {
        std::string label;
        std::string document;
        int profiles;           // profile files 1..n written before opening
        std::string error;      // empty: opens
        std::string read_back;  // the catalog afterwards (empty: unchanged)
    };
    const std::string one = profile_entry(id_of(1), "Home");
    std::string thirty_two, thirty_three;
    // During the loop thirty_three collects just the 33rd entry; the first 32 are put in front of
    // it afterwards.
    for (int n = 1; n <= 33; ++n) {
        (n <= 32 ? thirty_two : thirty_three) += profile_entry(id_of(n), "Home " + std::to_string(n));
    }
    thirty_three = thirty_two + thirty_three;
    // Documents that should stay unchanged start with this line, because a catalog with profiles
    // and no selection is rewritten with its first profile selected.
    const std::string selected_one = "selected_profile_id = \"" + id_of(1) + "\"\n";
    // Names are compared without regard to case beyond ASCII as well, so "Ä" matches "ä" and both
    // small sigmas match. Lengths count characters, not bytes: 48 times "ä" passes and 49 fails. A
    // selection that names no profile moves to the first one in the document, id 2 in that case,
    // and the entries keep their order.
    const std::vector<Case> cases{
        {"extra key", "version = 1\n" + one, 1, "configuration error: cannot parse " + catalog_file.string() + ": ",
         ""},
        {"missing profiles", "selected_profile_id = \"" + id_of(1) + "\"\n", 0,
         "configuration error: cannot parse " + catalog_file.string() + ": ", ""},
        {"32 profiles", selected_one + thirty_two, 32, "", ""},
        {"33 profiles", thirty_three, 33, "configuration error: connection catalog exceeds 32 profiles", ""},
        {"Home and HOME", profile_entry(id_of(1), "Home") + profile_entry(id_of(2), "HOME"), 2,
         "configuration error: connection catalog contains duplicate names", ""},
        {"A umlaut", profile_entry(id_of(1), "Ä") + profile_entry(id_of(2), "ä"), 2,
         "configuration error: connection catalog contains duplicate names", ""},
        {"final sigma", profile_entry(id_of(1), "ΟΔΟΣ") + profile_entry(id_of(2), "οδοσ"), 2,
         "configuration error: connection catalog contains duplicate names", ""},
        {"sigma forms", profile_entry(id_of(1), "σ") + profile_entry(id_of(2), "ς"), 2,
         "configuration error: connection catalog contains duplicate names", ""},
        {"same id twice", profile_entry(id_of(1), "A") + profile_entry(id_of(1), "B"), 1,
         "configuration error: connection catalog contains duplicate identifiers", ""},
        {"trailing space", profile_entry(id_of(1), "Home "), 1,
         "configuration error: home name must be 1\u201348 printable characters", ""},
        {"48 multibyte characters", selected_one + profile_entry(id_of(1), repeat("ä", 48)), 1, "", ""},
        {"49 multibyte characters", profile_entry(id_of(1), repeat("ä", 49)), 1,
         "configuration error: home name must be 1\u201348 printable characters", ""},
        {"bad selected id", "selected_profile_id = \"xyz\"\n" + one, 1,
         "configuration error: VPN connection identifier is invalid", ""},
        {"upper-case id",
         "selected_profile_id = \"0000000000000000000000000000000A\"\n" +
             profile_entry("0000000000000000000000000000000A", "Home"),
         0, "", ""},
        {"selection names no profile",
         "selected_profile_id = \"" + id_of(9) + "\"\n" + profile_entry(id_of(2), "B") + profile_entry(id_of(1), "A"),
         2, "",
         "selected_profile_id = \"" + id_of(2) + "\"\n" + profile_entry(id_of(2), "B") + profile_entry(id_of(1), "A")},
        {"no selection", profile_entry(id_of(1), "Home"), 1, "", selected_one + one},
        {"selection without profiles", "selected_profile_id = \"" + id_of(1) + "\"\nprofiles = []\n", 0, "",
         "profiles = []\n"},
        {"profile file missing", selected_one + one, 0, profile(id_of(1)).string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Profile files of the case before would otherwise hide a missing one.
        fs::remove_all(connections);
        fs::create_directories(connections);
        write_profiles(c.profiles);
        // write_profiles makes names from numbers in lower case, so this case asks it for 0 files
        // and gets its own here.
        if (c.label == "upper-case id") {
            ASSERT_TRUE(config::save_app_config(client_config(1), profile("0000000000000000000000000000000A")));
        }
        write_text(catalog_file, c.document);
        // This configuration could be migrated. An existing catalog has to win over it, and a
        // damaged one must not be replaced by a migrated one.
        auto opened = open(client_config(50));
        if (!c.error.empty()) {
            ASSERT_FALSE(opened);
            // The inner error holds the reason alone; the outer text, checked next, must also name
            // the catalog file.
            EXPECT_NE(to_string(opened.error().error).find(c.error), std::string::npos)
                << to_string(opened.error().error);
            EXPECT_NE(to_string(opened.error()).find(catalog_file.string()), std::string::npos)
                << "the error names the file";
        } else {
            ASSERT_TRUE(opened) << to_string(opened.error());
            // The upper-case case passes 0 profile files yet has one entry, so the count is raised
            // to at least 1. The case without profiles subtracts that again and expects 0.
            EXPECT_EQ(opened->entries.size(), static_cast<std::size_t>(std::max(c.profiles, 1)) -
                                                  (c.label == "selection without profiles" ? 1 : 0));
        }
        // An empty read_back means the document must be untouched, which holds for every failing
        // case.
        EXPECT_EQ(file_text(catalog_file), c.read_back.empty() ? c.document : c.read_back);
        EXPECT_FALSE(fs::exists(connections / "catalog.tmp"));
    }
}

// Calls the writer directly, without opening a catalog, to fix the exact output with and without a
// selection.
TEST_F(SavedConnections, WriterBytesAndALeftoverTemporaryCatalog) {
    const CatalogPaths paths{connections, catalog_file};
    fs::create_directories(connections);
    // A temporary file from an interrupted write must neither stop the next write nor show up in
    // its result.
    write_text(connections / "catalog.tmp", "left by a crash");
    // Id 2 stands before id 1 on purpose of the check below: the writer keeps the given order and
    // does not sort.
    const StoredCatalog none{std::nullopt, {{id_of(2), "Zed"}, {id_of(1), "Äpfel"}}};
    ASSERT_TRUE(write_connection_catalog(paths, none));
    // Without a selection the first entry opens the file, so its leading newline is cut off.
    EXPECT_EQ(file_text(catalog_file), profile_entry(id_of(2), "Zed").substr(1) + profile_entry(id_of(1), "Äpfel"));
    EXPECT_FALSE(fs::exists(connections / "catalog.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(catalog_file.c_str(), &st), 0);
    // Only the owner may read or write the catalog. The mask removes the file type bits that
    // st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(write_connection_catalog(paths, {id_of(1), {{id_of(1), "Home"}}}));
    EXPECT_EQ(file_text(catalog_file),
              "selected_profile_id = \"" + id_of(1) + "\"\n" + profile_entry(id_of(1), "Home"));

    // A catalog that breaks a limit is refused before anything is written.
    const StoredCatalog hostile{std::nullopt, {{id_of(1), "Home"}, {id_of(2), "HOME"}}};
    // The two names differ only in case, which counts as a duplicate for writing as it does for
    // reading.
    EXPECT_EQ(to_string(write_connection_catalog(paths, hostile).error()),
              "configuration error: connection catalog contains duplicate names");
    EXPECT_EQ(file_text(catalog_file),
              "selected_profile_id = \"" + id_of(1) + "\"\n" + profile_entry(id_of(1), "Home"));
}

// The folder sits next to the configuration file and takes its name with the extension swapped for
// ".connections". A name without an extension gets it appended, and a relative path is resolved
// against the working directory.
TEST_F(SavedConnections, CatalogPathsFollowTheConfigurationFile) {
    const auto cwd = fs::current_path();
    struct Case {
        fs::path config;
        fs::path folder;
    };
    for (const auto& c : std::vector<Case>{{"/etc/k/mesh-vpn.toml", "/etc/k/mesh-vpn.connections"},
                                           {"/etc/k/mesh-vpn", "/etc/k/mesh-vpn.connections"},
                                           {"conf/other.toml", cwd / "conf/other.connections"}}) {
        const auto paths = connection_catalog_path(c.config).value();
        EXPECT_EQ(paths.connections_dir, c.folder);
        EXPECT_EQ(paths.catalog_file, c.folder / "catalog.toml");
    }
    EXPECT_EQ(connection_profile_path("/c", id_of(5)).value(), fs::path("/c") / (id_of(5) + ".toml"));
    // The identifier becomes part of a file name, so text of another form gives an error instead
    // of a path.
    EXPECT_EQ(to_string(connection_profile_path("/c", "../x").error()),
              "configuration error: VPN connection identifier is invalid");
}

// Migration runs when there is no catalog and the configuration is a client with a host identity.
// It writes one profile file and a catalog that selects it.
TEST_F(SavedConnections, MigratesAClientConfigurationOnce) {
    // A gateway, or a client without a host identity, writes nothing.
    auto gateway = client_config(1);
    gateway.mode = config::VpnMode::gateway;
    auto anonymous = client_config(1);
    anonymous.gateway_identity.reset();
    // Each of the two lacks one of the conditions. Not even the folder may appear, so a later
    // opening starts from the same state.
    for (const auto& current : {gateway, anonymous}) {
        const auto empty = open_ok(current);
        EXPECT_TRUE(empty.entries.empty());
        EXPECT_FALSE(empty.selected_id);
        EXPECT_FALSE(fs::exists(connections));
    }

    const auto current = client_config(7, 1320);
    const auto catalog = open_ok(current);
    ASSERT_EQ(catalog.entries.size(), 1u);
    // The id is generated during migration and cannot be predicted, so it is taken from the single
    // entry and used in the expectations below.
    const auto& home = catalog.entries.begin()->second;
    EXPECT_EQ(home.name, "Saved connection");
    EXPECT_EQ(home.host_identity, *current.gateway_identity);
    EXPECT_EQ(home.mtu, 1320);
    EXPECT_EQ(catalog.selected_id, home.id);
    EXPECT_EQ(catalog.connections_dir, connections);
    EXPECT_EQ(file_text(catalog_file),
              "selected_profile_id = \"" + home.id + "\"\n" + profile_entry(home.id, "Saved connection"));
    // The profile file is a full configuration of its own that leads to the same host.
    EXPECT_EQ(config::load_app_config(profile(home.id)).value().gateway_identity, current.gateway_identity);

    // Opening again reads the catalog; nothing is migrated a second time.
    const auto again = open_ok(client_config(8));
    // The configuration passed this time has another identity, so a second migration would show up
    // as a different entry or id.
    EXPECT_EQ(again.entries.size(), 1u);
    EXPECT_EQ(again.selected_id, home.id);
}

// The profile is written before the catalog, so a catalog that cannot be written must take the new
// profile file with it.
TEST_F(SavedConnections, AFailedMigrationLeavesNoProfileBehind) {
    // A non-empty folder where the temporary catalog goes: the catalog
    // write fails after the profile file was written.
    fs::create_directories(connections / "catalog.tmp" / "inside");
    const auto opened = open(client_config(7));
    ASSERT_FALSE(opened);
    // Plain removal refuses a folder that has content, so the write stops at clearing the old
    // temporary.
    EXPECT_NE(to_string(opened.error().error).find("cannot remove " + (connections / "catalog.tmp").string()),
              std::string::npos)
        << to_string(opened.error().error);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(connections))
        left.push_back(entry.path().filename().string());
    // What remains is the obstacle itself; a stray profile would be an extra name in this list.
    EXPECT_EQ(left, std::vector<std::string>{"catalog.tmp"});
}

// One damaged password must not keep the whole catalog from opening. The Home is still listed,
// marked as unreadable, and the other one keeps its password.
TEST_F(SavedConnections, APasswordThatCannotBeReadOpensAsUnreadable) {
    auto config = client_config(3);
    config.home_client = home::HomeClientProfile{};
    // Password access is what gives these Homes a stored password to look for on opening.
    config.home_client->access = home::HomeClientAccess::password;
    fs::create_directories(connections);
    ASSERT_TRUE(config::save_app_config(config, profile(id_of(1))));
    // Both profiles lead to the same host, which is allowed: ids and names have to be unique, host
    // identities do not.
    ASSERT_TRUE(config::save_app_config(config, profile(id_of(2))));
    write_text(catalog_file, profile_entry(id_of(1), "Den") + profile_entry(id_of(2), "Loft"));
    ASSERT_TRUE(storage::store_home_access_password(app_dir, profile(id_of(1)), SecretText("kept")));
    ASSERT_TRUE(storage::store_home_access_password(app_dir, profile(id_of(2)), SecretText("x")));
    // Overwrites Loft's record with a single line, so there is a record but no password can be
    // read from it.
    write_text(storage::home_access_secret_paths(app_dir, profile(id_of(2)))->record, "version = 1\n");

    auto sink = std::make_shared<RecordingSink>();
    // The sink is attached just for this opening, so the count below covers no other events.
    platform::logging::add_sink(sink);
    const auto catalog = open_ok();
    platform::logging::remove_sink(sink);
    EXPECT_EQ(connections_entry_by_id(catalog, id_of(1))->access_password,
              AccessPasswordState{PasswordSaved{SecretText("kept")}});
    EXPECT_EQ(connections_entry_by_id(catalog, id_of(2))->access_password, AccessPasswordState{PasswordUnreadable{}});
    // One warning for Loft and none for Den, whose record is intact.
    EXPECT_EQ(std::count(sink->events.begin(), sink->events.end(),
                         "mesh_vpn::ui::connections::storage saved Home access password could not be read"),
              1);
}

// A catalog of three Homes made through save_home, the first with a saved
// access password.
class SwitchingHomes : public SavedConnections {
protected:
    // The base SetUp has to run first because it sets the paths that opening uses. The Homes are
    // saved as 3, 1, 2, an order that matches neither ids nor names, so any sorting becomes
    // visible.
    void SetUp() override {
        SavedConnections::SetUp();
        catalog = open_ok();
        for (const auto& [n, name] :
             std::vector<std::pair<int, std::string>>{{3, "Cabin"}, {1, "attic"}, {2, "Boat"}}) {
            auto home = approved_home_record(name, identity_text_of_seed(static_cast<std::uint8_t>(n)),
                                             n == 3 ? std::optional(SecretText("cabin password")) : std::nullopt);
            // Replaces the generated id before saving, since the id also names the profile file
            // that tests look for.
            home.id = id_of(n);
            // Gives every Home its own MTU, 1401 to 1403, so a test can tell which one reached the
            // configuration.
            home.mtu = static_cast<std::uint16_t>(1400 + n);
            ASSERT_TRUE(save_home(catalog, home, client_config(static_cast<std::uint8_t>(n), home.mtu)));
        }
    }

    // Resolves the display order to names. at() throws on a key that has no entry, so an order out
    // of step with the entries fails the test.
    std::vector<std::string> listed_names() const {
        std::vector<std::string> names;
        for (const auto& key : catalog.render_order)
            names.push_back(catalog.entries.at(key).name);
        return names;
    }

    ConnectionCatalog catalog;
};

TEST_F(SwitchingHomes, SelectingRewritesTheCatalogInKeyOrderAndTheConfiguration) {
    // The order ignores case: compared by bytes, "Boat" would come before "attic".
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"attic", "Boat", "Cabin"}));
    EXPECT_EQ(catalog.selected_id, id_of(2)) << "the last saved Home is current";

    auto form = config::app_config_form(config::default_app_config());
    // One selection changes four things that are checked below: the catalog file, the model, the
    // configuration file and the form.
    ASSERT_TRUE(select_home(catalog, id_of(3), form, config_path));
    // On disk the entries follow their ids, 1, 2, 3, and not the order in which they were saved.
    EXPECT_EQ(file_text(catalog_file), "selected_profile_id = \"" + id_of(3) + "\"\n" +
                                           profile_entry(id_of(1), "attic") + profile_entry(id_of(2), "Boat") +
                                           profile_entry(id_of(3), "Cabin"));
    EXPECT_EQ(catalog.expanded_home_id, id_of(3));
    const auto written = config::load_app_config(config_path).value();
    EXPECT_EQ(written.gateway_identity, identity_text_of_seed(3));
    // 1400 plus the id 3, so the settings come from Cabin's record.
    EXPECT_EQ(written.mtu, 1403);
    ASSERT_TRUE(written.home_client);
    EXPECT_EQ(written.home_client->access, home::HomeClientAccess::password);
    EXPECT_EQ(form.home_access_password, SecretText("cabin password"));

    // A reopened catalog is the same model.
    const auto reopened = open_ok();
    EXPECT_EQ(reopened.entries, catalog.entries);
    EXPECT_EQ(reopened.render_order, catalog.render_order);
    EXPECT_EQ(reopened.selected_id, id_of(3));

    // A well-formed id without an entry and a malformed id give different errors.
    EXPECT_EQ(to_string(select_home(catalog, id_of(9), form, config_path).error()),
              "configuration error: Home no longer exists");
    EXPECT_EQ(to_string(select_home(catalog, "nope", form, config_path).error()),
              "configuration error: VPN connection identifier is invalid");
}

// The catalog is written before the configuration, and a failure of the second step does not undo
// the first. Both the model and the catalog file then name the new Home although the call reports
// an error.
TEST_F(SwitchingHomes, ASelectionWhoseConfigurationCannotBeWrittenStays) {
    auto form = config::app_config_form(config::default_app_config());
    fs::create_directories(config_path / "inside");  // the configuration file's place is a folder
    ASSERT_FALSE(select_home(catalog, id_of(1), form, config_path));
    EXPECT_EQ(catalog.selected_id, id_of(1));
    EXPECT_EQ(read_connection_catalog(catalog_file).value()->selected_profile_id, id_of(1));
}

TEST_F(SwitchingHomes, AnUnreadablePasswordSurvivesASaveWithPasswordAccess) {
    const auto cabin = profile(id_of(3));
    const auto record = storage::home_access_secret_paths(app_dir, cabin)->record;
    // The record on disk and the state in the model below are set to match, as if the catalog had
    // been opened with this damage.
    write_text(record, "damaged record\n");
    auto home = *connections_entry_by_id(catalog, id_of(3));
    home.access_password = PasswordUnreadable{};
    home.mtu = 1290;
    // There is no readable password to store, so the save leaves the record's bytes alone while
    // the other settings are written.
    ASSERT_TRUE(save_home(catalog, home, client_config(3, 1290)));
    EXPECT_EQ(file_text(record), "damaged record\n");
    EXPECT_EQ(config::load_app_config(cabin).value().mtu, 1290);
    home.home_client->access = home::HomeClientAccess::paired;
    // Switching to paired access removes the record even though its content could not be read.
    ASSERT_TRUE(save_home(catalog, home, client_config(3, 1290)));
    EXPECT_FALSE(fs::exists(record)) << "paired access keeps no password";
}

TEST_F(SwitchingHomes, SavingChecksNamesAndTheLimit) {
    auto boat = *connections_entry_by_id(catalog, id_of(2));
    boat.name = "BOAT";
    // The uniqueness check has to skip the Home being saved, or no Home could be saved again under
    // its own name.
    ASSERT_TRUE(save_home(catalog, boat, client_config(2))) << "its own name in another case";
    boat.name = "ATTIC";
    // This collides with "attic", which belongs to another id.
    EXPECT_EQ(to_string(save_home(catalog, boat, client_config(2)).error()),
              "configuration error: home names must be unique");
    boat.name = "ΟΔΟΣ";
    ASSERT_TRUE(save_home(catalog, boat, client_config(2)));
    auto other = approved_home_record("οδοσ", identity_text_of_seed(9), std::nullopt);
    EXPECT_EQ(to_string(save_home(catalog, other, client_config(9)).error()),
              "configuration error: home names must be unique");
    // The renamed Home moves to its new place in the order, after the Latin names, and the two
    // refused saves have left no trace.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"attic", "Cabin", "ΟΔΟΣ"}));

    // Three Homes exist, and the 29 added for n = 4 to 32 bring the catalog to its limit of 32.
    for (int n = 4; n <= 32; ++n) {
        auto home = approved_home_record("Home " + std::to_string(n), identity_text_of_seed(4), std::nullopt);
        ASSERT_TRUE(save_home(catalog, home, client_config(4)));
    }
    const auto before = file_text(catalog_file);
    auto extra = approved_home_record("One too many", identity_text_of_seed(4), std::nullopt);
    EXPECT_EQ(to_string(save_home(catalog, extra, client_config(4)).error()),
              "configuration error: at most 32 homes can be saved");
    // The limit is checked before the first write, so the refused Home has no profile file.
    EXPECT_FALSE(fs::exists(profile(extra.id)));
    EXPECT_EQ(file_text(catalog_file), before);
    boat.mtu = 1280;
    // The limit applies to new ids; replacing an existing entry keeps the count at 32.
    EXPECT_TRUE(save_home(catalog, boat, client_config(2))) << "one of 32 can still change";
    EXPECT_EQ(catalog.entries.size(), 32u);
}

// Removes the selected Home first and then the rest, so it covers both the moving selection and
// the empty catalog.
TEST_F(SwitchingHomes, RemovingMovesTheSelectionAndDeletesTheFiles) {
    auto form = config::app_config_form(config::default_app_config());
    ASSERT_TRUE(select_home(catalog, id_of(2), form, config_path));
    ASSERT_TRUE(remove_home(catalog, id_of(2)));
    // "attic" comes before "Cabin" in the display order, so the selection passes to id 1.
    EXPECT_EQ(catalog.selected_id, id_of(1)) << "the first remaining Home by name";
    // Selecting had expanded the removed Home, and that id must not outlive its entry.
    EXPECT_FALSE(catalog.expanded_home_id);
    EXPECT_FALSE(fs::exists(profile(id_of(2))));
    EXPECT_EQ(to_string(remove_home(catalog, id_of(2)).error()), "configuration error: Home no longer exists");

    const auto cabin = profile(id_of(3));
    ASSERT_TRUE(remove_home(catalog, id_of(3)));
    // The record's path is worked out from the profile's path, so it can still be asked for after
    // the profile is gone.
    EXPECT_FALSE(fs::exists(storage::home_access_secret_paths(app_dir, cabin)->record)) << "its password went too";
    ASSERT_TRUE(remove_home(catalog, id_of(1)));
    // The entries, the display order and both indexes describe the same Homes and have to become
    // empty together.
    EXPECT_TRUE(catalog.entries.empty() && catalog.render_order.empty() && catalog.id_index.empty() &&
                catalog.name_index.empty());
    EXPECT_FALSE(catalog.selected_id);
    // The empty list is written out because a catalog without a profiles key does not parse.
    EXPECT_EQ(file_text(catalog_file), "profiles = []\n");
}

// How the file tree is broken before the operation.
enum class Breakage { connections_a_file, catalog_a_folder, folder_at_profile };

// Every case runs the same round: store a known password, copy the state, break the tree, run the
// operation, mend the tree and compare. The cases share one catalog, so each depends on the one
// before having left it unchanged.
TEST_F(SwitchingHomes, FailedOperationsLeaveModelProfilesAndPasswordsAsTheyWere) {
    const auto cabin = profile(id_of(3));
    const auto record = storage::home_access_secret_paths(app_dir, cabin)->record;
    struct Case {
        std::string label;
        Breakage breakage;
        bool unreadable_password;  // the record's bytes are damaged first
        std::function<std::expected<void, errors::ServiceError>(ConnectionCatalog&)> operation;
    };
    auto form = config::app_config_form(config::default_app_config());
    // Changes the MTU and the password together, so the profile file, the password record and the
    // model each have something to be put back.
    const auto change_cabin = [&](ConnectionCatalog& model) {
        auto home = *connections_entry_by_id(model, id_of(3));
        home.mtu = 1300;
        home.access_password = PasswordSaved{SecretText("new password")};
        return save_home(model, home, client_config(3, 1300));
    };
    const auto pair_cabin = [&](ConnectionCatalog& model) {
        auto home = *connections_entry_by_id(model, id_of(3));
        home.home_client->access = home::HomeClientAccess::paired;  // clears the stored password
        return save_home(model, home, client_config(3));
    };
    const auto add_new = [&](ConnectionCatalog& model) {
        auto home = approved_home_record("New", identity_text_of_seed(5), SecretText("pw"));
        // The id is fixed so that the obstacle can be placed at this Home's profile path
        // beforehand.
        home.id = id_of(4);
        return save_home(model, home, client_config(5));
    };
    const std::vector<Case> cases{
        {"select, catalog a folder", Breakage::catalog_a_folder, false,
         [&](ConnectionCatalog& m) { return select_home(m, id_of(3), form, config_path); }},
        {"select, connections a file", Breakage::connections_a_file, false,
         [&](ConnectionCatalog& m) { return select_home(m, id_of(3), form, config_path); }},
        {"save, catalog a folder", Breakage::catalog_a_folder, false, change_cabin},
        {"save unreadable as paired, catalog a folder", Breakage::catalog_a_folder, true, pair_cabin},
        {"save, connections a file", Breakage::connections_a_file, false, change_cabin},
        {"save new, folder at its profile", Breakage::folder_at_profile, false, add_new},
        {"save, folder at the catalog's temporary", Breakage::folder_at_profile, false, change_cabin},
        {"remove, catalog a folder", Breakage::catalog_a_folder, false,
         [](ConnectionCatalog& m) { return remove_home(m, id_of(3)); }},
        {"remove unreadable, catalog a folder", Breakage::catalog_a_folder, true,
         [](ConnectionCatalog& m) { return remove_home(m, id_of(3)); }},
    };
    // Taken once for all cases, so a change that slips through one case also fails those after it.
    const auto profile_bytes = file_text(cabin);
    const auto catalog_bytes = file_text(catalog_file);
    // Lies outside the connections folder, so it remains reachable while that folder is moved
    // away.
    const auto hidden = folder_.path() / "hidden";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Stores the password anew because an earlier case may have left a damaged record. The
        // record's bytes are therefore read again for each case.
        ASSERT_TRUE(storage::store_home_access_password(app_dir, cabin, SecretText("cabin password")));
        if (c.unreadable_password) write_text(record, "damaged record\n");
        const auto record_bytes = file_text(record);
        const auto model = catalog;

        switch (c.breakage) {
            case Breakage::connections_a_file:
                // With a plain file in the folder's place, no path below it can be opened or
                // created.
                fs::rename(connections, hidden);
                write_text(connections, "not a folder");
                break;
            case Breakage::catalog_a_folder:
                fs::rename(catalog_file, hidden);
                // The inner folder matters: a folder with content can be neither replaced by a
                // rename nor removed as if it were a file.
                fs::create_directories(catalog_file / "inside");
                break;
            case Breakage::folder_at_profile:
                // The label decides which path is blocked: the catalog's temporary if it contains
                // "temporary", otherwise the profile of id 4.
                fs::create_directories(
                    (c.label.find("temporary") != std::string::npos ? connections / "catalog.tmp" : profile(id_of(4))) /
                    "inside");
                break;
        }
        const auto result = c.operation(catalog);
        // The tree is mended before the first check, because the checks read the same paths and a
        // failed ASSERT leaves the test at once.
        switch (c.breakage) {
            case Breakage::connections_a_file:
                fs::remove(connections);
                fs::rename(hidden, connections);
                break;
            case Breakage::catalog_a_folder:
                fs::remove_all(catalog_file);
                fs::rename(hidden, catalog_file);
                break;
            case Breakage::folder_at_profile:
                // remove_all accepts a path that does not exist, so both possible obstacles are
                // cleared without asking which was made.
                fs::remove_all(profile(id_of(4)));
                fs::remove_all(connections / "catalog.tmp");
                break;
        }
        ASSERT_FALSE(result);
        // For a selection the entries and the selected id are compared; saving and removing also
        // have to restore the display order and both indexes.
        if (c.label.starts_with("select")) {
            EXPECT_EQ(catalog.entries, model.entries);
            EXPECT_EQ(catalog.selected_id, model.selected_id);
        } else {
            EXPECT_EQ(catalog.entries, model.entries);
            EXPECT_EQ(catalog.render_order, model.render_order);
            EXPECT_EQ(catalog.id_index, model.id_index);
            EXPECT_EQ(catalog.name_index, model.name_index);
            EXPECT_EQ(catalog.selected_id, model.selected_id);
        }
        EXPECT_EQ(std::hash<std::string>{}(file_text(cabin)), std::hash<std::string>{}(profile_bytes));
        EXPECT_EQ(file_text(catalog_file), catalog_bytes);
        // Comparing bytes covers the damaged record as well, which could not be compared by
        // loading it.
        EXPECT_EQ(file_text(record), record_bytes) << to_string(result.error());
        if (!c.unreadable_password) {
            EXPECT_EQ(storage::load_home_access_password(app_dir, cabin).value(), SecretText("cabin password"));
        }
        EXPECT_FALSE(fs::exists(profile(id_of(4))));
        EXPECT_FALSE(fs::exists(storage::home_access_secret_paths(app_dir, profile(id_of(4)))->record));
    }
}

// Needs no fixture, since records and forms are built in memory. It follows a record with and
// without a password, then its transfer into the form.
TEST(ApprovedHomes, RecordAndFormFollowTheSavedPassword) {
    const auto plain = approved_home_record("Den", identity_text_of_seed(1), std::nullopt);
    EXPECT_EQ(plain.id.size(), 32u);
    EXPECT_EQ(plain.mtu, 1500);
    ASSERT_TRUE(plain.home_client);
    EXPECT_EQ(*plain.home_client, (home::HomeClientProfile{home::HomeConnectionMode::home_only,
                                                           {true, true},
                                                           home::HomeClientAccess::paired,
                                                           home::SharingVisibility::visible}));
    EXPECT_EQ(plain.access_password, AccessPasswordState{PasswordNotSaved{}});
    // Equal arguments still give a new id on each call, so two Homes for the same host do not
    // share a profile file.
    EXPECT_NE(approved_home_record("Den", identity_text_of_seed(1), std::nullopt).id, plain.id);

    const auto with_password = approved_home_record("Den", identity_text_of_seed(1), SecretText("pw"));
    EXPECT_EQ(with_password.home_client->access, home::HomeClientAccess::password);

    auto form = config::app_config_form(config::default_app_config());
    // Starts with another password in the form to show that applying a Home replaces it.
    form.home_access_password = SecretText("old");
    apply_home_to_form(with_password, form);
    EXPECT_EQ(form.mode, config::VpnMode::client);
    EXPECT_EQ(form.gateway_identity, identity_text_of_seed(1));
    // The form holds the MTU as text, while the record holds it as a number.
    EXPECT_EQ(form.mtu, "1500");
    EXPECT_EQ(form.home_access_password, SecretText("pw"));
    EXPECT_EQ(form.home_client->access, home::HomeClientAccess::password);

    // Password access without a saved password runs as paired access.
    auto unsaved = with_password;
    unsaved.access_password = PasswordUnreadable{};
    apply_home_to_form(unsaved, form);
    // The form still held "pw" from the Home applied before, so applying one without a readable
    // password has to clear it.
    EXPECT_FALSE(form.home_access_password);
    EXPECT_EQ(form.home_client->access, home::HomeClientAccess::paired);
    EXPECT_TRUE(config::app_config_from_form(form)) << "the form builds a configuration";
}

}  // namespace
}  // namespace korvane::mesh_vpn::ui::connections
