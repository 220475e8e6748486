/*
 * Checks how a 32-byte key file is read, created and refused, using real files and exact error
 * texts. The key tests put one file state into a scratch folder, call the reading function, the
 * creating one or both, and then inspect what is left in the folder. A file size limit and dropped
 * privileges are set up inside in_child, which brings only a text back. The last two tests cover
 * the names derived from a connection path and the flattening of errors.
 */
#include "mesh_vpn/storage/home_access_key.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <functional>
#include <thread>

#include "storage/scratch_folder.hpp"

namespace korvane::mesh_vpn::storage {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::run;
using testing::ScratchFolder;
using testing::write_text;

// Runs `body` in a forked child and returns the text it produced (the
// child's own state, such as dropped privileges or a file size limit, stays
// in the child).
std::string in_child(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return "pipe failed";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string text = body();
        // _exit skips destructors, so the child's copy of the ScratchFolder does not delete the
        // folder the parent still has to inspect.
        const ssize_t written = ::write(pipe_fds[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its write end, so read returns 0 once the child is gone. Reading to
    // the end before waitpid also keeps a child with a long text from blocking on a full pipe.
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

TEST(HomeAccessKey, CreatedOnceOwnerOnlyAndReadBack) {
    ScratchFolder folder;
    const auto key_path = folder / "home-access-secrets.key";
    const auto none = read_home_access_key(key_path);
    ASSERT_TRUE(none);
    // A missing file is not an error: the outer result succeeds and the optional inside it is
    // empty.
    EXPECT_FALSE(*none);

    const auto created = read_or_create_home_access_key(key_path);
    ASSERT_TRUE(created) << to_string(created.error());
    EXPECT_EQ(std::filesystem::file_size(key_path), 32u);
    EXPECT_EQ(mode_of(key_path), 0600u);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"home-access-secrets.key"}) << "staging file removed";

    const auto again = read_or_create_home_access_key(key_path);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *created);
}

TEST(HomeAccessKey, RacingFirstSavesAgreeOnOneKey) {
    ScratchFolder folder;
    const auto key_path = folder / "home-access-secrets.key";
    // Sized before the threads start, so the references to the slots stay valid and each thread
    // writes only its own element.
    std::vector<std::optional<HomeAccessKey>> keys(8);
    std::vector<std::thread> threads;
    for (auto& slot : keys) {
        threads.emplace_back([&slot, &key_path] {
            auto key = read_or_create_home_access_key(key_path);
            if (key) {
                slot = std::move(*key);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& key : keys) {
        ASSERT_TRUE(key);
        EXPECT_EQ(*key, *keys[0]);
    }
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"home-access-secrets.key"});
}

TEST(HomeAccessKey, UnsafeOrDamagedKeyFilesAreRefusedAndLeftAlone) {
    ScratchFolder folder;
    const auto key = folder / "home-access-secrets.key";
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::function<std::string()> text;
    };
    // The file cases break one rule and keep the others: the group-readable file has the right 32
    // bytes, the 33-byte file has mode 0600, and the link points to a file that would pass. The
    // fifo has no writer, so a blocking open for reading would hang here instead of failing.
    const std::vector<Case> cases = {
        {"group-readable",
         [&] {
             write_text(key, std::string(32, 'k'));
             ::chmod(key.c_str(), 0640);
         },
         [&] {
             return "the Home access password key " + key.string() +
                    " can be opened by other accounts (mode 640); it was not used";
         }},
        {"33 bytes",
         [&] {
             write_text(key, std::string(33, 'k'));
             ::chmod(key.c_str(), 0600);
         },
         [&] { return "the Home access password key " + key.string() + " is invalid"; }},
        {"symbolic link",
         [&] {
             write_text(folder / "real", std::string(32, 'k'));
             ::chmod((folder / "real").c_str(), 0600);
             std::filesystem::create_symlink(folder / "real", key);
         },
         [&] { return "cannot open " + key.string() + ": Too many levels of symbolic links"; }},
        {"folder", [&] { std::filesystem::create_directory(key); },
         [&] { return "the Home access password key " + key.string() + " is not a regular file"; }},
        {"fifo", [&] { ::mkfifo(key.c_str(), 0600); },
         [&] { return "the Home access password key " + key.string() + " is not a regular file"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(key);
        std::filesystem::remove_all(folder / "real");
        c.plant();
        // symlink_status looks at the link itself; status would follow it and report a regular
        // file even after the link had been replaced by one.
        const auto before = std::filesystem::symlink_status(key).type();
        const auto read = read_home_access_key(key);
        ASSERT_FALSE(read);
        EXPECT_EQ(to_string(read.error()), c.text());
        const auto saved = read_or_create_home_access_key(key);
        ASSERT_FALSE(saved) << "an unsafe key is never replaced";
        EXPECT_EQ(to_string(saved.error()), c.text());
        EXPECT_EQ(std::filesystem::symlink_status(key).type(), before);
    }
}

TEST(HomeAccessKey, KeyOfAnotherAccount) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file away";
    }
    ScratchFolder folder;
    const auto key = folder / "home-access-secrets.key";
    write_text(key, std::string(32, 'k'));
    ::chmod(key.c_str(), 0600);
    // Size and mode are right and root can open the file anyway, so only the owner can cause the
    // refusal.
    ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    const auto read = read_home_access_key(key);
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()),
              "the Home access password key " + key.string() + " belongs to another account; it was not used");
}

