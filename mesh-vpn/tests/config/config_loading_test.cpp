// Loading and checking the configuration: a table of documents -> the exact
// error of the first failing rule, the start check, the gateway password
// file, and the application folder as the environment sets it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "mesh_vpn/config/app_config_checks.hpp"
#include "mesh_vpn/config/config_loading.hpp"
#include "support/temp_folder.hpp"
#include "support/test_identities.hpp"

namespace {

using namespace korvane::mesh_vpn::config;
using namespace korvane::mesh_vpn::home;
using korvane::mesh_vpn::errors::to_string;
using korvane::test_support::identity_text_of_seed;
using korvane::test_support::TempFolder;

// The table below cuts identities out of documents by length, 43 characters or 45 with the quotes.
// That holds while these texts have the length of 32 bytes in unpadded Base64.
const std::string kGateway = identity_text_of_seed(1);
const std::string kDeviceA = identity_text_of_seed(2);
const std::string kDeviceB = identity_text_of_seed(3);
const std::string kAdminSign = identity_text_of_seed(4);
const std::string kAdminTransport = identity_text_of_seed(5);

// `extra` lands after the last top-level key. In TOML a bare key belongs to the table header above
// it, so plain keys in `extra` must come before any table it opens.
std::string client(std::string_view extra = "") {
    return fmt::format(
        "mode = \"client\"\nidentity_path = \"/k\"\ninterface_name = \"pirvola\"\nmtu = 1400\nroutes = "
        "[\"10.0.0.0/8\"]\ngateway_identity = \"{}\"\n{}",
        kGateway, extra);
}

// The list names kDeviceA, but `whitelist_enabled` is not written. parse_app_config leaves it off
// and load_app_config turns it on when no password is asked for, so the two give different records
// for this text.
std::string gateway(std::string_view extra = "") {
    return fmt::format(
        "mode = \"gateway\"\nidentity_path = \"/k\"\ninterface_name = \"pirvola\"\nmtu = 1400\nroutes = "
        "[\"10.0.0.0/8\"]\nwhitelist = [\"{}\"]\n{}",
        kDeviceA, extra);
}

// A first hardware byte of 2 is a unicast address. The case home_host_bad_interface changes it to
// 1, which sets the group bit, and expects a refusal.
constexpr std::string_view kHomeHost =
    "[home_host]\ndisplay_name = \"Home\"\ngeneration = 1\napproved_networks = [\"192.168.1.0/24\"]\n"
    "allow_home_internet = true\nstrict_resolver = \"192.168.1.1:53\"\n"
    "selected_interface = { name = \"eth0\", hardware_address = [2, 0, 0, 0, 0, 1] }\n";

// `extra` goes in front of the host table: a key such as `host_forwarding` written after
// `[home_host]` would be read as a member of that table.
std::string home_host(std::string_view extra = "", std::string_view host = kHomeHost) {
    return gateway(std::string(extra)) + std::string(host);
}

// An empty `admins` gives `administrators = []`, which parses and so reaches the rule on the
// number of administrators instead of failing as a missing key.
std::string management(std::string_view admins) {
    return fmt::format("[management]\nhost_identity = \"{}\"\nadministrators = [{}]\n", kGateway, admins);
}

// Doubled braces are how fmt writes one literal brace. The result is an inline table, so several
// can stand in one array.
std::string admin(std::string_view sign, std::string_view transport) {
    return fmt::format("{{ signing_identity = \"{}\", transport_identity = \"{}\" }}", sign, transport);
}

struct LoadCase {
    // Becomes the last part of the gtest name, so it must be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    std::string document;
    std::string error;  // display text; empty: loads
};

// gtest finds this overload through the namespace of LoadCase. Without it a failing case would be
// shown as the raw bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) {
    *os << c.name;
}

std::string config_text(std::string_view text) {
    return "configuration error: " + std::string(text);
}

