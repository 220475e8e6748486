// The device identity file: reading, first-use creation (also when several
// processes race), the checks on the secret file, and the short display
// form of identities.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "mesh_vpn/identity/identity_file.hpp"
#include "relay/crypto/base64_text.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace korvane::mesh_vpn::identity;
using korvane::mesh_vpn::errors::to_string;
using korvane::test_support::TempFolder;

// Exercises the device identity file on real files in temporary folders: loading or creating the
// secret, reading its public text without creating anything, and refusing files that fail the
// checks. Failures are compared as text through error_text, which turns a success into an empty
// string, so a test can demand one exact message or just some error. The race tests start several
// processes or threads on one path and require the same identity from them. The last test covers
// the shortened display form and touches no file.
std::string error_text(const auto& result) {
    return result ? std::string() : to_string(result.error());
}

// The mode is set with chmod after the write because the umask can clear bits at creation but does
// not affect chmod. Tests can therefore rely on the exact mode.
std::filesystem::path write_key(const TempFolder& folder, std::string_view name, std::size_t size, mode_t mode) {
    auto path = folder.write(name, std::string(size, '\x07'));
    ::chmod(path.c_str(), mode);
    return path;
}

// Gives bare file names, so results compare without the temporary folder's path. The iterator's
// order is unspecified, which does not matter to the callers here, since they expect a single
// entry.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        out.push_back(entry.path().filename());
    return out;
}

TEST(IdentityFile, WrongLengthIsRefusedAndKept) {
    TempFolder folder;
    // Empty, one byte short and one byte long. Mode 0600 leaves the length as the only reason for
    // a refusal.
    for (std::size_t size : {0u, 31u, 33u}) {
        auto path = write_key(folder, "k" + std::to_string(size), size, 0600);
        EXPECT_EQ(error_text(load_or_create_identity(path)),
                  "identity error at " + path.string() + ": identity must contain exactly 32 bytes");
        // An unchanged size shows the refused file was not padded, cut or replaced by a fresh
        // 32-byte secret.
        EXPECT_EQ(std::filesystem::file_size(path), size);
    }
}

TEST(IdentityFile, CreatedOnFirstUseWithFoldersAndPrivateMode) {
    TempFolder folder;
    auto path = folder.path() / "a" / "b" / "mesh-vpn.key";
    // This must run before the first load_or_create_identity call, while neither the file nor its
    // folders exist.
    EXPECT_NE(error_text(read_identity_public_key_text(path)), "");
    EXPECT_FALSE(std::filesystem::exists(path)) << "reading must never create the file";

    auto first = load_or_create_identity(path);
    ASSERT_TRUE(first.has_value()) << error_text(first);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 32);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one extra bit
    // of either kind fails the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A temporary file left behind by the creation would appear here as a second entry.
    EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::filesystem::path>{"mesh-vpn.key"});

    auto text = read_identity_public_key_text(path);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, first->text());
    // 32 bytes are 256 bits at 6 bits a character: 42 characters carry 252 bits and a 43rd carries
    // the last 4, with no padding sign.
    EXPECT_EQ(text->size(), 43u);
    EXPECT_EQ(text->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(load_or_create_identity(path)->text(), *text);
}

TEST(IdentityFile, PublicTextMatchesOpenSsl) {
    TempFolder folder;
    auto path = folder.path() / "id.key";
    auto identity = load_or_create_identity(path).value();
    // PKCS#8 wrapping of a raw Ed25519 seed, for openssl to derive the key.
    std::string der("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    std::ifstream seed(path, std::ios::binary);
    // The file holds the bare seed, so 16 header bytes plus 32 seed bytes give a 48-byte key
    // document.
    der.append(std::istreambuf_iterator<char>(seed), {});
    auto der_path = folder.write("id.der", der);
    auto out_path = folder.path() / "pub.der";
    std::string command = "openssl pkey -inform DER -in " + der_path.string() + " -pubout -outform DER -out " +
                          out_path.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream pub(out_path, std::ios::binary);
    std::string public_der((std::istreambuf_iterator<char>(pub)), {});
    // Guards the subtraction below, which would wrap around on a shorter output.
    ASSERT_GE(public_der.size(), 32u);
    // The DER form of an Ed25519 public key ends with the raw 32-byte key, so the tail is enough.
    // It is a view into public_der, which has to outlive it.
    auto key = std::string_view(public_der).substr(public_der.size() - 32);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    EXPECT_EQ(identity.text(),
              korvane::relay::crypto::base64_encode(bytes, korvane::relay::crypto::Base64Alphabet::UrlSafe));
}

TEST(IdentityFile, UnsafeSecretFilesAreRefusedNotReplaced) {
    TempFolder folder;
    // The length is right, so only the mode can cause the refusal.
    auto open_file = write_key(folder, "open.key", 32, 0644);
    EXPECT_EQ(error_text(load_or_create_identity(open_file)),
              "identity error at " + open_file.string() + ": identity file is readable by other users (mode 644)");
    // The target would pass on its own, which pins the next refusal on the link.
    auto target = write_key(folder, "target.key", 32, 0600);
    auto link = folder.path() / "link.key";
    std::filesystem::create_symlink(target, link);
    // This is the system's text for ELOOP, the error open gives for a symbolic link under
    // O_NOFOLLOW.
    EXPECT_EQ(error_text(load_or_create_identity(link)),
              "identity error at " + link.string() + ": Too many levels of symbolic links");
    auto dangling = folder.path() / "dangling.key";
    std::filesystem::create_symlink(folder.path() / "nowhere.key", dangling);
    EXPECT_NE(error_text(load_or_create_identity(dangling)), "");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "nowhere.key")) << "no file may be created through a link";
    EXPECT_EQ(error_text(load_or_create_identity(folder.path())),
              "identity error at " + folder.path().string() + ": Is a directory");
    // Opening a named pipe for reading would wait for a writer forever.
    auto pipe = folder.path() / "pipe.key";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(error_text(load_or_create_identity(pipe)),
              "identity error at " + pipe.string() + ": identity file is not a regular file");
    // Giving a file to another user needs root, so the ownership check is exercised only then.
    if (::geteuid() == 0) {
        auto foreign = write_key(folder, "foreign.key", 32, 0600);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(error_text(read_identity_file(foreign)),
                  "identity error at " + foreign.string() + ": identity file is not owned by the current user");
    }
}

