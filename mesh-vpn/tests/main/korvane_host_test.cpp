// The korvane-host program run as a child process: argument vectors -> exit
// status and output, the self-test probe, identity printing in a private
// HOME (checked against openssl), racing first starts, the fatal path, and
// plain output to a pipe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "mesh_vpn/management/update_handoff.hpp"
#include "relay/crypto/base64_text.hpp"
#include "support/run_program.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace {

using korvane::test_support::ProgramResult;
using korvane::test_support::run_program;
using korvane::test_support::TempFolder;

const std::string kProgram = std::string(KORVANE_BINARY_DIR) + "/mesh-vpn/korvane-host";

// A private HOME with the default configuration file of a Home host.
struct Home {
    TempFolder folder;
    // Built from the folder above it, so the two members keep this order: members are initialised
    // in the order they are declared. The constructor makes only the configuration folder, so at
    // the first start neither the key nor its "keys" folder exists and the program has to create
    // both.
    std::filesystem::path key = folder.path() / "keys" / "mesh-vpn.key";

    Home() {
        auto config_folder = folder.path() / ".config" / "pirvola" / "mesh-vpn";
        std::filesystem::create_directories(config_folder);
        // The stream is a temporary, closed and flushed at the end of this statement, so the whole
        // file is on disk before a program reads it.
        std::ofstream(config_folder / "mesh-vpn.toml") << fmt::format(
            "mode = \"gateway\"\nidentity_path = \"{}\"\ninterface_name = \"pirvola\"\nmtu = 1400\n"
            "routes = [\"10.0.0.0/8\"]\n",
            key.string());
    }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", folder.path().string()}, {"NO_COLOR", "1"}, {"PATH", "/usr/bin:/bin"}};
    }

    ProgramResult run(const std::vector<std::string>& arguments,
                      std::map<std::string, std::string> extra_environment = {}) const {
        auto env = environment();
        // merge adds only names that are not there yet. SPDLOG_LEVEL gets in, but a HOME, PATH or
        // NO_COLOR passed here would be dropped without notice; a test that has to change one of
        // those edits a copy of environment() and calls run_program itself.
        env.merge(extra_environment);
        return run_program(kProgram, arguments, env);
    }
};

// The two texts are checked differently when empty: an empty out demands that nothing was written,
// while an empty err is found in every text and so checks nothing.
struct ArgumentCase {
    std::vector<std::string> arguments;
    int status;
    std::string out;  // a text standard output must hold ("" for empty output)
    std::string err;  // a text standard error must hold
};

TEST(KorvaneHost, ArgumentVectors) {
    Home home;
    // A refused command line ends with status 2, names the offending option on standard error and
    // leaves standard output empty. Failures after parsing end with status 1 and report on
    // standard output, as the next test shows, so the files named here need not exist.
    const std::vector<ArgumentCase> cases = {
        {{"--help"}, 0, "Korvane VPN: secure access to your home network", ""},
        {{"--version"}, 0, "mesh-vpn 0.2.31", ""},
        {{"--service-status", "--config", "x.toml"}, 2, "", "--config"},
        {{"--print-identity", "--headless"}, 2, "", "--headless"},
        {{"--password-file", "pw"}, 2, "", "--headless"},
        {{"--dns-server", "1.1.1.1"}, 2, "", "--headless"},
        {{"--config", "a.toml", "--config", "b.toml"}, 2, "", "--config"},
        {{"--headless", "--dns-server", "not-an-address"}, 2, "", "--dns-server"},
        {{"--frobnicate"}, 2, "", "frobnicate"},
        {{"--self-test", "--headless"}, 2, "", "--headless"},
        {{"--self-test", "--print-identity"}, 2, "", "--print-identity"},
        {{"--self-test", "--config", "x.toml"}, 2, "", "--config"},
    };
    for (const auto& c : cases) {
        auto result = home.run(c.arguments);
        std::string shown = c.arguments.front();
        EXPECT_EQ(result.status, c.status) << shown << "\n" << result.out << result.err;
        if (c.out.empty()) {
            EXPECT_EQ(result.out, "") << shown;
        } else {
            EXPECT_NE(result.out.find(c.out), std::string::npos) << shown << ": " << result.out;
        }
        EXPECT_NE(result.err.find(c.err), std::string::npos) << shown << ": " << result.err;
    }
}

TEST(KorvaneHost, FailuresEndWithOneFatalEvent) {
    Home home;
    auto missing = home.folder.path() / "absent.toml";
    auto headless = home.run({"--headless", "--config", missing.string()});
    EXPECT_EQ(headless.status, 1);
    EXPECT_NE(headless.out.find("mesh-vpn terminated"), std::string::npos) << headless.out;
    EXPECT_NE(headless.out.find("configuration error: cannot read " + missing.string() + ": No such file or directory"),
              std::string::npos)
        << headless.out;

    // Without a display the window cannot open (its tests run it on Xvfb).
    auto window = home.run({});
    EXPECT_EQ(window.status, 1);
    EXPECT_NE(window.out.find("error=\"cannot open the window: "), std::string::npos) << window.out;

    // Home's default configuration is used here, so the password file is the one thing wrong: its
    // 2000 bytes are over the limit of 1024.
    auto long_password = home.folder.write("password", std::string(2000, 'p'));
    auto password = home.run({"--headless", "--password-file", long_password.string()});
    EXPECT_EQ(password.status, 1);
    EXPECT_NE(password.out.find("configuration error: VPN password exceeds 1024 bytes"), std::string::npos)
        << password.out;

    // A filter that does not parse leaves the default one in force.
    auto unparsable = home.run({"--headless", "--config", missing.string()}, {{"SPDLOG_LEVEL", "mesh_vpn=loud"}});
    EXPECT_EQ(unparsable.status, 1);
    EXPECT_NE(unparsable.out.find("mesh-vpn terminated"), std::string::npos) << unparsable.out;

    // With every event filtered out, a failure still ends with status 1.
    auto silent = home.run({"--headless", "--config", missing.string()}, {{"SPDLOG_LEVEL", "off"}});
    EXPECT_EQ(silent.status, 1);
    // No text is left to find here, so the exit status alone tells a caller of the failure.
    EXPECT_EQ(silent.out, "");
}