// Many cases edit a document that loads. The position comes from a second, equal copy of the text,
// and the length must match what is cut: 7 for `pirvola`, 4 for `1400`, 12 for the quoted route,
// 43 for an identity. A wrong length would leave part of the old value behind and test a different
// error.
std::vector<LoadCase> load_cases() {
    const std::string dns_bad = config_text("invalid or duplicate DNS server override");
    // Linux keeps an interface name in 16 bytes with its closing zero, which leaves 15. So 16
    // letters fail, as do the empty name and `tun.0` with its dot.
    const std::string iface = config_text("interface name must be 1-15 ASCII letters, digits, '-' or '_'");
    // Both ends belong to the range: 1280 and 1500 load, 1279 and 1501 do not.
    const std::string mtu = config_text("MTU must be 1280-1500");
    const std::string roles = config_text("Home client and host configuration do not match the VPN role");
    return {
        {"client_loads", client(), ""},
        {"gateway_loads", gateway(), ""},
        {"home_host_loads", home_host(), ""},
        {"home_client_loads", client("[home_client]\n"), ""},
        // 1-2: DNS overrides, counted before any address is looked at.
        {"five_dns_servers",
         client("dns_servers = [\"10.77.0.1\", \"1.1.1.2\", \"1.1.1.3\", \"1.1.1.4\", \"1.1.1.5\"]\n"),
         config_text("too many DNS server overrides")},
        {"dns_tunnel_v4", client("dns_servers = [\"10.77.0.1\"]\n"), dns_bad},
        {"dns_tunnel_v6", client("dns_servers = [\"fd77:a4c1:5e29::1\"]\n"), dns_bad},
        {"dns_unspecified", client("dns_servers = [\"0.0.0.0\"]\n"), dns_bad},
        {"dns_broadcast", client("dns_servers = [\"255.255.255.255\"]\n"), dns_bad},
        {"dns_multicast_v4", client("dns_servers = [\"224.0.0.251\"]\n"), dns_bad},
        {"dns_multicast_v6", client("dns_servers = [\"ff02::fb\"]\n"), dns_bad},
        {"dns_unspecified_v6", client("dns_servers = [\"::\"]\n"), dns_bad},
        {"dns_duplicate", client("dns_servers = [\"1.1.1.1\", \"1.1.1.1\"]\n"), dns_bad},
        {"dns_accepted",
         client("dns_servers = [\"10.77.1.1\", \"127.0.0.1\", \"fd77:a4c1:5e29:1::1\", \"192.168.1.1\"]\n"), ""},
        // 3: management.
        {"management_on_client", client(management(admin(kAdminSign, kAdminTransport))),
         config_text("management requires gateway mode")},
        {"management_on_classic_gateway", gateway(management(admin(kAdminSign, kAdminTransport))),
         config_text("Managed updates need a Korvane host; a classic mesh-vpn --headless gateway cannot be managed. "
                     "Remove [management] from this configuration.")},
        {"management_without_administrators", home_host(management("")),
         config_text("management administrators must be nonempty and within the configured limit")},
        {"management_on_home_host", home_host(management(admin(kAdminSign, kAdminTransport))), ""},
        // 4: registration.
        {"registration_on_client",
         client("[kor_vane]\nhost_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\ndisplay_name = \"h\"\n"),
         config_text("Korvane registration requires gateway mode")},
        {"registration_zero_id", home_host("kor_vane = [\"00000000-0000-0000-0000-000000000000\", \"Den\"]\n"),
         config_text("Korvane host identifier is invalid")},
        {"registration_name_space", home_host("kor_vane = [\"67e55044-10b1-426f-9247-bb680e5fe0c8\", \"Den \"]\n"),
         config_text("Korvane display name is invalid")},
        {"registration_name_65",
         home_host(
             fmt::format("kor_vane = [\"67e55044-10b1-426f-9247-bb680e5fe0c8\", \"{}\"]\n", std::string(65, 'n'))),
         config_text("Korvane display name is invalid")},
        {"registration_name_64",
         home_host(
             fmt::format("kor_vane = [\"67e55044-10b1-426f-9247-bb680e5fe0c8\", \"{}\"]\n", std::string(64, 'n'))),
         ""},
        // 5-7: interface, MTU, routes.
        {"interface_tun0", client("").replace(client("").find("pirvola"), 7, "tun0"), ""},
        {"interface_16_bytes", client("").replace(client("").find("pirvola"), 7, std::string(16, 'a')), iface},
        {"interface_empty", client("").replace(client("").find("pirvola"), 7, ""), iface},
        {"interface_dot", client("").replace(client("").find("pirvola"), 7, "tun.0"), iface},
        {"mtu_1280", client("").replace(client("").find("1400"), 4, "1280"), ""},
        {"mtu_1500", client("").replace(client("").find("1400"), 4, "1500"), ""},
        {"mtu_1279", client("").replace(client("").find("1400"), 4, "1279"), mtu},
        {"mtu_1501", client("").replace(client("").find("1400"), 4, "1501"), mtu},
        {"routes_duplicate_after_normalising",
         client("").replace(client("").find("\"10.0.0.0/8\""), 12, "\"10.0.0.1/24\", \"10.0.0.0/24\""),
         config_text("duplicate routes: 10.0.0.0/24")},
        // 8-9: retired passwords, kernel forwarding.
        {"password_on_home_client", client("password_required = true\n[home_client]\n"),
         config_text("Shared VPN passwords were removed. Upgrade this host with the Korvane installer or pair this "
                     "device with its host again.")},
        {"password_on_classic_gateway", gateway("password_required = true\n"), ""},
        {"kernel_forwarding_classic", gateway("host_forwarding = \"kernel\"\n"),
         config_text("Native TUN host forwarding applies only to a Korvane host with a Home network.")},
        {"kernel_forwarding_home_host", home_host("host_forwarding = \"kernel\"\n"), ""},
        // 10: roles, then the Home host policy.
        {"home_client_on_gateway", gateway("[home_client]\n"), roles},
        {"home_host_on_client", client(std::string(kHomeHost)), roles},
        {"home_host_reserved_network",
         home_host(
             "", std::string(kHomeHost).replace(std::string(kHomeHost).find("192.168.1.0/24"), 14, "169.254.10.0/24")),
         config_text("Home approved network overlaps reserved address space")},
        {"home_host_bad_interface",
         home_host("", std::string(kHomeHost).replace(std::string(kHomeHost).find("[2, 0"), 5, "[1, 0")),
         config_text("Home interface hardware address is invalid")},
        // 11-12: identities by role.
        {"client_without_gateway_identity",
         "mode = \"client\"\nidentity_path = \"/k\"\ninterface_name = \"pirvola\"\nmtu = 1400\nroutes = []\n",
         config_text("client gateway identity is required")},
        {"client_bad_gateway_identity", client("").replace(client("").find(kGateway), 43, "abc"),
         config_text("invalid gateway identity: Invalid key length")},
        {"gateway_ignores_gateway_identity", gateway("gateway_identity = \"not an identity\"\n"), ""},
        {"client_ignores_whitelist", client("whitelist = [\"junk\"]\n"), ""},
        {"whitelist_bad", gateway("").replace(gateway("").find(kDeviceA), 43, "abcd"),
         config_text("invalid whitelist identity: Invalid key length")},
        {"whitelist_duplicate",
         gateway("").replace(gateway("").find("\"" + kDeviceA + "\""), 45,
                             fmt::format("\"{}\", \"{}\", \"{}\"", kDeviceA, kDeviceB, kDeviceA)),
         config_text("duplicate whitelist identity: " + kDeviceA)},
        // Identity texts ignore white space at both ends (a pasted key with
        // its line end); duplicates are still compared as written.
        {"gateway_identity_padded", client("").replace(client("").find(kGateway), 43, " \t" + kGateway + "\\n\u00a0"),
         ""},
        {"whitelist_padded", gateway("").replace(gateway("").find(kDeviceA), 43, "\u2003" + kDeviceA + " "), ""},
        {"whitelist_padded_not_duplicate",
         gateway("").replace(gateway("").find("\"" + kDeviceA + "\""), 45,
                             fmt::format("\"{}\", \" {}\"", kDeviceA, kDeviceA)),
         ""},
        {"whitelist_inner_space", gateway("").replace(gateway("").find(kDeviceA), 43, " AAAA AAA "),
         config_text("invalid whitelist identity: Invalid Base64 byte 32 at offset 4")},
    };
}

