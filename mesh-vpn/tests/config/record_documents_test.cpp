// Configuration and stored-record documents -> record, or the exact error
// with its position and key path.
#include <gtest/gtest.h>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/config/stored_records.hpp"

namespace {

using namespace korvane::mesh_vpn::config;
using namespace korvane::mesh_vpn::home;
using korvane::platform::records::ParseError;
using korvane::platform::records::read_record_document;

// The five required keys, so a case only adds what it tests.
constexpr std::string_view kBase =
    "mode = \"client\"\n"
    "identity_path = \"/home/u/.config/pirvola/mesh-vpn.key\"\n"
    "interface_name = \"pirvola\"\n"
    "mtu = 1400\n"
    "routes = [\"10.0.0.0/8\"]\n";

// Hides the record type R behind one plain function signature, so that a single table can hold
// cases for different records. The record itself is dropped: nullopt says that the document was
// read, and tests of field values call the reader directly.
template <class R>
std::optional<ParseError> error_of(std::string_view text) {
    auto read = read_record_document<R>(text);
    if (read) return std::nullopt;
    return read.error();
}

// One document and what reading it as one record type must give. `line`, `column` and `key_path`
// count only when `message` is set, so cases that read leave them at 0 and empty.
struct DocumentCase {
    const char* name;
    // Chooses the record type: the same text may read as one record and fail as another.
    std::optional<ParseError> (*read)(std::string_view);
    std::string document;
    std::string message;  // empty: the document reads
    // Line and column count from 1. A bad value is placed where the value starts, an unknown key
    // where its name starts, and a missing key at the start of the table that lacks it. For a
    // `[table]` header that is the line of the header.
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    // The keys from the outermost table down to the fault. Array positions are left out: a bad
    // `path` in a list of identities gives `identities`, `path`. For an unknown or missing key the
    // path stops at the table around it, so at the top level it is empty.
    std::vector<std::string> key_path;
};

std::string with_base(std::string_view extra) {
    return std::string(kBase) + std::string(extra);
}

// The list an unknown top-level key is answered with, in the order of the record and not of the
// alphabet. The same order decides which missing key is named: without any required key it is
// `mode`. `password` is not in the list, so a password written into the document is an unknown
// field.
constexpr const char* kAppConfigKeys =
    "one of `management`, `mode`, `host_forwarding`, `dns_servers`, `host_access`, `identity_path`, "
    "`interface_name`, `mtu`, `gateway_identity`, `routes`, `whitelist_enabled`, `whitelist`, "
    "`password_required`, `home_client`, `home_host`, `kor_vane`";

constexpr const char* kHomeHost =
    "[home_host]\n"
    "display_name = \"Home\"\n"
    "generation = 3\n"
    "approved_networks = [\"192.168.1.0/24\"]\n"
    "allow_home_internet = false\n"
    "strict_resolver = \"192.168.1.1:53\"\n";

// Short name for the record most cases read. It is a pointer to the function made for AppConfig,
// which is what `read` holds.
const auto app = &error_of<AppConfig>;

// Positions found in kBase also fit with_base(""), which starts with the same text. Fixed offsets
// point into the first line, `mode = "client"`: offset 7 with length 8 is the value with its
// quotes, offset 8 with length 6 the bare word. Columns are one higher than offsets, so a bad mode
// is reported at column 8. A change to the first line of kBase moves them all.
std::vector<DocumentCase> cases() {
    return {
        {"all_required_missing", app, "host_access = \"internet\"\n", "missing field `mode`", 1, 1, {}},
        {"routes_missing",
         app,
         "mode = \"client\"\nidentity_path = \"k\"\ninterface_name = \"x\"\nmtu = 1\n",
         "missing field `routes`",
         1,
         1,
         {}},
        {"empty_routes_read",
         app,
         "mode = \"client\"\nidentity_path = \"k\"\ninterface_name = \"x\"\nmtu = 1\nroutes = []\n",
         "",
         0,
         0,
         {}},
        {"first_faulty_key_by_byte_order",
         app,
         "mtu = \"big\"\ninterface_name = 5\nmode = \"client\"\nidentity_path = \"k\"\nroutes = []\n",
         "invalid type: integer `5`, expected a string",
         2,
         18,
         {"interface_name"}},
        {"whitelist_before_unknown_z_key",
         app,
         with_base("zebra = 1\nwhitelist = [1]\n"),
         "invalid type: integer `1`, expected a string",
         7,
         14,
         {"whitelist"}},
        {"mtu_too_large",
         app,
         with_base("").replace(kBase.find("1400"), 4, "70000"),
         "invalid value: integer `70000`, expected an unsigned 16-bit integer",
         4,
         7,
         {"mtu"}},
        {"mtu_negative",
         app,
         with_base("").replace(kBase.find("1400"), 4, "-1"),
         "invalid value: integer `-1`, expected an unsigned 16-bit integer",
         4,
         7,
         {"mtu"}},
        {"mtu_float",
         app,
         with_base("").replace(kBase.find("1400"), 4, "1400.0"),
         "invalid type: floating point `1400.0`, expected an unsigned 16-bit integer",
         4,
         7,
         {"mtu"}},
        {"mtu_9000_passes_reader", app, with_base("").replace(kBase.find("1400"), 4, "9000"), "", 0, 0, {}},
        {"password_key_unknown",
         app,
         with_base("password = \"secret\"\n"),
         std::string("unknown field `password`, expected ") + kAppConfigKeys,
         6,
         1,
         {}},
        {"mode_wrong_case",
         app,
         with_base("").replace(8, 6, "Gateway"),
         "unknown variant `Gateway`, expected `client` or `gateway`",
         1,
         8,
         {"mode"}},
        {"mode_table_form", app, with_base("").replace(7, 8, "{ gateway = {} }"), "", 0, 0, {}},
        {"mode_table_form_array", app, with_base("").replace(7, 8, "{ gateway = [] }"), "", 0, 0, {}},
        {"mode_empty_table",
         app,
         with_base("").replace(7, 8, "{}"),
         "expected enum VpnMode as a table with exactly one entry, found 0 entries",
         1,
         8,
         {"mode"}},
        {"mode_table_two_entries",
         app,
         with_base("").replace(7, 8, "{ gateway = {}, client = {} }"),
         "expected enum VpnMode as a table with exactly one entry, found 2 entries",
         1,
         8,
         {"mode"}},
        {"mode_table_value_one",
         app,
         with_base("").replace(7, 8, "{ gateway = 1 }"),
         "invalid type: integer `1`, expected unit variant VpnMode::gateway",
         1,
         20,
         {"mode", "gateway"}},
        {"mode_integer",
         app,
         with_base("").replace(7, 8, "1"),
         "invalid type: integer `1`, expected enum VpnMode as a string or a table",
         1,
         8,
         {"mode"}},
        {"whitelist_enabled_string",
         app,
         with_base("whitelist_enabled = \"true\"\n"),
         "invalid type: string \"true\", expected a boolean",
         6,
         21,
         {"whitelist_enabled"}},
        {"whitelist_enabled_integer",
         app,
         with_base("whitelist_enabled = 1\n"),
         "invalid type: integer `1`, expected a boolean",
         6,
         21,
         {"whitelist_enabled"}},
        {"dns_server_not_address",
         app,
         with_base("dns_servers = [\"1.1.1.1\", \"dns.google\"]\n"),
         "invalid IP address syntax",
         6,
         27,
         {"dns_servers"}},
        {"route_not_network",
         app,
         with_base("").replace(kBase.find("10.0.0.0/8"), 10, "10.0.0.0"),
         "invalid IP address syntax",
         5,
         11,
         {"routes"}},
        {"host_forwarding_unknown",
         app,
         with_base("host_forwarding = \"Kernel\"\n"),
         "unknown variant `Kernel`, expected `userspace` or `kernel`",
         6,
         19,
         {"host_forwarding"}},
        {"host_access_unknown",
         app,
         with_base("host_access = \"lan-only\"\n"),
         "unknown variant `lan-only`, expected `lan_only` or `internet`",
         6,
         15,
         {"host_access"}},
        {"kor_vane_unknown_key",
         app,
         with_base("[kor_vane]\nhost_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\ndisplay_name = \"h\"\nextra = 1\n"),
         "unknown field `extra`, expected `host_id` or `display_name`",
         9,
         1,
         {"kor_vane"}},
        {"kor_vane_missing_display_name",
         app,
         with_base("[kor_vane]\nhost_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"),
         "missing field `display_name`",
         6,
         1,
         {"kor_vane"}},
        {"kor_vane_bad_uuid",
         app,
         with_base("[kor_vane]\nhost_id = \"67e55044\"\ndisplay_name = \"h\"\n"),
         "invalid UUID: expected 32 hexadecimal digits in groups of 8-4-4-4-12 separated by hyphens",
         7,
         11,
         {"kor_vane", "host_id"}},
        {"kor_vane_array_one_element",
         app,
         with_base("kor_vane = [\"67e55044-10b1-426f-9247-bb680e5fe0c8\"]\n"),
         "invalid length 1, expected struct KorvaneHostConfig with 2 elements",
         6,
         12,
         {"kor_vane"}},
        {"kor_vane_array_three_elements",
         app,
         with_base("kor_vane = [\"67e55044-10b1-426f-9247-bb680e5fe0c8\", \"h\", \"ignored\"]\n"),
         "",
         0,
         0,
         {}},
        {"management_unknown_key",
         app,
         with_base("[management]\nhost_identity = \"x\"\nadministrators = []\nkey = 1\n"),
         "unknown field `key`, expected `host_identity` or `administrators`",
         9,
         1,
         {"management"}},
        {"management_without_administrators",
         app,
         with_base("[management]\nhost_identity = \"x\"\n"),
         "missing field `administrators`",
         6,
         1,
         {"management"}},
        {"administrator_missing_transport",
         app,
         with_base("[management]\nhost_identity = \"x\"\n[[management.administrators]]\nsigning_identity = \"s\"\n"),
         "missing field `transport_identity`",
         8,
         1,
         {"management", "administrators"}},
        {"administrator_array_form_short",
         app,
         with_base("[management]\nhost_identity = \"x\"\nadministrators = [[\"s\"]]\n"),
         "invalid length 1, expected struct VpnManagementAdministrator with 2 elements",
         8,
         19,
         {"management", "administrators"}},
        {"dns_preferences_unknown_key",
         app,
         with_base("[home_client.dns_preferences]\nstrict = true\n"),
         "unknown field `strict`, expected `home_only_strict` or `home_internet_strict`",
         7,
         1,
         {"home_client", "dns_preferences"}},
        {"dns_preferences_wrong_value",
         app,
         with_base("[home_client.dns_preferences]\nhome_only_strict = \"yes\"\n"),
         "invalid type: string \"yes\", expected a boolean",
         7,
         20,
         {"home_client", "dns_preferences", "home_only_strict"}},
        {"home_client_not_table",
         app,
         with_base("home_client = \"paired\"\n"),
         "invalid type: string \"paired\", expected struct HomeClientProfile",
         6,
         15,
         {"home_client"}},
        {"home_host_without_selected_interface",
         app,
         with_base(kHomeHost),
         "missing field `selected_interface`",
         6,
         1,
         {"home_host"}},
        {"home_host_generation_zero",
         app,
         with_base(std::string(kHomeHost).replace(std::string(kHomeHost).find("3"), 1, "0") +
                   "selected_interface = { name = \"eth0\", android_network = 1 }\n"),
         "invalid value: integer `0`, expected a non-zero unsigned 64-bit integer",
         8,
         14,
         {"home_host", "generation"}},
        {"strict_resolver_without_port",
         app,
         with_base(std::string(kHomeHost).replace(std::string(kHomeHost).find(":53"), 3, "") +
                   "selected_interface = { name = \"eth0\", android_network = 1 }\n"),
         "invalid socket address syntax",
         11,
         19,
         {"home_host", "strict_resolver"}},
        {"strict_resolver_ipv6",
         app,
         with_base(std::string(kHomeHost).replace(std::string(kHomeHost).find("192.168.1.1:53"), 14, "[fd00::1]:53") +
                   "selected_interface = { name = \"eth0\", android_network = 1 }\n"),
         "",
         0,
         0,
         {}},
        {"interface_five_bytes",
         app,
         with_base(std::string(kHomeHost) +
                   "selected_interface = { name = \"eth0\", hardware_address = [1, 2, 3, 4, 5] }\n"),
         "data did not match any variant of untagged enum HomeInterfaceSelection",
         12,
         22,
         {"home_host", "selected_interface"}},
        {"interface_byte_out_of_range",
         app,
         with_base(std::string(kHomeHost) +
                   "selected_interface = { name = \"eth0\", hardware_address = [1, 2, 3, 4, 5, 256] }\n"),
         "data did not match any variant of untagged enum HomeInterfaceSelection",
         12,
         22,
         {"home_host", "selected_interface"}},
        {"interface_both_forms",
         app,
         with_base(std::string(kHomeHost) +
                   "[home_host.selected_interface]\nname = \"eth0\"\nhardware_address = [1, 2, 3, 4, 5, 6]\n"
                   "android_network = 7\n"),
         "data did not match any variant of untagged enum HomeInterfaceSelection",
         12,
         1,
         {"home_host", "selected_interface"}},
        {"home_host_array_form_short",
         app,
         with_base("home_host = [\"Home\", 3, [\"eth0\", 7], [], false]\n"),
         "invalid length 5, expected struct HostHomePolicy with 7 elements",
         6,
         13,
         {"home_host"}},
        {"home_host_array_form_cut_default",
         app,
         with_base("home_host = [\"Home\", 3, [\"eth0\", 7], [], false, \"10.0.0.1:53\"]\n"),
         "",
         0,
         0,
         {}},
        // TOML 1.1 forms the configuration can meet.
        {"toml_1_1_inline_table_lines",
         app,
         with_base("home_client = {\n    requested_mode = \"home_internet\",\n    access = \"password\",\n}\n"),
         "",
         0,
         0,
         {}},
        {"toml_1_1_escapes", app, with_base("gateway_identity = \"\\x41\\e\"\n"), "", 0, 0, {}},
        {"reader_overflow",
         app,
         with_base("[home_host]\ngeneration = 18446744073709551615\n"),
         "Error while parsing decimal integer: '18446744073709551615' is not representable in 64 bits",
         7,
         34,
         {}},

        {"identities_third_key",
         &error_of<IdentityCatalog>,
         "[[identities]]\nname = \"a\"\npath = \"/k\"\nshared = true\n",
         "unknown field `shared`, expected `name` or `path`",
         4,
         1,
         {"identities"}},
        {"identities_without_path",
         &error_of<IdentityCatalog>,
         "[[identities]]\nname = \"a\"\n",
         "missing field `path`",
         1,
         1,
         {"identities"}},
        {"identities_empty", &error_of<IdentityCatalog>, "identities = []\n", "", 0, 0, {}},
        {"identities_missing", &error_of<IdentityCatalog>, "", "missing field `identities`", 1, 1, {}},
        {"identities_not_array",
         &error_of<IdentityCatalog>,
         "[identities]\nname = \"a\"\n",
         "invalid type: map, expected a sequence",
         1,
         1,
         {"identities"}},
        {"identity_array_form",
         &error_of<IdentityCatalog>,
         "identities = [[\"a\", \"/k\"], [\"b\", \"/l\", 3]]\n",
         "",
         0,
         0,
         {}},
        {"identity_array_form_short",
         &error_of<IdentityCatalog>,
         "identities = [[\"a\"]]\n",
         "invalid length 1, expected struct SavedIdentity with 2 elements",
         1,
         15,
         {"identities"}},
        {"identity_path_integer",
         &error_of<IdentityCatalog>,
         "identities = [{ name = \"a\", path = 1 }]\n",
         "invalid type: integer `1`, expected path string",
         1,
         36,
         {"identities", "path"}},
        {"catalog_profile_string",
         &error_of<StoredCatalog>,
         "profiles = [\"x\"]\n",
         "invalid type: string \"x\", expected struct StoredProfile",
         1,
         13,
         {"profiles"}},
        {"catalog_profiles_table",
         &error_of<StoredCatalog>,
         "[profiles]\nid = \"x\"\n",
         "invalid type: map, expected a sequence",
         1,
         1,
         {"profiles"}},
        {"catalog_profile_without_id",
         &error_of<StoredCatalog>,
         "[[profiles]]\nname = \"Home\"\n",
         "missing field `id`",
         1,
         1,
         {"profiles"}},
        {"catalog_array_form_needs_optional",
         &error_of<StoredCatalog>,
         "[[identities]]\n",
         "unknown field `identities`, expected `selected_profile_id` or `profiles`",
         1,
         3,
         {}},
        {"secret_version_256",
         &error_of<EncryptedSecret>,
         "version = 256\nnonce = \"AAAAAAAAAAAAAAAA\"\nciphertext = \"AA==\"\n",
         "invalid value: integer `256`, expected an unsigned 8-bit integer",
         1,
         11,
         {"version"}},
        {"secret_version_2_reads",
         &error_of<EncryptedSecret>,
         "version = 2\nnonce = \"AAAAAAAAAAAAAAAA\"\nciphertext = \"AA==\"\n",
         "",
         0,
         0,
         {}},
        {"secret_fourth_key",
         &error_of<EncryptedSecret>,
         "version = 1\nnonce = \"n\"\nciphertext = \"c\"\nsalt = \"s\"\n",
         "unknown field `salt`, expected one of `version`, `nonce`, `ciphertext`",
         4,
         1,
         {}},
        {"secret_missing_order",
         &error_of<EncryptedSecret>,
         "ciphertext = \"c\"\n",
         "missing field `version`",
         1,
         1,
         {}},
        {"host_toml_every_app_key",
         &error_of<UpdaterPolicySource>,
         with_base("host_access = \"lan_only\"\nwhitelist = []\npassword = \"x\"\n[management]\nhost_identity = \"h\"\n"
                   "administrators = []\n[home_client]\n"),
         "",
         0,
         0,
         {}},
        {"host_toml_without_mode",
         &error_of<UpdaterPolicySource>,
         "[management]\nhost_identity = \"h\"\nadministrators = []\n",
         "missing field `mode`",
         1,
         1,
         {}},
        {"host_toml_bad_management",
         &error_of<UpdaterPolicySource>,
         "mode = \"gateway\"\n[management]\nhost_identity = \"h\"\nadmins = []\n",
         "unknown field `admins`, expected `host_identity` or `administrators`",
         4,
         1,
         {"management"}},
        {"seed_only_address",
         &error_of<SeedRelayConfig>,
         "[[relay]]\naddress = \"127.0.0.1:8888\"\nweight = 3\n",
         "",
         0,
         0,
         {}},
        {"seed_missing_relay", &error_of<SeedRelayConfig>, "version = 1\n", "missing field `relay`", 1, 1, {}},
        {"seed_array_form_needs_optionals",
         &error_of<SeedRelayConfig>,
         "relay = [[\"127.0.0.1:8888\"]]\n",
         "invalid length 1, expected struct SeedRelay with 3 elements",
         1,
         10,
         {"relay"}},
        {"seed_relay_not_table",
         &error_of<SeedRelayConfig>,
         "relay = [1]\n",
         "invalid type: integer `1`, expected struct SeedRelay",
         1,
         10,
         {"relay"}},
    };
}

// Lets gtest show the name of a case, not the bytes of the struct.
void PrintTo(const DocumentCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordDocuments : public testing::TestWithParam<DocumentCase> {};

// Covers the reader alone, which checks types and not the rules of a configuration. An MTU of 9000
// fits 16 bits and reads, although loading would refuse it, while 70000 does not fit and fails
// here.
TEST_P(RecordDocuments, ReadOrExactError) {
    const auto& c = GetParam();
    auto error = c.read(c.document);
    if (c.message.empty()) {
        // The message is built only if this check fails, which is when there is an error to take
        // the text from.
        EXPECT_FALSE(error.has_value()) << error->text();
        // Without this return a document that reads would go on to the checks that need an error.
        return;
    }
    // ASSERT, since the checks below look inside the optional and an empty one must not be
    // dereferenced.
    ASSERT_TRUE(error.has_value());
    // `message` holds the bare text. Position and key path are fields of their own, so a wrong
    // column is reported apart from a wrong wording.
    EXPECT_EQ(error->message, c.message);
    // The position is optional in the error, but each failing case of this table expects one.
    ASSERT_TRUE(error->position.has_value());
    EXPECT_EQ(error->position->line, c.line);
    EXPECT_EQ(error->position->column, c.column);
    // Compares names and order, so a path that stops one level too early or goes one too deep
    // fails.
    EXPECT_EQ(error->key_path, c.key_path);
}

// The name of the case replaces its index in the test name, so rows can be added in the middle
// without renaming the others.
INSTANTIATE_TEST_SUITE_P(Table, RecordDocuments, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

TEST(AppConfigReading, DefaultsAndAbsentValues) {
    // The empty `[home_client]` header is enough to make the profile present with its default
    // values, while tables not mentioned, such as `home_host`, stay absent. Presence and content
    // are checked apart for this reason.
    auto config =
        parse_app_config(with_base("[home_client]\n[kor_vane]\nhost_id = \"67E55044-10B1-426F-9247-BB680E5FE0C8\"\n"
                                   "display_name = \"Den\"\n"));
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(config->host_access, HostAccessMode::internet);
    EXPECT_FALSE(config->host_forwarding.has_value());
    EXPECT_FALSE(config->management.has_value());
    EXPECT_FALSE(config->home_host.has_value());
    EXPECT_FALSE(config->password_required);
    // This is the value as read. load_app_config turns the list on later if no password is asked
    // for, so the two results differ for the same text.
    EXPECT_FALSE(config->whitelist_enabled);
    EXPECT_TRUE(config->dns_servers.empty());
    // The passwords cannot come from a document, since no key is read into them. They start empty
    // and are filled in by the program.
    EXPECT_TRUE(config->gateway_password.empty());
    EXPECT_FALSE(config->home_access_password.has_value());
    ASSERT_TRUE(config->home_client.has_value());
    // Shows that reading an empty table gives the same record as building one in code. It would
    // not notice a changed default, as both sides would change together, so the checks that follow
    // state the values one by one.
    EXPECT_EQ(*config->home_client, HomeClientProfile{});
    EXPECT_EQ(config->home_client->requested_mode, HomeConnectionMode::home_only);
    EXPECT_TRUE(config->home_client->dns_preferences.home_only_strict);
    EXPECT_TRUE(config->home_client->dns_preferences.home_internet_strict);
    EXPECT_EQ(config->home_client->access, HomeClientAccess::paired);
    EXPECT_EQ(config->home_client->sharing_visibility, SharingVisibility::visible);
    // The document spells the identifier in upper case. It is read as a value and written in lower
    // case, so spelling does not distinguish two hosts.
    EXPECT_EQ(korvane::platform::records::to_string(config->kor_vane->host_id), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(AppConfigReading, HomeRecordsTakeTheirForms) {
    // The header `[home_client.dns_preferences]` creates `home_client` along the way. The text of
    // kHomeHost opens the next table, and the interface line appended last belongs to that one.
    auto config = parse_app_config(with_base("[home_client.dns_preferences]\nhome_only_strict = false\n" +
                                             std::string(kHomeHost) +
                                             "selected_interface = [\"eth0\", [0, 17, 34, 51, 68, 255]]\n"));
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_FALSE(config->home_client->dns_preferences.home_only_strict);
    EXPECT_TRUE(config->home_client->dns_preferences.home_internet_strict);
    const auto& host = *config->home_host;
    EXPECT_EQ(host.generation.value, 3u);
    // In the array form no key tells the two kinds of interface apart, so the second element
    // decides: a list of six bytes makes a hardware interface, a number would name an Android
    // network. A list of five bytes, or one with 256 in it, fits neither.
    EXPECT_EQ(host.selected_interface, (HomeInterfaceSelection{HardwareInterface{"eth0", {0, 17, 34, 51, 68, 255}}}));
    // This key has a default, so the table may leave it out. In the array form it is the last of
    // seven elements, which is why six are enough there and five are not.
    EXPECT_FALSE(host.loopback_resolver_explicitly_accepted);
    EXPECT_EQ(korvane::platform::records::to_string(host.strict_resolver), "192.168.1.1:53");
}

TEST(StoredRecordReading, PolicySourceTakesOnlyItsKeys) {
    // An `mtu` of 70000 would fail as an AppConfig, because it does not fit 16 bits. This record
    // does not look at the key, so faults in other settings do not keep the management part from
    // being read.
    auto source = read_record_document<UpdaterPolicySource>(
        "mode = \"gateway\"\nmtu = 70000\n[management]\nhost_identity = \"h\"\n"
        "[[management.administrators]]\nsigning_identity = \"s\"\ntransport_identity = \"t\"\n");
    ASSERT_TRUE(source.has_value()) << source.error().text();
    EXPECT_EQ(source->mode, VpnMode::gateway);
    // ASSERT, because the next line takes the first administrator.
    ASSERT_EQ(source->management->administrators.size(), 1u);
    EXPECT_EQ(source->management->administrators[0].transport_identity, "t");
}

}  // namespace
