#include "mesh_vpn/identity/identity_catalog.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "storage/scratch_folder.hpp"

namespace korvane::mesh_vpn::identity {
namespace {

using config::SavedIdentity;
using storage::testing::mode_of;
using storage::testing::read_text;
using storage::testing::ScratchFolder;
using storage::testing::write_text;

std::string error_text(const auto& result) {
    return result ? "ok" : errors::to_string(result.error());
}

// Points the application folder into a scratch folder for one test.
class CatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* saved = std::getenv("XDG_CONFIG_HOME");
        previous_ = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    }
    void TearDown() override {
        if (previous_) {
            ::setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    ScratchFolder folder;
    std::filesystem::path app = folder / "pirvola" / "mesh-vpn";
    std::filesystem::path default_key = app / "identities" / "default.key";

private:
    std::optional<std::string> previous_;
};

TEST_F(CatalogTest, MissingCatalogHoldsTheDefaultIdentity) {
    EXPECT_EQ(default_identity_path().value(), default_key);
    const auto loaded = load_identity_catalog(default_key);
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(*loaded, (std::vector<SavedIdentity>{{"Default identity", default_key}}));
    EXPECT_FALSE(std::filesystem::exists(app / "identities.toml")) << "loading never writes";
}

TEST_F(CatalogTest, AllocatedIdentityFilesAreNamesNoFileHasYet) {
    // "default.key" first, creating nothing, not even the folder.
    EXPECT_EQ(allocate_identity_file().value(), default_key);
    EXPECT_FALSE(std::filesystem::exists(app));

    // A file, or a link that leads nowhere (writing the key would follow
    // it), takes the name; the next free one is chosen.
    std::filesystem::create_directories(default_key.parent_path());
    std::ofstream(default_key) << "key";
    std::filesystem::create_symlink(folder / "nowhere", app / "identities" / "default-2.key");
    EXPECT_EQ(allocate_identity_file().value(), app / "identities" / "default-3.key");
    EXPECT_FALSE(std::filesystem::exists(app / "identities" / "default-3.key"));
}

TEST_F(CatalogTest, DefaultEntryNameAvoidsTakenNames) {
    ASSERT_TRUE(save_identity_catalog({{"default identity", "/x/a.key"}, {"Default Identity 2", "/x/b.key"}}));
    const auto loaded = load_identity_catalog(default_key);
    ASSERT_TRUE(loaded) << error_text(loaded);
    ASSERT_EQ(loaded->size(), 3u);
    EXPECT_EQ((*loaded)[0], (SavedIdentity{"Default identity 3", default_key}));
}

TEST_F(CatalogTest, SaveReplacesTheFileWholeAndLoadReadsItBack) {
    const std::vector<SavedIdentity> list = {{"Default identity", default_key}, {"Work", app / "identities" / "w.key"}};
    ASSERT_TRUE(save_identity_catalog(list));
    EXPECT_EQ(mode_of(app / "identities.toml"), 0600u);
    EXPECT_EQ(load_identity_catalog(default_key).value(), list);
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(app)) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"identities.toml"}) << "no pending file left";
}

TEST_F(CatalogTest, UnreadableCatalogs) {
    std::filesystem::create_directories(app);
    const auto path = app / "identities.toml";
    write_text(path, "identities = []\nextra = 1\n");
    EXPECT_TRUE(error_text(load_identity_catalog(default_key))
                    .starts_with("configuration error: cannot parse identity catalog " + path.string() + ": "));
    write_text(path, "identities = []\n# \xFF\n");
    EXPECT_EQ(
        error_text(load_identity_catalog(default_key)),
        "configuration error: cannot read identity catalog " + path.string() + ": stream did not contain valid UTF-8");
    std::filesystem::remove(path);
    std::filesystem::create_symlink("/dev/zero", path);
    EXPECT_EQ(error_text(load_identity_catalog(default_key)), "configuration error: cannot read identity catalog " +
                                                                  path.string() +
                                                                  ": the file is larger than 1048576 bytes");
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(error_text(load_identity_catalog(default_key)),
              "configuration error: cannot read identity catalog " + path.string() + ": Is a directory");
}