TEST(IdentityFile, RacingProcessesShareOneIdentity) {
    // Who wins depends on timing, hence several rounds. Each has a new folder, so the "race"
    // folder is missing too and its creation is also contested.
    for (int round = 0; round < 5; ++round) {
        TempFolder folder;
        auto path = folder.path() / "race" / "mesh-vpn.key";
        constexpr int kProcesses = 6;
        std::vector<std::pair<pid_t, int>> children;
        for (int i = 0; i < kProcesses; ++i) {
            int fds[2];
            ASSERT_EQ(::pipe(fds), 0);
            pid_t pid = ::fork();
            // The child sends its result through the pipe, as a failed expectation in its own
            // memory would never reach the parent. It leaves with _exit, so destructors and exit
            // handlers do not run a second time.
            if (pid == 0) {
                ::close(fds[0]);
                auto identity = load_or_create_identity(path);
                std::string out = identity ? identity->text() : "error: " + to_string(identity.error());
                (void)!::write(fds[1], out.data(), out.size());
                ::_exit(0);
            }
            ::close(fds[1]);
            children.emplace_back(pid, fds[0]);
        }
        std::set<std::string> texts;
        for (auto [pid, fd] : children) {
            std::string out;
            char buffer[256];
            ssize_t got = 0;
            // Reading ends when the last write end closes. The parent closes its copy before the
            // next fork, so later children inherit none and each pipe ends with its own child.
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
                out.append(buffer, static_cast<std::size_t>(got));
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            texts.insert(out);
        }
        // Equal texts collapse in the set, so one element means all six processes agree.
        ASSERT_EQ(texts.size(), 1u) << *texts.begin();
        // Catches the case where every child fails alike: the set would still have one element,
        // but an error text instead of 43 characters.
        EXPECT_EQ(texts.begin()->size(), 43u) << *texts.begin();
        EXPECT_EQ(read_identity_public_key_text(path).value(), *texts.begin());
        EXPECT_EQ(folder_entries(path.parent_path()), std::vector<std::filesystem::path>{"mesh-vpn.key"});
    }
}

TEST(IdentityFile, RacingThreadsShareOneIdentity) {
    TempFolder folder;
    auto path = folder.path() / "mesh-vpn.key";
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock.
    std::vector<std::string> texts(8);
    std::vector<std::thread> threads;
    for (auto& text : texts) {
        threads.emplace_back([&] {
            auto identity = load_or_create_identity(path);
            text = identity ? identity->text() : to_string(identity.error());
        });
    }
    // Joining makes the threads' writes visible here, so the texts may be read only afterwards.
    for (auto& thread : threads)
        thread.join();
    for (const auto& text : texts)
        EXPECT_EQ(text, texts.front());
}

TEST(ShortDisplayText, CutsByCharacters) {
    EXPECT_EQ(shorten_display_text(std::string(22, 'a')), std::string(22, 'a'));
    // 22 characters stay whole; from 23 on, the first 14 and last 8 remain around an ellipsis.
    // Here only "o" is replaced, so the result again has 23 characters.
    EXPECT_EQ(shorten_display_text("abcdefghijklmnopqrstuvw"), "abcdefghijklmn\u2026pqrstuvw");
    std::string identity = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefg";
    EXPECT_EQ(shorten_display_text(identity), "0123456789ABCD\u2026Zabcdefg");
    std::string wide;
    // Each of these characters takes two bytes in UTF-8, 46 in all. Cutting by bytes would keep 7
    // in front instead of 14.
    for (int i = 0; i < 23; ++i)
        wide += "\u00e4";
    std::string expected;
    for (int i = 0; i < 14; ++i)
        expected += "\u00e4";
    expected += "\u2026";
    for (int i = 0; i < 8; ++i)
        expected += "\u00e4";
    EXPECT_EQ(shorten_display_text(wide), expected);
    EXPECT_EQ(shorten_display_text(""), "");
}

}  // namespace
