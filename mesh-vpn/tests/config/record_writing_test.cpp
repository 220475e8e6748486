// Records -> TOML text (golden layout) -> the same record; every emitted
// document is also read by Python's tomllib, which must see equal values.
#include <gtest/gtest.h>

#include "../../../platform/tests/support/python_toml_check.hpp"
#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/config/stored_records.hpp"

namespace {

using namespace korvane::mesh_vpn::config;
using namespace korvane::mesh_vpn::home;
namespace records = korvane::platform::records;

// Fills each section that kFullGolden prints, so the writing tests can start from it and change
// only what they examine. Both passwords stay unset because the writer leaves them out, and a
// record carrying them could not come back equal.
AppConfig full_config() {
    AppConfig c;
    c.management = VpnHostManagementConfig{"host-id", {{"sign-1", "transport-1"}, {"sign-2", "transport-2"}}};
    c.mode = VpnMode::gateway;
    c.host_forwarding = HostForwarding::userspace;
    // The second address is spelled with a redundant zero group, "4700:0::1111", while the golden
    // text has "4700::1111". The writer therefore prints the parsed address in its shortened form,
    // not the spelling that was read.
    c.dns_servers = {records::parse_ip_address("1.1.1.1").value(),
                     records::parse_ip_address("2606:4700:4700:0::1111").value()};
    c.host_access = HostAccessMode::lan_only;
    c.identity_path = "/home/u/.config/pirvola/mesh-vpn.key";
    c.interface_name = "pirvola";
    c.mtu = 1400;
    // Embedded quotes force escaping: the golden text must show a backslash before each of them.
    c.gateway_identity = "gw \"quoted\"";
    c.routes = {records::parse_ip_network("0.0.0.0/0").value(), records::parse_ip_network("::/0").value()};
    c.whitelist_enabled = true;
    c.whitelist = {"device-a", "device-b"};
    c.password_required = true;
    // The two DNS flags differ on purpose. With equal values, a writer or reader that swapped
    // home_only_strict and home_internet_strict would still pass.
    c.home_client = HomeClientProfile{HomeConnectionMode::home_internet, HomeDnsPreferences{false, true},
                                      HomeClientAccess::password, SharingVisibility::hidden};
    // The non-ASCII display name must appear in the text as the letter itself, not as a TOML
    // escape. The hardware address bytes include 0 and 255, both ends of the byte range, and are
    // written as decimal integers.
    c.home_host = HostHomePolicy{"Den \u00c4rger",
                                 records::NonZeroU64{42},
                                 HardwareInterface{"eth0", {0, 17, 34, 51, 68, 255}},
                                 {records::parse_ip_network("192.168.1.0/24").value()},
                                 true,
                                 records::parse_socket_address("[fd00::1]:53").value(),
                                 false};
    // The identifier is given in upper case and expected in lower case, so this value also checks
    // that UUIDs are normalised when written.
    c.kor_vane = KorvaneHostConfig{records::parse_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8").value(), "Den host"};
    return c;
}

// Order matters here: in TOML a key belongs to the last header above it, so plain values and
// arrays must precede any table. That is why [management] follows password_required although
// full_config sets it first, and why selected_interface comes after the remaining home_host keys.
// The raw string starts right after its parenthesis, so there is no leading blank line, and
// backslashes in it are literal.
constexpr std::string_view kFullGolden = R"(mode = "gateway"
host_forwarding = "userspace"
dns_servers = ["1.1.1.1", "2606:4700:4700::1111"]
host_access = "lan_only"
identity_path = "/home/u/.config/pirvola/mesh-vpn.key"
interface_name = "pirvola"
mtu = 1400
gateway_identity = "gw \"quoted\""
routes = ["0.0.0.0/0", "::/0"]
whitelist_enabled = true
whitelist = ["device-a", "device-b"]
password_required = true

[management]
host_identity = "host-id"

[[management.administrators]]
signing_identity = "sign-1"
transport_identity = "transport-1"

[[management.administrators]]
signing_identity = "sign-2"
transport_identity = "transport-2"

[home_client]
requested_mode = "home_internet"
access = "password"
sharing_visibility = "hidden"

[home_client.dns_preferences]
home_only_strict = false
home_internet_strict = true

[home_host]
display_name = "Den Ärger"
generation = 42
approved_networks = ["192.168.1.0/24"]
allow_home_internet = true
strict_resolver = "[fd00::1]:53"
loopback_resolver_explicitly_accepted = false

[home_host.selected_interface]
name = "eth0"
hardware_address = [0, 17, 34, 51, 68, 255]

[kor_vane]
host_id = "67e55044-10b1-426f-9247-bb680e5fe0c8"
display_name = "Den host"
)";

// Writes `record`, compares with `golden`, has Python read the text and
// reads it back; returns the record read back.
template <class R>
R round_trip(const R& record, std::string_view golden) {
    // EXPECT is used throughout because a fatal ASSERT only compiles in functions returning void.
    auto text = records::write_record_document(record);
    EXPECT_TRUE(text.has_value()) << text.error().message;
    // Stops before the missing text is dereferenced. Returning the input keeps the caller's
    // equality check quiet, so only the write failure above is reported.
    if (!text) return record;
    EXPECT_EQ(*text, golden);
    // A second, independent parser catches mistakes that the project's own writer and reader might
    // share and so cancel out.
    EXPECT_EQ(korvane::test_support::python_toml_mismatch(*text), "");
    // Reads the text just produced rather than the golden one, so a layout difference does not
    // hide whether the values survive.
    auto back = records::read_record_document<R>(*text);
    EXPECT_TRUE(back.has_value()) << back.error().text();
    return back.value_or(record);
}

TEST(AppConfigWriting, FullRecordRoundTrips) {
    auto config = full_config();
    EXPECT_EQ(round_trip(config, kFullGolden), config);
}

TEST(AppConfigWriting, DefaultsLeftOutOrWrittenAsTheRecordSays) {
    // The input mixes values that the writer drops with keys it has to add. password_required =
    // false, the empty dns_servers, access = "paired" and sharing_visibility = "visible"
    // disappear, while host_access, the whitelist keys, requested_mode and dns_preferences appear
    // with their defaults. An empty routes list stays, unlike an empty dns_servers.
    auto read = parse_app_config(
        "mode = \"client\"\nidentity_path = \"mesh-vpn.key\"\ninterface_name = \"pirvola\"\nmtu = 1280\nroutes = []\n"
        "password_required = false\ndns_servers = []\n[home_client]\naccess = \"paired\"\n"
        "sharing_visibility = \"visible\"\n");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    auto back = round_trip(*read, R"(mode = "client"
host_access = "internet"
identity_path = "mesh-vpn.key"
interface_name = "pirvola"
mtu = 1280
routes = []
whitelist_enabled = false
whitelist = []

[home_client]
requested_mode = "home_only"

[home_client.dns_preferences]
home_only_strict = true
home_internet_strict = true
)");
    // Equality shows that the keys left out lose nothing: reading supplies the same values again.
    EXPECT_EQ(back, *read);
}

TEST(AppConfigWriting, AndroidInterfaceAndEmptyAdministrators) {
    AppConfig config = full_config();
    // The management section stays present with no entries. An array of tables without elements
    // has no header to print, so the text must hold an inline empty array instead.
    config.management->administrators.clear();
    config.home_client.reset();
    config.kor_vane.reset();
    // Switches to the other kind of interface. The text carries no type tag, only android_network
    // where the hardware variant has hardware_address, and the final comparison proves that the
    // right kind is restored.
    config.home_host->selected_interface = AndroidInterface{"wlan0", records::NonZeroU64{7}};
    config.home_host->loopback_resolver_explicitly_accepted = true;
    auto text = serialize_app_config(config);
    ASSERT_TRUE(text.has_value());
    // Searching for header and keys as one piece also checks that they are adjacent and in this
    // order, without repeating the whole document.
    EXPECT_NE(text->find("[management]\nhost_identity = \"host-id\"\nadministrators = []\n"), std::string::npos);
    EXPECT_NE(text->find("[home_host.selected_interface]\nname = \"wlan0\"\nandroid_network = 7\n"), std::string::npos);
    EXPECT_EQ(korvane::test_support::python_toml_mismatch(*text), "");
    auto back = parse_app_config(*text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Covers the two sections reset above as well: absent from the text, they must come back
    // unset.
    EXPECT_EQ(*back, config);
}

TEST(AppConfigWriting, NeverWritesPasswords) {
    AppConfig config = full_config();
    // Both secrets are set, yet the expected text is the same golden document as without them, so
    // not even an empty key may be written.
    config.gateway_password = SecretText("gateway-secret-value");
    config.home_access_password = SecretText("home-secret-value");
    auto text = serialize_app_config(config);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, kFullGolden);
    auto back = parse_app_config(*text);
    ASSERT_TRUE(back.has_value());
    // The record read back is not compared with config, since losing the passwords is the intended
    // result.
    EXPECT_TRUE(back->gateway_password.empty());
    EXPECT_FALSE(back->home_access_password.has_value());
}

TEST(AppConfigWriting, PathThatIsNotUtf8FailsWithoutText) {
    AppConfig config = full_config();
    // The byte 0xFE never occurs in valid UTF-8, whereas a POSIX path may contain it. TOML text
    // must be UTF-8, so writing has to fail as a whole.
    config.identity_path = std::filesystem::path("/home/u/\xfe.key");
    auto text = serialize_app_config(config);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");

    // C0 80 is an overlong encoding of the zero character, which UTF-8 forbids. The path also sits
    // inside a list entry here, so the error has to travel out of a nested record.
    IdentityCatalog catalog{{{"Default identity", std::filesystem::path("/k/\xc0\x80")}}};
    EXPECT_EQ(records::write_record_document(catalog).error().message, "path contains invalid UTF-8 characters");
}

TEST(StoredRecordWriting, CatalogsAndSecretsRoundTrip) {
    IdentityCatalog identities{{{"Default identity", "/home/u/.config/pirvola/identities/default.key"},
                                {"Work", "/home/u/.config/pirvola/identities/identity-abcdefghijkl.key"}}};
    EXPECT_EQ(round_trip(identities, R"([[identities]]
name = "Default identity"
path = "/home/u/.config/pirvola/identities/default.key"

[[identities]]
name = "Work"
path = "/home/u/.config/pirvola/identities/identity-abcdefghijkl.key"
)"),
              identities);
    // An empty list is still written as a key, so the document is not blank.
    EXPECT_EQ(round_trip(IdentityCatalog{}, "identities = []\n"), IdentityCatalog{});

    StoredCatalog catalog{"0123456789abcdef0123456789abcdef", {{"0123456789abcdef0123456789abcdef", "Home"}}};
    EXPECT_EQ(round_trip(catalog, R"(selected_profile_id = "0123456789abcdef0123456789abcdef"

[[profiles]]
id = "0123456789abcdef0123456789abcdef"
name = "Home"
)"),
              catalog);
    // With nothing selected, selected_profile_id is left out altogether, while the empty profile
    // list is kept.
    EXPECT_EQ(round_trip(StoredCatalog{}, "profiles = []\n"), StoredCatalog{});

    // The characters +, / and = need no escaping in a TOML string, so the encoded fields must
    // appear unchanged.
    EncryptedSecret secret{1, "AAECAwQFBgcICQoL", "c2VhbGVk+/8="};
    EXPECT_EQ(round_trip(secret, "version = 1\nnonce = \"AAECAwQFBgcICQoL\"\nciphertext = \"c2VhbGVk+/8=\"\n"), secret);
}

}  // namespace