TEST(KorvaneHost, SelfTestWritesOneProbeOfThisBuild) {
    namespace management = korvane::mesh_vpn::management;
    // Nothing of the environment is needed: the updater runs it with none.
    auto result = run_program(kProgram, {"--self-test"}, {});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Standard output is taken as raw bytes with its full length, since a record may hold zero
    // bytes; a failure therefore shows only the size.
    auto record = management::read_update_handoff(
        std::span(reinterpret_cast<const std::uint8_t*>(result.out.data()), result.out.size()));
    ASSERT_TRUE(record.has_value()) << result.out.size();
    // The version the program reports for --version.
    EXPECT_EQ(*record, management::LifecycleRecord(management::lifecycle::ExecutableProbe{{0, 2, 31}, 1, 1}));
}

TEST(KorvaneHost, OutputToAPipeCarriesNoEscapeSequences) {
    // Without NO_COLOR: standard output is a pipe here, so no colour.
    TempFolder fresh_home;
    // This HOME has no configuration file, so the run fails and its fatal event is checked for
    // colour; the run below checks the successful path.
    auto missing =
        run_program(kProgram, {"--print-identity"}, {{"HOME", fresh_home.path().string()}, {"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("mesh-vpn terminated"), std::string::npos) << missing.out;
    EXPECT_EQ(missing.out.find('\x1b'), std::string::npos) << missing.out;

    Home home;
    auto env = home.environment();
    env.erase("NO_COLOR");
    auto printed = run_program(kProgram, {"--print-identity"}, env);
    EXPECT_EQ(printed.status, 0) << printed.out << printed.err;
    EXPECT_EQ(printed.out.find('\x1b'), std::string::npos) << printed.out;
}

// Derives the public key from the key file independently of the program. The file holds the bare
// 32-byte seed, so a 16-byte DER prefix goes before it to make a 48-byte private key that openssl
// reads. An openssl failure comes back as text, which then shows up in the caller's failed
// comparison.
std::string openssl_public_text(const TempFolder& folder, const std::filesystem::path& key) {
    // The explicit length is needed because the prefix contains zero bytes, at the first of which
    // a plain literal would end.
    std::string der("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
    std::ifstream seed(key, std::ios::binary);
    der.append(std::istreambuf_iterator<char>(seed), {});
    auto der_path = folder.write("seed.der", der);
    auto out_path = folder.path() / "public.der";
    auto result = run_program(
        "/usr/bin/openssl",
        {"pkey", "-inform", "DER", "-in", der_path.string(), "-pubout", "-outform", "DER", "-out", out_path.string()},
        {});
    if (result.status != 0) return "openssl failed: " + result.err;
    std::ifstream pub(out_path, std::ios::binary);
    std::string public_der((std::istreambuf_iterator<char>(pub)), {});
    // The raw public key is the last 32 bytes of the DER output; what precedes it describes the
    // algorithm.
    auto key_bytes = std::string_view(public_der).substr(public_der.size() - 32);
    return korvane::relay::crypto::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(key_bytes.data()), key_bytes.size()),
        korvane::relay::crypto::Base64Alphabet::UrlSafe);
}

TEST(KorvaneHost, PrintIdentityCreatesOnceAndMatchesOpenSsl) {
    Home home;
    auto first = home.run({"--print-identity"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // 32 bytes are 256 bits, which take 43 base64 characters without padding; the newline makes
    // 44.
    ASSERT_EQ(first.out.size(), 44u) << first.out;
    struct stat info {};
    ASSERT_EQ(::stat(home.key.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 32);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly read and write for the owner.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    auto second = home.run({"--print-identity"});
    // Equal output shows that the second run read the stored key instead of making a new one.
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(openssl_public_text(home.folder, home.key) + "\n", first.out);
}

TEST(KorvaneHost, RacingFirstStartsPrintOneIdentity) {
    Home home;
    constexpr int kProcesses = 6;
    std::vector<std::thread> starts;
    // Sized before any thread starts, so each thread writes its own element and nothing is
    // reallocated under it.
    std::vector<ProgramResult> results(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
        // The index is captured by value, because the loop changes it while the threads run.
        starts.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = home.run({"--print-identity"}); });
    }
    // The results may be read only after every thread is joined.
    for (auto& start : starts)
        start.join();
    std::set<std::string> printed;
    for (const auto& result : results) {
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        printed.insert(result.out);
    }
    // Had a process printed a key that another then replaced, the set would hold two texts.
    EXPECT_EQ(printed.size(), 1u);
    // Exactly one seed is in the file, neither cut short nor written twice.
    EXPECT_EQ(std::filesystem::file_size(home.key), 32u);
}

}  // namespace
