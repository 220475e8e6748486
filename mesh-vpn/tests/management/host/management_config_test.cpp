// The host policy "host.toml" as the management host reads it again before
// it trusts an update: only through a root-owned folder closed to others,
// only as a root-owned regular file with one link, and never more of it
// than the size limit.
#include "mesh_vpn/management/host/management_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "management/test_keys.hpp"

namespace korvane::mesh_vpn::management {
namespace {

namespace fs = std::filesystem;

// Holds a single [[management.administrators]] table, so a successful load must give exactly one
// administrator.
std::string policy_text() {
    return "mode = \"gateway\"\n[management]\nhost_identity = \"" + testing::kHost.text() +
           "\"\n[[management.administrators]]\nsigning_identity = \"" + testing::kSigning.text() +
           "\"\ntransport_identity = \"" + testing::kAdmin.text() + "\"\n";
}

struct Case {
    const char* name;
    // Runs when a valid policy with correct modes is already in place, so each change is the one
    // reason for its refusal.
    std::function<void(const fs::path& folder)> arrange;
    std::string error;  // empty: the settings are read
};

TEST(HostPolicyFile, IsReadOnlyFromARootOwnedFolderAndFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "the folder walk trusts only root-owned folders";
    const std::string unsafe_folder = "unsafe update directory ownership or permissions";
    const std::string unsafe_file = "unsafe update file ownership or permissions";
    // In the last case the added characters form one long TOML comment. The text would still
    // parse, so its size alone is at fault.
    const std::vector<Case> cases{
        {"a policy in place", [](const fs::path&) {}, ""},
        {"a folder its group may write", [](const fs::path& f) { ::chmod(f.c_str(), 0775); }, unsafe_folder},
        {"a policy others may write", [](const fs::path& f) { ::chmod((f / "host.toml").c_str(), 0646); }, unsafe_file},
        {"a second link to the policy", [](const fs::path& f) { fs::create_hard_link(f / "host.toml", f / "copy"); },
         unsafe_file},
        {"a policy that is a link",
         [](const fs::path& f) {
             // The target of the link is the valid policy itself with its owner and mode
             // unchanged. Opening it without following links gives the system's ELOOP message.
             fs::rename(f / "host.toml", f / "real.toml");
             fs::create_symlink(f / "real.toml", f / "host.toml");
         },
         "Too many levels of symbolic links"},
        {"a policy far over the limit",
         [](const fs::path& f) { std::ofstream(f / "host.toml", std::ios::app) << std::string(200'000, '#'); },
         "VPN configuration exceeds management limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdtemp replaces the six X characters in this string, so it needs a writable buffer, and
        // the string then holds the real path.
        std::string pattern = std::string(KORVANE_BINARY_DIR) + "/host-policy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const fs::path folder = pattern;
        ::chmod(folder.c_str(), 0755);
        // The stream closes at the end of the statement, so the chmod and the case's change work
        // on the complete file. Setting the modes explicitly keeps them independent of the umask.
        std::ofstream(folder / "host.toml") << policy_text();
        ::chmod((folder / "host.toml").c_str(), 0644);
        c.arrange(folder);
        const auto loaded = load_management_config(folder);
        if (c.error.empty()) {
            ASSERT_TRUE(loaded) << errors::to_string(loaded.error());
            EXPECT_EQ(loaded->host_identity, testing::kHost.public_key().bytes());
            ASSERT_EQ(loaded->administrators.size(), 1u);
            EXPECT_EQ(loaded->administrators[0].transport_identity, testing::kAdmin.public_key().bytes());
        } else {
            ASSERT_FALSE(loaded);
            // Comparing the text and not just the failure tells a refusal of the folder from one
            // of the file.
            EXPECT_EQ(errors::to_string(loaded.error()), c.error);
        }
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::management