TEST(HomeAccessKey, FailedStagingWriteLeavesNoKeyBytesBehind) {
    ScratchFolder folder;
    const auto key_path = folder / "home-access-secrets.key";
    // A 16-byte file size limit cuts the 32-byte staging write short.
    const std::string text = in_child([&] {
        // SIGXFSZ would kill the child by default. Ignored, the write past the limit fails with
        // EFBIG instead, which gives the message ending checked below.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit applies to files and not to pipes, so the message, longer than 16 bytes, still
        // reaches the parent.
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto created = read_or_create_home_access_key(key_path);
        return created ? std::string("created") : to_string(created.error());
    });
    EXPECT_TRUE(text.starts_with("cannot write " + (folder / "home-access-secrets.staged-").string())) << text;
    EXPECT_TRUE(text.ends_with(": File too large")) << text;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{});
}

TEST(HomeAccessKey, KeyFileThatCannotBeOpened) {
    ScratchFolder folder;
    const auto key = folder / "home-access-secrets.key";
    write_text(key, std::string(32, 'k'));
    ::chmod(key.c_str(), 0);
    ::chmod(folder.path().c_str(), 0755);
    // Mode 0 denies even the owner. The folder was opened to 0755 so that the account used in the
    // child can reach the file and the denial comes from the file itself.
    const bool root = ::geteuid() == 0;
    if (root) {
        // Root opens anything: read as an unprivileged account that owns the file.
        ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
    }
    const std::string text = in_child([&] {
        // The group goes first: once the user ID is no longer root, the process may not change its
        // group IDs.
        if (root && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
            return std::string("cannot drop privileges");
        }
        const auto read = read_home_access_key(key);
        return read ? std::string("read") : to_string(read.error());
    });
    EXPECT_EQ(text, "cannot open " + key.string() + ": Permission denied");
    EXPECT_EQ(mode_of(key), 0u) << "left untouched";
}

TEST(HomeAccessPaths, IdIsBlake3OfTheAbsolutePathText) {
    ScratchFolder folder;
    // One plain path, one relative path and one whose bytes are not UTF-8.
    const std::vector<std::filesystem::path> connections = {
        "/home/user/.config/pirvola/mesh-vpn.connections/abc.toml",
        "relative/conn.toml",
        std::filesystem::path(std::string("/tmp/bad-\xC3\x28-\xF0\x9F\x92-name.toml")),
    };
    for (const auto& connection : connections) {
        SCOPED_TRACE(connection.string());
        const auto paths = home_access_secret_paths(folder.path(), connection);
        ASSERT_TRUE(paths);
        const std::string absolute = std::filesystem::absolute(connection).native();
        testing::write_text(folder / "raw-path", absolute);
        // Ill-formed bytes are replaced before hashing: C3 in front of an ASCII character and the
        // cut-off sequence F0 9F 92 each become one U+FFFD. The identifier is the first 24 hex
        // digits, 12 bytes of the hash.
        const std::string expected =
            run(KORVANE_PYTHON
                " -c \"import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read().decode('utf-8', "
                "'replace').encode())\" '" +
                (folder / "raw-path").string() + "' | b3sum --no-names")
                .substr(0, 24);
        EXPECT_EQ(paths->record, folder / ("home-access-" + expected + ".toml"));
        EXPECT_EQ(paths->key, folder / "home-access-secrets.key");
        EXPECT_EQ(paths->label, "korvane-home-access-password-label" + expected);
    }
}

TEST(HomeAccessSecretError, FlattenedForTheWindow) {
    const HomeAccessSecretError decrypt{HomeAccessSecretError::DecryptFailed{}};
    EXPECT_EQ(errors::to_string(flatten_service_error(decrypt)),
              "configuration error: cannot decrypt the saved Home access password");
    // An error that already wraps a ServiceError passes through with its kind kept, while the
    // decryption error above becomes a configuration error.
    const HomeAccessSecretError wrapped{errors::ServiceError{errors::ServiceError::HomeUnavailable{}}};
    EXPECT_TRUE(flatten_service_error(wrapped).is<errors::ServiceError::HomeUnavailable>());
    // The debug form prints the mode in decimal: 0640 is 6 * 64 + 4 * 8 = 416. The text from
    // to_string prints it in octal, as 640.
    EXPECT_EQ(debug_form(HomeAccessSecretError{HomeAccessSecretError::KeyPermissions{"/k", 0640}}),
              R"(KeyPermissions { path: "/k", mode: 416 })");
}

}  // namespace
}  // namespace korvane::mesh_vpn::storage
