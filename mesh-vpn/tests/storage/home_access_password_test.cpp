/*
 * Saves, loads and forgets passwords on real files in a scratch folder. A save puts an encrypted
 * record next to a key file that the connections of one application folder share; opening the
 * record takes that key and the label derived from the connection path. The tests copy, damage or
 * remove one of these pieces and compare the error text, which tells an invalid record, an
 * unusable key and a failed decryption apart. The last test stands alone and removes a plain-text
 * password file.
 */
#include "mesh_vpn/storage/home_access_password.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>

#include "mesh_vpn/storage/home_access_key.hpp"
#include "storage/scratch_folder.hpp"

namespace korvane::mesh_vpn::storage {
namespace {

using config::SecretText;
using testing::mode_of;
using testing::read_text;
using testing::run;
using testing::ScratchFolder;
using testing::write_text;

class StoredPassword : public ::testing::Test {
protected:
    // Declared first because app and connection are built from it. Neither is created here, so the
    // first save has to make the application folder.
    ScratchFolder folder;
    std::filesystem::path app = folder / "app";
    std::filesystem::path connection = folder / "connections" / "home.toml";

    HomeAccessSecretPaths paths() const { return home_access_secret_paths(app, connection).value(); }

    // Folds the three outcomes into one string: an error text, "none" when nothing is saved, or
    // the password, which is copied out before the loaded value is destroyed.
    std::string load_text() const {
        const auto loaded = load_home_access_password(app, connection);
        if (!loaded) {
            return "error: " + to_string(loaded.error());
        }
        return *loaded ? std::string((*loaded)->view()) : "none";
    }
};

TEST_F(StoredPassword, SaveLoadAndIndependentDecryption) {
    EXPECT_EQ(load_text(), "none");
    ASSERT_TRUE(store_home_access_password(app, connection, SecretText("correct horse battery")));
    EXPECT_EQ(load_text(), "correct horse battery");
    EXPECT_EQ(std::filesystem::file_size(paths().key), 32u);
    EXPECT_EQ(mode_of(paths().key), 0600u);
    EXPECT_EQ(mode_of(paths().record), 0600u);

    // Python reads the record with tomllib and opens it with the key file and
    // the label as associated data.
    const std::string script = R"(
import base64, sys, tomllib
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
record = tomllib.load(open(sys.argv[1], "rb"))
key = open(sys.argv[2], "rb").read()
assert record["version"] == 1 and list(record) == ["version", "nonce", "ciphertext"]
print(AESGCM(key).decrypt(base64.b64decode(record["nonce"]), base64.b64decode(record["ciphertext"]), sys.argv[3].encode()).decode())
)";
    write_text(folder / "open.py", script);
    // run returns standard output only, so a failed assert or decryption in the script shows up as
    // an empty text. The newline comes from print.
    EXPECT_EQ(run(KORVANE_PYTHON " '" + (folder / "open.py").string() + "' '" + paths().record.string() + "' '" +
                  paths().key.string() + "' '" + paths().label + "'"),
              "correct horse battery\n");