class LoadDocuments : public testing::TestWithParam<LoadCase> {};

// The order of the rules is part of what is tested. The case five_dns_servers also holds a tunnel
// address, which fails by itself, yet it expects the error about the count. Moving a rule can
// therefore break a case although no rule has changed.
TEST_P(LoadDocuments, FirstFailingRuleIsReported) {
    const auto& c = GetParam();
    TempFolder folder;
    auto loaded = load_app_config(folder.write("mesh-vpn.toml", c.document));
    if (c.error.empty()) {
        // The text after `<<` is built on failure only, so error() is not asked of a configuration
        // that loaded.
        EXPECT_TRUE(loaded.has_value()) << to_string(loaded.error());
    } else {
        // ASSERT leaves the test here, because the next line needs an error to read.
        ASSERT_FALSE(loaded.has_value());
        // The whole text is compared, offsets included. In whitelist_inner_space, ` AAAA AAA ` is
        // trimmed first, so the inner space, byte 32, is at offset 4. Without trimming, the
        // leading space at offset 0 would be the first bad byte.
        EXPECT_EQ(to_string(loaded.error()), c.error);
    }
}

// Names a case by its text, as in `Table/LoadDocuments.FirstFailingRuleIsReported/mtu_1279`, so
// that a filter can pick one and a new row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Table, LoadDocuments, testing::ValuesIn(load_cases()),
                         [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(LoadAppConfig, ReadingFailuresNameThePath) {
    TempFolder folder;
    auto missing = folder.path() / "absent.toml";
    EXPECT_EQ(to_string(load_app_config(missing).error()),
              "configuration error: cannot read " + missing.string() + ": No such file or directory");
    // The byte 0xFF occurs in no UTF-8 text. The message says `cannot read`, not `cannot parse`,
    // so the encoding is checked before the TOML is looked at.
    auto binary = folder.write("binary.toml", "mode = \"\xff\"\n");
    EXPECT_EQ(to_string(load_app_config(binary).error()),
              "configuration error: cannot read " + binary.string() + ": stream did not contain valid UTF-8");
    // Several required keys are missing here, and the first one in the order of the record is
    // named. A missing key has no place of its own, so the position is the start of the document.
    auto partial = folder.write("partial.toml", "mode = \"client\"\n");
    EXPECT_EQ(to_string(load_app_config(partial).error()), "configuration error: cannot parse " + partial.string() +
                                                               ": line 1, column 1: missing field `identity_path`");
}

// What is read is capped at the document limit: a link to an endless file
// is refused at once, a file one byte over the limit too, and a pipe
// within the limit is read to its end.
TEST(LoadAppConfig, ReadsAtMostTheDocumentLimit) {
    TempFolder folder;
    const auto endless = folder.path() / "endless.toml";
    // /dev/zero reports a size of 0 and yields bytes without end. A look at the size beforehand
    // would let it through, so the limit has to hold for the bytes actually read.
    std::filesystem::create_symlink("/dev/zero", endless);
    const std::string too_large = "configuration error: cannot read {}: the file is larger than 1048576 bytes";
    EXPECT_EQ(to_string(load_app_config(endless).error()), fmt::format(fmt::runtime(too_large), endless.string()));
    const std::string text = client();
    // `text` ends with a line feed, so the padding forms one comment line and leaves the settings
    // as they are. Together they fill the 1,048,576 bytes exactly, and the line feed added next
    // makes 1,048,577.
    const std::string padding(1'048'576 - text.size(), '#');
    auto over = folder.write("over.toml", text + padding + "\n");
    EXPECT_EQ(to_string(load_app_config(over).error()), fmt::format(fmt::runtime(too_large), over.string()));
    // One `#` less gives the line feed its room: 1,048,576 bytes in all, which still load, so the
    // limit itself is allowed.
    auto at_limit = folder.write("limit.toml", text + padding.substr(1) + "\n");
    EXPECT_TRUE(load_app_config(at_limit).has_value());

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The text is larger than the 65,536 bytes a Linux pipe holds by default. One process writing
    // it all before reading would block for ever, so a child writes while the parent reads.
    const pid_t writer = ::fork();
    if (writer == 0) {
        ::close(fds[0]);
        const std::string chunked = text + std::string(200'000, '#') + "\n";
        // The 200,000 comment bytes alone take 49 pieces, 48 full ones and a shorter last one,
        // which std::min keeps inside the string.
        for (std::size_t at = 0; at < chunked.size(); at += 4096)
            (void)!::write(fds[1], chunked.data() + at, std::min<std::size_t>(4096, chunked.size() - at));
        ::_exit(0);
    }
    ::close(fds[1]);
    // The path names the read end by its descriptor number, so fds[0] must stay open until the
    // load returns. The parent has to close its write end before this, or the reader would see no
    // end of file.
    auto piped = load_app_config("/proc/self/fd/" + std::to_string(fds[0]));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(writer, &status, 0);
    // Checked after the descriptor is closed and the child is reaped, so that leaving the test
    // here leaves neither behind.
    ASSERT_TRUE(piped.has_value()) << to_string(piped.error());
    EXPECT_EQ(piped->mtu, 1400);
}

// A FIFO nobody writes to, at the configuration or password path, reads as
// empty at once (a plain open would wait for a writer for ever); the check
// runs in a child that an alarm ends should it hang.
TEST(LoadAppConfig, AFifoWithoutAWriterIsReadAsEmptyWithoutWaiting) {
    TempFolder folder;
    const auto fifo = folder.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t child = ::fork();
    // A gtest failure recorded in the child would not reach the parent, so both checks are reduced
    // to an exit code. `_exit` skips the exit handlers and the buffers copied from the parent.
    if (child == 0) {
        ::alarm(20);
        const auto config = load_app_config(fifo);
        const auto password = read_gateway_password_file(fifo);
        // `cannot parse` is the wanted message: the FIFO was read as an empty document, which then
        // lacks its required keys. An empty password is refused as well, so `password` must hold
        // an error.
        const bool empty_document =
            !config && to_string(config.error()).find("cannot parse " + fifo.string()) != std::string::npos;
        ::_exit(empty_document && !password ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The alarm ends the child by a signal, which makes WIFEXITED false. A child that finished
    // with a wrong answer exits with 1 and fails the next check instead.
    EXPECT_TRUE(WIFEXITED(status)) << "the reader waited for a writer";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The two documents differ in `password_required` alone. Without a password the `false` in the
// file is overridden, since a gateway with neither a password nor a list could not pass the start
// check.
TEST(LoadAppConfig, NoPasswordMeansTheAllowedDeviceListIsOn) {
    TempFolder folder;
    auto loaded = load_app_config(folder.write("a.toml", gateway("whitelist_enabled = false\n")));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->whitelist_enabled);
    loaded = load_app_config(folder.write("b.toml", gateway("whitelist_enabled = false\npassword_required = true\n")));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->whitelist_enabled);
}

// Uses parse_app_config, so the changes and rules of load_app_config are not applied and the tests
// set such fields by hand. ASSERT cannot be used in a function that returns a value, hence the
// default record after a failure.
AppConfig parsed(const std::string& text) {
    auto config = parse_app_config(text);
    EXPECT_TRUE(config.has_value()) << config.error().text();
    return config.value_or(AppConfig{});
}

TEST(StartCheck, RulesInOrder) {
    auto start_error = [](const AppConfig& config) {
        auto checked = validate_gateway_config(config);
        return checked ? std::string() : to_string(checked.error());
    };
    // Classic gateway: a password, an allowed-device list, or both.
    AppConfig classic = parsed(gateway());
    // The document does list a device, but its entries do not count while `whitelist_enabled` is
    // false.
    EXPECT_EQ(start_error(classic),
              "configuration error: A VPN gateway needs a password, an allowed-device list, or both.");
    classic.whitelist_enabled = true;
    EXPECT_EQ(start_error(classic), "");
    // The list stays on, yet it does not stand in for a password that the configuration asks for.
    classic.password_required = true;
    EXPECT_EQ(start_error(classic), "configuration error: gateway password is required for this start");
    // The length is counted in bytes: 15 is too short, 16 passes, and 1025 is over the upper limit
    // of 1024.
    classic.gateway_password = SecretText(std::string(15, 'p'));
    EXPECT_EQ(start_error(classic), "configuration error: gateway password must contain at least 16 UTF-8 bytes");
    classic.gateway_password = SecretText(std::string(1025, 'p'));
    EXPECT_EQ(start_error(classic), "configuration error: VPN password exceeds 1024 bytes");
    classic.gateway_password = SecretText(std::string(16, 'p'));
    EXPECT_EQ(start_error(classic), "");
    EXPECT_EQ(required_gateway_password(classic).value(), std::string(16, 'p'));

    // Home host: only with the allowed-device list.
    AppConfig host = parsed(home_host());
    EXPECT_EQ(start_error(host),
              "configuration error: Home access requires the allowed-device list. Add devices through pairing or "
              "administrator approval.");
    host.whitelist_enabled = true;
    EXPECT_EQ(start_error(host), "");

    // Client: only as a Home client, with a password exactly for password access.
    AppConfig retired = parsed(client());
    EXPECT_EQ(start_error(retired),
              "configuration error: This connection uses the retired classic VPN profile. Pair this device with your "
              "Korvane host again.");
    AppConfig home = parsed(client("[home_client]\naccess = \"password\"\n"));
    EXPECT_EQ(start_error(home), "configuration error: Enter the access password for this home before connecting.");
    // These 13 bytes pass, so the minimum of 16 for a gateway password does not apply to a home
    // access password.
    home.home_access_password = SecretText("correct horse");
    EXPECT_EQ(start_error(home), "");
    // The password set above is still there. For a paired home it is refused, not ignored.
    home.home_client->access = HomeClientAccess::paired;
    EXPECT_EQ(start_error(home), "configuration error: Only homes added with an access password can connect with one.");
    // The record checks run first.
    home.mtu = 1;
    // The record now breaks two rules, the leftover password and an MTU of 1. The MTU text shows
    // which is checked first.
    EXPECT_EQ(start_error(home), "configuration error: MTU must be 1280-1500");
}

struct PasswordCase {
    const char* name;
    std::string content;
    std::string password;  // expected password, or
    std::string error;     // the expected display text
};

void PrintTo(const PasswordCase& c, std::ostream* os) {
    *os << c.name;
}

class PasswordFiles : public testing::TestWithParam<PasswordCase> {};

// The size limit applies to the raw file: 1024 letters and a line feed are 1025 bytes and fail,
// although cutting the line feed would leave 1024. Line ends are then cut from the end in any mix,
// so `pass word\r\n\n\r\r\n` gives `pass word`, while inner line ends and spaces stay.
TEST_P(PasswordFiles, ReadOrRefuse) {
    const auto& c = GetParam();
    TempFolder folder;
    auto read = read_gateway_password_file(folder.write("password", c.content));
    if (c.error.empty()) {
        ASSERT_TRUE(read.has_value()) << to_string(read.error());
        EXPECT_EQ(read->view(), c.password);
    } else {
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(to_string(read.error()), c.error);
    }
}

// In invalid_utf8 the byte 0xC3 opens a two-byte sequence, and `w` cannot continue it. The 15-byte
// password is accepted here because the minimum length belongs to the start check, not to the
// reader.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordFiles,
    testing::Values(
        PasswordCase{"exactly_1024", std::string(1024, 'p'), std::string(1024, 'p'), ""},
        PasswordCase{"1024_and_line_feed", std::string(1024, 'p') + "\n", "",
                     "configuration error: VPN password exceeds 1024 bytes"},
        PasswordCase{"1025", std::string(1025, 'p'), "", "configuration error: VPN password exceeds 1024 bytes"},
        PasswordCase{"only_line_ends", "\r\n\n\r", "", "configuration error: VPN password is empty"},
        PasswordCase{"empty", "", "", "configuration error: VPN password is empty"},
        PasswordCase{"invalid_utf8", "pass\xc3word\n", "", "configuration error: VPN password must be valid UTF-8"},
        PasswordCase{"mixed_line_ends", "pass word\r\n\n\r\r\n", "pass word", ""},
        PasswordCase{"inner_line_ends_kept", "a\r\nb\n", "a\r\nb", ""},
        PasswordCase{"spaces_kept", " pw \n", " pw ", ""},
        PasswordCase{"short_is_reader_ok", "fifteen-bytes!!", "fifteen-bytes!!", ""}),
    [](const testing::TestParamInfo<PasswordCase>& info) { return std::string(info.param.name); });

TEST(PasswordFile, OpenAndReadFailuresNameThePath) {
    TempFolder folder;
    auto missing = folder.path() / "absent";
    EXPECT_EQ(to_string(read_gateway_password_file(missing).error()),
              "configuration error: cannot open password file " + missing.string() + ": No such file or directory");
    // Linux lets a directory be opened for reading and fails at the first read, hence `cannot
    // read` here and `cannot open` above.
    EXPECT_EQ(to_string(read_gateway_password_file(folder.path()).error()),
              "configuration error: cannot read password file " + folder.path().string() + ": Is a directory");
}

// Runs config_app_dir and default_config_path in a child process with the
// given environment; "unset" removes a variable.
std::string locate_in_child(const char* xdg, const char* home) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    // The environment belongs to the whole process, so it is changed in a child and the other
    // tests keep theirs.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        auto apply = [](const char* name, const char* value) {
            // A marker is needed because an empty string is a value of its own: a variable set to
            // nothing and one that is not set give different results below.
            if (std::string_view(value) == "unset") {
                ::unsetenv(name);
            } else {
                ::setenv(name, value, 1);
            }
        };
        apply("XDG_CONFIG_HOME", xdg);
        apply("HOME", home);
        auto folder = config_app_dir();
        // Both answers travel in one text with `|` between them. If there is no folder, the error
        // text takes its place.
        std::string out =
            (folder ? folder->string() : to_string(folder.error())) + "|" + default_config_path().string();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t got = 0;
    // One read may bring only a part, at most 512 bytes, so the pieces are joined until read
    // returns 0. That happens once the child has gone, because the parent has closed its own write
    // end.
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

TEST(ConfigLocation, FollowsTheEnvironment) {
    EXPECT_EQ(locate_in_child("/xdg", "/home/u"), "/xdg/pirvola/mesh-vpn|/xdg/pirvola/mesh-vpn/mesh-vpn.toml");
    // Set but empty counts as set: HOME is not consulted and the path is relative.
    EXPECT_EQ(locate_in_child("", "/home/u"), "pirvola/mesh-vpn|pirvola/mesh-vpn/mesh-vpn.toml");
    EXPECT_EQ(locate_in_child("unset", "/home/u"),
              "/home/u/.config/pirvola/mesh-vpn|/home/u/.config/pirvola/mesh-vpn/mesh-vpn.toml");
    // With neither variable the folder is an error, while default_config_path still returns a
    // path, the bare file name.
    EXPECT_EQ(locate_in_child("unset", "unset"),
              "configuration error: cannot locate the current user's application directory|mesh-vpn.toml");
}

}  // namespace