TEST_F(CatalogTest, SixtyFourEntriesWithoutTheDefaultAreTooMany) {
    std::vector<SavedIdentity> list;
    for (int i = 0; i < 64; ++i) {
        list.push_back({"n" + std::to_string(i), "/x/" + std::to_string(i) + ".key"});
    }
    ASSERT_TRUE(save_identity_catalog(list));
    EXPECT_EQ(error_text(load_identity_catalog(default_key)),
              "configuration error: identity catalog must contain one to 64 identities");
}

TEST(IdentityCatalogRules, Validation) {
    const std::string name48 = std::string(46, 'x') + "\xC3\xA9\xC3\xA9";  // 48 characters, 50 bytes
    struct Case {
        const char* name;
        std::vector<SavedIdentity> list;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"empty list", {}, "configuration error: identity catalog must contain one to 64 identities"},
        {"48 characters", {{name48, "/a"}}, "ok"},
        {"49 characters",
         {{name48 + "x", "/a"}},
         "configuration error: identity name must be 1-48 printable characters"},
        {"empty name", {{"", "/a"}}, "configuration error: identity name must be 1-48 printable characters"},
        {"white space only",
         {{" \t\u3000", "/a"}},
         "configuration error: identity name must be 1-48 printable characters"},
        {"tab inside", {{"a\tb", "/a"}}, "configuration error: identity name must be 1-48 printable characters"},
        {"empty path", {{"a", ""}}, "configuration error: identity path is empty"},
        {"same name after trim and case",
         {{" Home ", "/a"}, {"home", "/b"}},
         "configuration error: duplicate identity name: home"},
        {"unicode case",
         {{"\xC3\x84rger", "/a"}, {"\xC3\xA4rger", "/b"}},
         "configuration error: duplicate identity name: \xC3\xA4rger"},
        {"doubled separator", {{"a", "x/b"}, {"b", "x//b"}}, "configuration error: duplicate identity path: x//b"},
        {"trailing separator", {{"a", "/x/b"}, {"b", "/x/b/"}}, "configuration error: duplicate identity path: /x/b/"},
        {"different paths", {{"a", "/x/b"}, {"b", "/x/c"}}, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(validate_identity_catalog(c.list)), c.result);
    }
}

TEST_F(CatalogTest, NewNamedIdentity) {
    const auto created = create_named_identity("  Laptop \n");
    ASSERT_TRUE(created) << error_text(created);
    EXPECT_EQ(created->name, "Laptop");
    EXPECT_EQ(created->path, app / "identities" / ("identity-" + created->public_text.substr(0, 12) + ".key"));
    EXPECT_EQ(created->public_text.size(), 43u);
    EXPECT_EQ(mode_of(created->path), 0600u);
    const std::string seed = read_text(created->path);
    ASSERT_EQ(seed.size(), 32u);
    const auto identity = relay::crypto::IdentityKey::from_seed(
        std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(seed.data()), 32));
    EXPECT_EQ(identity.text(), created->public_text);

    EXPECT_EQ(error_text(create_named_identity(" ")),
              "configuration error: identity name must be 1-48 printable characters");
}

TEST_F(CatalogTest, EightCollisionsGiveUp) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(5);
    const auto same = [&] { return relay::crypto::IdentityKey::from_seed(seed); };
    ASSERT_TRUE(create_named_identity("first", same));
    int calls = 0;
    const auto counted = [&] {
        ++calls;
        return same();
    };
    EXPECT_EQ(error_text(create_named_identity("second", counted)),
              "identity error at " + (app / "identities").string() + ": cannot allocate a unique identity file");
    EXPECT_EQ(calls, 8);
}

}  // namespace
}  // namespace korvane::mesh_vpn::identity
