#include "mesh_vpn/storage/atomic_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "storage/scratch_folder.hpp"

namespace korvane::mesh_vpn::storage {
namespace {

using testing::bytes_of;
using testing::mode_of;
using testing::read_text;
using testing::ScratchFolder;
using testing::write_text;

// True when `text` is `prefix` followed by a version 4 UUID in lower-case
// hyphenated form.
bool is_prefix_and_uuid(const std::string& text, const std::string& prefix) {
    if (!text.starts_with(prefix) || text.size() != prefix.size() + 36) {
        return false;
    }
    const std::string uuid = text.substr(prefix.size());
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (uuid[i] >= '0' && uuid[i] <= '9') || (uuid[i] >= 'a' && uuid[i] <= 'f');
        if (dash ? uuid[i] != '-' : !hex) {
            return false;
        }
    }
    return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

TEST(AtomicFile, PendingNameReplacesTheExtension) {
    struct Case {
        const char* target;
        const char* prefix;
    };
    const Case cases[] = {
        {"/etc/x/mesh-vpn.toml", "/etc/x/mesh-vpn.tmp-"},
        {"registry", "registry.tmp-"},
        {"a/.hidden", "a/.hidden.tmp-"},
        {"a/b.c.d", "a/b.c.tmp-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_TRUE(is_prefix_and_uuid(pending_path_for(c.target).string(), c.prefix)) << pending_path_for(c.target);
    }
    EXPECT_NE(pending_path_for("x.toml"), pending_path_for("x.toml"));
}

TEST(AtomicFile, ReplacesTargetOwnerOnlyAndLeavesNothingBehind) {
    ScratchFolder folder;
    const auto target = folder / "mesh-vpn.toml";
    write_text(target, "old");
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    ASSERT_TRUE(write_file_atomically(target, bytes_of("new content"), "VPN configuration"));
    EXPECT_EQ(read_text(target), "new content");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"mesh-vpn.toml"});

    const auto fresh = folder / "registry";  // absent before, no extension
    ASSERT_TRUE(write_file_atomically(fresh, bytes_of(""), "Korvane device registry"));
    EXPECT_EQ(read_text(fresh), "");
    EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(AtomicFile, MissingFolderFailsAtWrite) {
    ScratchFolder folder;
    const auto target = folder / "absent" / "mesh-vpn.toml";
    const auto result = write_file_atomically(target, bytes_of("x"), "VPN configuration");
    ASSERT_FALSE(result);
    const std::string text = errors::to_string(result.error());
    const std::string prefix =
        "configuration error: cannot write VPN configuration " + (folder / "absent").string() + "/mesh-vpn.tmp-";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    EXPECT_TRUE(text.ends_with(": No such file or directory")) << text;
    EXPECT_TRUE(folder.entries().empty());
}

TEST(AtomicFile, TargetThatIsAFolderFailsAtInstallAndCleansUp) {
    ScratchFolder folder;
    const auto target = folder / "catalog.toml";
    std::filesystem::create_directory(target);
    write_text(target / "inside", "kept");
    const auto result = write_file_atomically(target, bytes_of("x"), "saved Home configuration");
    ASSERT_FALSE(result);
    EXPECT_EQ(errors::to_string(result.error()),
              "configuration error: cannot install saved Home configuration " + target.string() + ": Is a directory");
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"catalog.toml"});
    EXPECT_EQ(read_text(target / "inside"), "kept");
}

TEST(AtomicFile, ReaderNeverSeesATornFile) {
    // An independent reader process reads the target in a loop while it is
    // replaced many times with one of two large contents.
    ScratchFolder folder;
    const auto target = folder / "state.toml";
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    ASSERT_TRUE(write_file_atomically(target, bytes_of(a), "VPN configuration"));
    const auto stop = folder / "stop";
    const std::string reader = R"(
import os, sys
target, stop = sys.argv[1], sys.argv[2]
good = bad = 0
while not os.path.exists(stop):
    with open(target, "rb") as f:
        data = f.read()
    if len(data) == 262144 and data.count(data[:1]) == 262144:
        good += 1
    else:
        bad += 1
print(good, bad)
)";
    const auto script = folder / "reader.py";
    write_text(script, reader);
    FILE* pipe = ::popen(
        (KORVANE_PYTHON " '" + script.string() + "' '" + target.string() + "' '" + stop.string() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(write_file_atomically(target, bytes_of(i % 2 == 0 ? b : a), "VPN configuration"));
    }
    write_text(stop, "");
    int good = 0;
    int bad = -1;
    ASSERT_EQ(std::fscanf(pipe, "%d %d", &good, &bad), 2);
    ::pclose(pipe);
    EXPECT_EQ(bad, 0);
    EXPECT_GT(good, 0);
}

TEST(PersistRecord, InstallsTheRecordAndLeavesNoPendingFile) {
    ScratchFolder folder;
    write_text(folder / "health.rlqx", "previous");
    ASSERT_TRUE(persist_record_atomically(folder.path(), "health.rlqx", bytes_of("record bytes")));
    EXPECT_EQ(read_text(folder / "health.rlqx"), "record bytes");
    EXPECT_EQ(mode_of(folder / "health.rlqx"), 0600u);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"health.rlqx"});
}

TEST(PersistRecord, LeftoverPendingFileBlocksAndIsNotTouched) {
    ScratchFolder folder;
    write_text(folder / "health.rlqx", "previous");
    write_text(folder / "record.pending", "someone else's");
    const auto result = persist_record_atomically(folder.path(), "health.rlqx", bytes_of("new"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, std::errc::file_exists);
    EXPECT_EQ(read_text(folder / "health.rlqx"), "previous");
    EXPECT_EQ(read_text(folder / "record.pending"), "someone else's");
}

TEST(PersistRecord, FailedInstallRemovesItsOwnPendingFile) {
    ScratchFolder folder;
    std::filesystem::create_directory(folder / "health.rlqx");
    write_text(folder / "health.rlqx" / "inside", "");
    const auto result = persist_record_atomically(folder.path(), "health.rlqx", bytes_of("new"));
    ASSERT_FALSE(result);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"health.rlqx"});
    // Nothing blocks the next call once the target is fixed.
    std::filesystem::remove_all(folder / "health.rlqx");
    EXPECT_TRUE(persist_record_atomically(folder.path(), "health.rlqx", bytes_of("new")));
}

TEST(SyncDirectory, MissingFolderFails) {
    ScratchFolder folder;
    EXPECT_TRUE(sync_directory(folder.path()));
    const auto result = sync_directory(folder / "absent");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory);
}

TEST(SyncPath, SyncsFilesAndFoldersAndCreatesNothing) {
    ScratchFolder folder;
    write_text(folder / "file", "x");
    EXPECT_TRUE(sync_path(folder / "file"));
    EXPECT_TRUE(sync_path(folder.path()));
    const auto missing = sync_path(folder / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(folder / "absent"));
}

}  // namespace
}  // namespace korvane::mesh_vpn::storage