    ASSERT_TRUE(store_home_access_password(app, connection, SecretText("replaced")));
    EXPECT_EQ(load_text(), "replaced");
}

TEST_F(StoredPassword, ForgetRemovesOnlyTheRecord) {
    ASSERT_TRUE(store_home_access_password(app, connection, std::nullopt)) << "forgetting nothing succeeds";
    ASSERT_TRUE(store_home_access_password(app, connection, SecretText("pw")));
    ASSERT_TRUE(store_home_access_password(app, connection, std::nullopt));
    EXPECT_EQ(load_text(), "none");
    // The key stays because other connections in the same folder may have records sealed with it.
    EXPECT_TRUE(std::filesystem::exists(paths().key));
}

TEST_F(StoredPassword, LongestPasswordRoundTrips) {
    // With the 16-byte GCM tag this makes a ciphertext of 272 bytes, one less than the length
    // refused in DamagedRecordsAreInvalid.
    const std::string longest(256, 'p');
    ASSERT_TRUE(store_home_access_password(app, connection, SecretText(longest)));
    EXPECT_EQ(load_text(), longest);
}

TEST_F(StoredPassword, RecordOfAnotherConnectionDoesNotOpen) {
    ASSERT_TRUE(store_home_access_password(app, connection, SecretText("pw")));
    const auto other = folder / "connections" / "other.toml";
    // Key, nonce and ciphertext all stay valid; only the label, which is the associated data,
    // differs for the other path, so authentication fails.
    std::filesystem::copy_file(paths().record, home_access_secret_paths(app, other)->record);
    const auto loaded = load_home_access_password(app, other);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(to_string(loaded.error()), "cannot decrypt the saved Home access password");
}

TEST_F(StoredPassword, DamagedRecordsAreInvalid) {
    ASSERT_TRUE(store_home_access_password(app, connection, SecretText("pw")));
    const std::string good = read_text(paths().record);
    const auto line_of = [&](const std::string& key) {
        const auto start = good.find(key + " = ");
        return good.substr(start, good.find('\n', start) - start);
    };
    const std::string nonce_line = line_of("nonce");
    struct Case {
        const char* name;
        std::string text;
    };
    // 364 base64 characters without padding decode to 364 / 4 * 3 = 273 bytes. A 272-byte
    // ciphertext also takes 364 characters, one of them padding, so the limit has to be checked on
    // the decoded bytes.
    std::string sealed_273 = "version = 1\n" + nonce_line + "\nciphertext = \"" + std::string(364, 'A') + "\"\n";
    // The size case only adds a comment that TOML would ignore, so the limit has to count the raw
    // text. The version case swaps the first line and so relies on version being written first.
    const std::vector<Case> cases = {
        {"version 2", "version = 2\n" + good.substr(good.find('\n') + 1)},
        {"16-byte nonce", "version = 1\nnonce = \"AAAAAAAAAAAAAAAAAAAAAA==\"\n" + line_of("ciphertext") + "\n"},
        {"ciphertext of 273 bytes", sealed_273},
        {"unknown key", good + "extra = 1\n"},
        {"not TOML", "version = \n"},
        {"over 1,024 bytes", good + "# " + std::string(1024, 'x') + "\n"},
        {"not UTF-8", good + "# \xFF\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(paths().record, c.text);
        EXPECT_EQ(load_text(), "error: the saved Home access password is invalid");
    }
}

TEST_F(StoredPassword, UnsafeKeyBlocksSavingAndLoading) {
    ASSERT_TRUE(store_home_access_password(app, connection, SecretText("pw")));
    ::chmod(paths().key.c_str(), 0640);
    const std::string expected = "error: the Home access password key " + paths().key.string() +
                                 " can be opened by other accounts (mode 640); it was not used";
    EXPECT_EQ(load_text(), expected);
    const auto saved = store_home_access_password(app, connection, SecretText("new"));
    ASSERT_FALSE(saved);
    EXPECT_EQ("error: " + to_string(saved.error()), expected);
    // The refused save must not tighten the mode or change the size of the key file.
    EXPECT_EQ(mode_of(paths().key), 0640u);
    EXPECT_EQ(std::filesystem::file_size(paths().key), 32u);
}

TEST_F(StoredPassword, MissingKeyWithARecordIsInvalidKey) {
    ASSERT_TRUE(store_home_access_password(app, connection, SecretText("pw")));
    std::filesystem::remove(paths().key);
    // Without a record, a missing key is no error and the load gives "none"; with one, only the
    // lost key could open it.
    EXPECT_EQ(load_text(), "error: the Home access password key " + paths().key.string() + " is invalid");
}

TEST_F(StoredPassword, TwoProcessesSavingFirstShareOneKey) {
    // Several rounds, each with a fresh folder, so the two first saves
    // really race for the key file.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const auto round_app = folder / ("app-" + std::to_string(round));
        const auto a = folder / "a.toml";
        const auto b = folder / "b.toml";
        std::vector<pid_t> children;
        for (const auto* conn : {&a, &b}) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                const bool ok =
                    store_home_access_password(round_app, *conn, SecretText(conn->filename().string())).has_value();
                ::_exit(ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        for (const pid_t pid : children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // Each record opens only with the key it was sealed with, so a process that went on using
        // a key that lost the race would fail here.
        EXPECT_EQ(load_home_access_password(round_app, a).value()->view(), "a.toml");
        EXPECT_EQ(load_home_access_password(round_app, b).value()->view(), "b.toml");
        std::size_t keys = 0;
        for (const auto& entry : std::filesystem::directory_iterator(round_app)) {
            // The prefix matches the key and the staged files but not the records, whose names go
            // on with hex digits after "home-access-".
            keys += entry.path().filename().string().starts_with("home-access-secrets.") ? 1 : 0;
        }
        EXPECT_EQ(keys, 1u) << "one key file, no staging file left";
    }
}

TEST(LegacyPasswordFile, RemovedFromTheApplicationFolder) {
    ScratchFolder folder;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer. Below, the pointer is only tested
    // for null, to tell an unset variable from an empty one.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    const auto app = folder / "pirvola" / "mesh-vpn";
    std::filesystem::create_directories(app);
    const auto config = folder / "mesh-vpn.toml";
    const auto legacy = app / ("password-" + connection_file_id(config).value() + ".toml");
    write_text(legacy, "password = \"plain\"\n");
    EXPECT_TRUE(remove_legacy_password_file(config));
    EXPECT_FALSE(std::filesystem::exists(legacy));
    EXPECT_TRUE(remove_legacy_password_file(config)) << "a missing file is success";
    // A folder that is not empty now stands at the path, so a non-recursive removal fails, even
    // for root.
    std::filesystem::create_directories(legacy / "inside");
    const auto refused = remove_legacy_password_file(config);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::to_string(refused.error())
                    .starts_with("configuration error: cannot remove saved password " + legacy.string() + ": "));
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::storage
