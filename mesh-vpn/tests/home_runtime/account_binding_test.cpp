/*
 * Places account binding files in a temporary folder and checks what read_account_binding makes of
 * them and of the config passed in. The fixture creates a real host identity, so a binding can
 * carry this host's key or a different one. One test covers a missing file and a valid one, the
 * other a table of faulty files, each with the start of its expected error text. A refused file
 * must leave the config without a binding.
 */
#include "mesh_vpn/home_runtime/account_binding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../../../relay-lib/tests/support/flatc_tool.hpp"
#include "../support/temp_folder.hpp"
#include "home_runtime/account_binding_fixture.hpp"
#include "mesh_vpn/config/default_config.hpp"
#include "mesh_vpn/identity/identity_file.hpp"

namespace korvane::mesh_vpn::home_runtime {
namespace {

namespace fs = std::filesystem;

using test_support::write_file_bytes;

std::vector<std::uint8_t> binding_bytes(std::span<const std::uint8_t> host_id, std::span<const std::uint8_t> key,
                                        std::string_view name) {
    return test_support::account_binding_bytes(host_id, key, name);
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    write_file_bytes(path, bytes, mode);
}

class AccountBindingTest : public ::testing::Test {
protected:
    // The identity file is created first, because its public key is what a valid binding must
    // name. If that fails, the ASSERT ends SetUp and gtest does not run the test body.
    void SetUp() override {
        auto identity = identity::create_identity_file(folder_.path() / "identity.key");
        ASSERT_TRUE(identity);
        key_ = identity->public_key().bytes();
        config_ = config::default_app_config();
        config_.mode = config::VpnMode::gateway;
        config_.whitelist_enabled = true;
        config_.identity_path = folder_.path() / "identity.key";
        host_id_.fill(0x5a);
    }
    fs::path binding_path() const { return folder_.path() / kAccountBindingFileName; }

    test_support::TempFolder folder_;
    relay::crypto::PublicKeyBytes key_{};
    std::array<std::uint8_t, 16> host_id_{};
    config::AppConfig config_;
};

TEST_F(AccountBindingTest, APrivateBindingOfThisHostIsRead) {
    // Copied before the call, since read_account_binding changes the config it is given.
    config::AppConfig untouched = config_;
    ASSERT_TRUE(read_account_binding(folder_.path(), config_));  // no file: nothing changes
    EXPECT_EQ(config_.kor_vane, untouched.kor_vane);

    write_bytes(binding_path(), binding_bytes(host_id_, key_, "Den host"), 0600);
    auto read = read_account_binding(folder_.path(), config_);
    ASSERT_TRUE(read) << errors::to_string(read.error());
    // Checked with ASSERT because the next lines dereference it.
    ASSERT_TRUE(config_.kor_vane);
    EXPECT_EQ(config_.kor_vane->host_id.bytes, host_id_);
    EXPECT_EQ(config_.kor_vane->display_name, "Den host");
}

TEST_F(AccountBindingTest, EveryFaultOfTheFileIsRefusedAndChangesNothing) {
    // Skips the whole table, not only the row that calls chown.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    auto other_key = key_;
    // One flipped bit gives a key of the right length that differs from this host's.
    other_key[0] ^= 0x01;
    const std::array<std::uint8_t, 15> short_id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const auto valid = binding_bytes(host_id_, key_, "Den host");
    auto padded = valid;
    // The valid buffer comes first and zeros fill the rest, so this row differs from a good file
    // only by its trailing bytes.
    padded.resize(2'049, 0);
    const auto state = [](std::string text) { return "service state error: " + std::move(text); };
    const struct {
        std::string name;
        std::function<void(const fs::path&)> place;
        // Only the start of the error is compared, so a row can stop before a part that varies, as
        // the symbolic link row does after "cannot be read: ".
        std::string text;
    } rows[] = {
        {"group readable", [&](const fs::path& p) { write_bytes(p, valid, 0640); },
         state("account binding must be private and owned by the host service")},
        {"another owner",
         [&](const fs::path& p) {
             // Mode 0600 is the one that the valid binding uses, which leaves the owner as the
             // only difference. chown takes numeric ids, so no such account has to exist.
             write_bytes(p, valid, 0600);
             ASSERT_EQ(::chown(p.c_str(), 4321, 4321), 0);
         },
         state("account binding must be private and owned by the host service")},
        {"symbolic link",
         [&](const fs::path& p) {
             // The link's target is a valid private file, so the refusal comes from the link and
             // not from the content.
             write_bytes(folder_.path() / "real.fb", valid, 0600);
             fs::create_symlink(folder_.path() / "real.fb", p);
         },
         state("account binding cannot be read: ")},
        {"a folder",
         [&](const fs::path& p) {
             // The two-argument form copies the attributes of the temporary folder; the chmod
             // after it then fixes the mode at 0700.
             fs::create_directory(p, folder_.path());
             ::chmod(p.c_str(), 0700);
         },
         state("account binding must be a bounded private file")},
        {"a FIFO", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         state("account binding must be a bounded private file")},
        {"2,049 bytes", [&](const fs::path& p) { write_bytes(p, padded, 0600); },
         state("account binding must be a bounded private file")},
        {"7 bytes", [&](const fs::path& p) { write_bytes(p, std::span(valid).first(7), 0600); },
         state("invalid account binding")},
        {"another identifier",
         [&](const fs::path& p) {
             auto bytes = valid;
             // A FlatBuffers file keeps its four-character identifier in bytes 4 to 7, after the
             // root offset. Changing byte 4 spoils the identifier and leaves the rest as it was.
             bytes[4] = 'X';
             write_bytes(p, bytes, 0600);
         },
         state("invalid account binding")},
        {"truncated buffer", [&](const fs::path& p) { write_bytes(p, std::span(valid).first(valid.size() - 8), 0600); },
         state("invalid account binding")},
        {"another host's key",
         [&](const fs::path& p) { write_bytes(p, binding_bytes(host_id_, other_key, "Den"), 0600); },
         state("account binding belongs to another host")},
        {"15-byte host id", [&](const fs::path& p) { write_bytes(p, binding_bytes(short_id, key_, "Den"), 0600); },
         state("invalid bound host identifier")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::error_code ignored;
        // The previous row may have left a file, link, folder or FIFO here. remove_all deletes a
        // link but not its target, so real.fb is removed separately. The error_code overloads keep
        // a failed removal from throwing.
        fs::remove_all(binding_path(), ignored);
        fs::remove(folder_.path() / "real.fb", ignored);
        // An ASSERT that fails inside place returns from that lambda only; the loop body goes on.
        row.place(binding_path());
        // Each row starts from a new copy, so a binding set by one row could not show up in the
        // next.
        config::AppConfig config = config_;
        auto read = read_account_binding(folder_.path(), config);
        ASSERT_FALSE(read);
        EXPECT_EQ(errors::to_string(read.error()).substr(0, row.text.size()), row.text);
        EXPECT_FALSE(config.kor_vane);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::home_runtime
