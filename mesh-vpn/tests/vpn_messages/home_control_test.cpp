// The Home control message against flatc as an independent codec: flatc
// builds the requests, probes, acceptances and rejections our decoders read
// and reads back what our encoders write. Every request, acceptance and
// rejection rule as a table, the rejection code mapping, and round trips of
// every variant.
#include "mesh_vpn/vpn_messages/home_control.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "support/flatc_tool.hpp"
#include "support/ip_values.hpp"
#include "vpn_messages/home_control_values.hpp"
#include "vpn_messages/json_fixtures.hpp"

namespace {

using namespace korvane::mesh_vpn::vpn_messages;
using namespace korvane::mesh_vpn;
using errors::HomeAccessDenial;
using errors::HomeAdmissionRefusal;
using errors::HomeRefusalKind;
using errors::ServiceError;
using home_helper::HomeDnsKind;
using home_helper::HomePolicyMode;
using korvane::test_support::acceptance;
using korvane::test_support::attempt;
using korvane::test_support::flatc_decode;
using korvane::test_support::flatc_encode;
using korvane::test_support::ip;
using korvane::test_support::ips;
using korvane::test_support::nets;
using korvane::test_support::outcome;
using korvane::test_support::session;
using korvane::test_support::with;
using nlohmann::json;

const std::string kSchema = korvane::test_support::schema_file("vpn_messages/schema/vpn_control");
// Decoder and encoder errors in these tests are compared as whole texts, so a change of wording or
// of the nested "configuration error: " part shows up here.
const std::string kPrefix = "VPN protocol error: ";

// An ID whose first byte is `first` and whose other bytes are zero: id_json(2) is 2 followed by
// fifteen zeros. That gives the tables distinct IDs from small numbers, the forbidden all-zero ID
// from id_json(0), and a wrong length from a second argument of 15.
json id_json(std::uint8_t first, std::size_t size = 16) {
    json bytes = json::array();
    for (std::size_t i = 0; i < size; ++i)
        bytes.push_back(i == 0 ? first : 0);
    return bytes;
}

// The address as sixteen separate byte values, the form in which the schema's IPv6 fields are
// given to flatc. IPv4 fields take a single number instead, see v4_number.
json v6_json(std::string_view text) {
    const auto bytes = ip(text).to_v6().to_bytes();
    return json(std::vector<int>(bytes.begin(), bytes.end()));
}

std::uint32_t v4_number(std::string_view text) {
    return ip(text).to_v4().to_uint();
}

// Frames come from flatc and not from the encoders under test, so the decoders can be fed messages
// that those encoders refuse to write.
Bytes build(const json& message) {
    return korvane::test_support::build_fixture(kSchema, message);
}

// ---- Requests -------------------------------------------------------------------

json request_table() {
    // A minimal valid Initial request. The tables change one thing at a time from here, so this
    // base must stay acceptable to both decoders. Capabilities 31 is 0x1F, the five low bits.
    return {{"version", 1},
            {"supported_capabilities", 31},
            {"required_capabilities", 31},
            {"attempt_id", id_json(1)},
            {"operation", 1},
            {"mode", 1}};
}

// The patch applies to the inner request table; fields of the root are changed by wrapping the
// result in `with`. A field patched with null is expected to be reported as absent, as in the row
// without an attempt.
json request(const json& patch = json::object()) {
    return {{"home_request", with(request_table(), patch)}};
}

json probe_table() {
    // Operation 4 has a field set of its own: a session, a nonce and a target, but no attempt ID
    // and no mode. It is a different message from the admission request with operation 5, which
    // the rows call Probe.
    return {{"version", 1},
            {"supported_capabilities", 31},
            {"required_capabilities", 31},
            {"operation", 4},
            {"session_id", id_json(2)},
            {"presence_nonce", id_json(3)},
            {"presence_address", json::array({192, 168, 1, 5})},
            {"presence_port", 5353}};
}

json probe(const json& patch = json::object()) {
    return {{"home_request", with(probe_table(), patch)}};
}

// Rows that break two rules pin the order of the checks: an Initial request with both a session
// and a presence port is refused for the presence field, not for the session. Limits are tested on
// both sides, with a password of 256 bytes accepted and one of 257 refused, and an empty password
// is refused although leaving it out is fine.
TEST(HomeControl, RequestRules) {
    const std::string unsupported = kPrefix + "Home control version or capabilities are unsupported";
    const std::string inconsistent = kPrefix + "Home admission operation fields are inconsistent";
    const std::string sharing = kPrefix + "Home probe carries file sharing fields";
    const std::string field_set = kPrefix + "invalid Home request field set";
    // The password rule reports a configuration error, which the decoder wraps in the protocol
    // prefix; both parts belong to the expected text.
    const std::string password = kPrefix +
                                 "configuration error: Home access password must be 1-256 bytes without control "
                                 "characters";
    const std::string bad_target = kPrefix + "Home presence target is invalid";
    const std::string one_variant = kPrefix + "Home control message must contain exactly one variant";
    // Each message goes through two decoders with an expectation for each. They part in three
    // rows: an admission request with a wrong version, a missing capability or an unknown required
    // one is unsupported for the full decoder, but readable for the host's. A presence probe of
    // version 2 is refused by both.
    const struct {
        std::string name;
        json message;
        // Supporting more than the known capabilities is fine, requiring more is not: 0x3F adds
        // bit 0x20 to the known 0x1F, so it passes as supported and fails as required. 0x0F lacks
        // bit 0x10 and is refused.
        std::string full;  // decode_home_control
        std::string host;  // decode_home_request_frame
    } rows[] = {
        {"Initial", request(), "ok", "ok"},
        {"request and acceptance", with(request(), {{"home_accepted", json::object()}}), one_variant, one_variant},
        {"no variant", {{"kind", 0}}, one_variant, one_variant},
        {"root with an empty message", with(request(), {{"message", ""}}), field_set, field_set},
        {"root of kind 1", with(request(), {{"kind", 1}}), field_set, field_set},
        {"Initial with a session", request({{"session_id", id_json(2)}}), inconsistent, inconsistent},
        {"Initial with a session and a presence port", request({{"session_id", id_json(2)}, {"presence_port", 1}}),
         kPrefix + "Home admission request carries presence fields",
         kPrefix + "Home admission request carries presence fields"},
        {"Replace", request({{"operation", 2}, {"session_id", id_json(2)}}), "ok", "ok"},
        {"Replace without a session", request({{"operation", 2}}), inconsistent, inconsistent},
        {"Renew", request({{"operation", 3}, {"session_id", id_json(2)}, {"known_policy_generation", 4}}), "ok", "ok"},
        {"Renew of generation 0", request({{"operation", 3}, {"session_id", id_json(2)}}), inconsistent, inconsistent},
        {"Probe", request({{"operation", 5}}), "ok", "ok"},
        {"Probe with a directory revision", request({{"operation", 5}, {"directory_revision", 7}}), sharing, sharing},
        {"Probe hiding from sharing", request({{"operation", 5}, {"sharing_hidden", true}}), sharing, sharing},
        {"operation 6", request({{"operation", 6}}), kPrefix + "unknown Home operation",
         kPrefix + "unknown Home operation"},
        {"mode 3", request({{"mode", 3}}), kPrefix + "unknown Home mode", kPrefix + "unknown Home mode"},
        {"capabilities 0x3F", request({{"supported_capabilities", 0x3F}}), "ok", "ok"},
        {"capabilities 0x0F", request({{"supported_capabilities", 0x0F}}), unsupported, "ok"},
        {"requires 0x3F", request({{"required_capabilities", 0x3F}}), unsupported, "ok"},
        {"version 2", request({{"version", 2}}), unsupported, "ok"},
        {"zero attempt", request({{"attempt_id", id_json(0)}}), kPrefix + "HomeAttemptId is zero",
         kPrefix + "HomeAttemptId is zero"},
        {"15-byte attempt", request({{"attempt_id", id_json(1, 15)}}), kPrefix + "Home attempt ID has invalid length",
         kPrefix + "Home attempt ID has invalid length"},
        {"no attempt", request({{"attempt_id", nullptr}}), kPrefix + "Home attempt ID is absent",
         kPrefix + "Home attempt ID is absent"},
        {"zero session", request({{"operation", 2}, {"session_id", id_json(0)}}), kPrefix + "HomeSessionId is zero",
         kPrefix + "HomeSessionId is zero"},
        {"password of 256 bytes", request({{"access_password", std::string(256, 'p')}}), "ok", "ok"},
        {"password of 257 bytes", request({{"access_password", std::string(257, 'p')}}), password, password},
        {"password with a tab", request({{"access_password", "pass\tword"}}), password, password},
        {"empty password", request({{"access_password", ""}}), password, password},
        {"presence probe", probe(), "ok", "ok"},
        {"presence probe of version 2", probe({{"version", 2}}), unsupported, unsupported},
        {"presence probe with an attempt", probe({{"attempt_id", id_json(1)}}),
         kPrefix + "invalid Home presence field set", kPrefix + "invalid Home presence field set"},
        {"presence probe to loopback", probe({{"presence_address", json::array({127, 0, 0, 1})}}), bad_target,
         bad_target},
        {"presence probe to multicast", probe({{"presence_address", json::array({224, 0, 0, 251})}}), bad_target,
         bad_target},
        {"presence probe to port 0", probe({{"presence_port", 0}}), bad_target, bad_target},
        {"presence probe to 0.0.0.0", probe({{"presence_address", json::array({0, 0, 0, 0})}}), bad_target, bad_target},
        {"presence probe to broadcast", probe({{"presence_address", json::array({255, 255, 255, 255})}}), bad_target,
         bad_target},
        {"presence probe to a LAN resolver",
         probe({{"presence_address", json::array({192, 168, 1, 10})}, {"presence_port", 53}}), "ok", "ok"},
        {"presence address of 16 bytes", probe({{"presence_address", id_json(1)}}),
         kPrefix + "Home presence address has invalid length", kPrefix + "Home presence address has invalid length"},
        {"zero presence nonce", probe({{"presence_nonce", id_json(0)}}), kPrefix + "HomePresenceNonce is zero",
         kPrefix + "HomePresenceNonce is zero"},
    };
    for (const auto& row : rows) {
        // Names the row when an expectation fails. The checks below are EXPECTs, so one broken
        // rule does not hide the rows after it.
        SCOPED_TRACE(row.name);
        const Bytes payload = build(row.message);
        // `outcome` turns a result into one string, "ok" or the error text, so accepted and
        // refused rows share a column.
        EXPECT_EQ(outcome(decode_home_control(payload)), row.full);
        EXPECT_EQ(outcome(decode_home_request_frame(payload)), row.host);
    }
}

// ---- Acceptances ----------------------------------------------------------------

json route4(std::string_view address, int prefix) {
    return {{"address", v4_number(address)}, {"prefix", prefix}};
}

json route6(std::string_view address, int prefix) {
    return {{"address", v6_json(address)}, {"prefix", prefix}};
}

// A strict Home-only acceptance with a host name and the Home-internet
// refusal.
json accepted_table() {
    // The attempt and session IDs differ (1 and 2), so a decoder that mixes them up can be
    // noticed. The virtual DNS addresses also appear as host routes, /32 and /128. Mode 1 is
    // Home-only, which is why adding a default route to this table is an error.
    return {{"version", 1},
            {"capabilities", 31},
            {"attempt_id", id_json(1)},
            {"session_id", id_json(2)},
            {"mode", 1},
            {"dns_kind", 1},
            {"policy_generation", 5},
            {"routes", json::array({route4("192.168.1.0", 24), route4("10.77.0.1", 32)})},
            {"ipv6_routes", json::array({route6("fd77:a4c1:5e29::1", 128)})},
            {"virtual_dns_ipv4", v4_number("10.77.0.1")},
            {"virtual_dns_ipv6", v6_json("fd77:a4c1:5e29::1")},
            {"host_name", "Home server"},
            {"directory_available", true},
            {"home_internet", 2}};
}

// Tunnel addresses sit in the root beside the acceptance table. The patch reaches only the inner
// table, so rows that change a tunnel address or the kind wrap the whole message in `with`.
json accepted_message(const json& patch = json::object()) {
    return {{"kind", 1},
            {"tunnel_ip", v4_number("10.77.0.2")},
            {"tunnel_ipv6", v6_json("fd77:a4c1:5e29::2")},
            {"home_accepted", with(accepted_table(), patch)}};
}

// An observation of an answered query (response code 0, so written).
json observation(const json& patch = json::object()) {
    // The result is itself a patch for accepted_message, so an observation is made of plain fields
    // in the acceptance table. Outcome 1 stands for an answer and needs no failure; rows with
    // outcome 2 replace both the failure and the response code.
    return with({{"dns_observation_version", 1},
                 {"dns_observation_sequence", 3},
                 {"dns_query_ordinal", 4},
                 {"dns_transport", 2},
                 {"dns_outcome", 1},
                 {"dns_response_code", 0},
                 {"dns_observation_age_millis", 1500}},
                patch);
}

// The rows separate two kinds of bad observation: an unknown version, transport, outcome or
// failure is "invalid", while known values that contradict each other are "inconsistent". A
// failure of 1 needs no response code. A failure of 4 is refused without a code, and also with
// code 3, NXDOMAIN.
TEST(HomeControl, AcceptanceRules) {
    const std::string field_set = kPrefix + "invalid Home accepted field set";
    const std::string invalid_observation = kPrefix + "invalid Home DNS observation";
    const std::string inconsistent = kPrefix + "Home DNS observation is inconsistent";
    const std::string name = kPrefix + "configuration error: Home display name is invalid";
    // With the root and the acceptance, these lists make 1 + 1 + 40 + 25 = 67 tables. The limit is
    // 66, so the last IPv6 route, index 24, is the one named in the error.
    json v4_40 = json::array(), v6_25 = json::array();
    for (int i = 0; i < 40; ++i)
        v4_40.push_back(route4("192.168." + std::to_string(i) + ".0", 24));
    // The decimal digits are read as a hexadecimal group, so the last route is fd00:25::/32. The
    // 25 routes still differ from each other, and a /32 covers both groups that are set, which
    // keeps them canonical.
    for (int i = 0; i < 25; ++i)
        v6_25.push_back(route6("fd00:" + std::to_string(i + 1) + "::", 32));
    // Unknown enumerators are not all treated alike: mode 3 and DNS kind 4 refuse the message,
    // while Home internet 7 is accepted. An absent host name is accepted too, but an empty one is
    // not.
    const struct {
        std::string name;
        json message;
        std::string expected;
    } rows[] = {
        {"acceptance", accepted_message(), "ok"},
        {"root of kind 2", with(accepted_message(), {{"kind", 2}}), field_set},
        {"root with a message", with(accepted_message(), {{"message", "hi"}}), field_set},
        {"capabilities 0x3F", accepted_message({{"capabilities", 0x3F}}), field_set},
        {"version 2", accepted_message({{"version", 2}}), field_set},
        {"no tunnel IPv6", with(accepted_message(), {{"tunnel_ipv6", nullptr}}), kPrefix + "tunnel IPv6 is absent"},
        {"tunnel 10.77.1.2", with(accepted_message(), {{"tunnel_ip", v4_number("10.77.1.2")}}),
         kPrefix + "invalid Home tunnel addresses"},
        // 65 route tables with the root and the acceptance exceed the
        // verifier's 66 tables before the routes are counted.
        {"40 and 25 routes", accepted_message({{"routes", v4_40}, {"ipv6_routes", v6_25}}),
         kPrefix + "malformed Home control message: table count exceeds the limit at "
                   "VpnControl.home_accepted.ipv6_routes[24]"},
        {"noncanonical route", accepted_message({{"routes", json::array({route4("10.0.0.1", 8)})}}),
         kPrefix + "noncanonical Home route"},
        {"duplicate route",
         accepted_message({{"routes", json::array({route4("192.168.1.0", 24), route4("192.168.1.0", 24)})}}),
         kPrefix + "duplicate Home route"},
        {"prefix 33", accepted_message({{"routes", json::array({route4("192.168.1.1", 33)})}}),
         kPrefix + "invalid Home route: invalid IP prefix length"},
        {"IPv6 route of 15 bytes", accepted_message({{"ipv6_routes", json::array({{{"address", id_json(1, 15)}}})}}),
         kPrefix + "Home IPv6 route has invalid length"},
        {"IPv6 route without address", accepted_message({{"ipv6_routes", json::array({json::object()})}}),
         kPrefix + "Home IPv6 route is absent"},
        {"virtual DNS IPv6 of 15 bytes", accepted_message({{"virtual_dns_ipv6", id_json(1, 15)}}),
         kPrefix + "virtual DNS IPv6 has invalid length"},
        {"policy generation 0", accepted_message({{"policy_generation", 0}}),
         kPrefix + "configuration error: Home policy generation must be nonzero"},
        {"mode 3", accepted_message({{"mode", 3}}), kPrefix + "unknown Home mode"},
        {"DNS kind 4", accepted_message({{"dns_kind", 4}}), kPrefix + "unknown Home DNS policy"},
        {"Home-only with a default route", accepted_message({{"routes", json::array({route4("0.0.0.0", 0)})}}),
         kPrefix + "Home-only policy cannot contain a default route"},
        {"empty host name", accepted_message({{"host_name", ""}}), name},
        {"host name of 49 bytes", accepted_message({{"host_name", std::string(49, 'h')}}), name},
        {"host name with a tab", accepted_message({{"host_name", "Home\tserver"}}), name},
        {"no host name", accepted_message({{"host_name", nullptr}}), "ok"},
        {"zero attempt", accepted_message({{"attempt_id", id_json(0)}}), kPrefix + "HomeAttemptId is zero"},
        {"no session", accepted_message({{"session_id", nullptr}}), kPrefix + "Home session ID is absent"},
        {"observation", accepted_message(observation()), "ok"},
        {"failed observation",
         accepted_message(observation({{"dns_outcome", 2}, {"dns_failure", 1}, {"dns_response_code", nullptr}})), "ok"},
        {"observation version 2", accepted_message(observation({{"dns_observation_version", 2}})), invalid_observation},
        {"observation transport 3", accepted_message(observation({{"dns_transport", 3}})), invalid_observation},
        {"observation without outcome", accepted_message(observation({{"dns_outcome", nullptr}})), invalid_observation},
        {"observation failure 5", accepted_message(observation({{"dns_failure", 5}})), invalid_observation},
        {"observation of sequence 0", accepted_message(observation({{"dns_observation_sequence", nullptr}})),
         inconsistent},
        {"answered observation with a failure", accepted_message(observation({{"dns_failure", 4}})), inconsistent},
        {"failed observation with NXDOMAIN",
         accepted_message(observation({{"dns_outcome", 2}, {"dns_failure", 4}, {"dns_response_code", 3}})),
         inconsistent},
        {"failed observation without a code",
         accepted_message(observation({{"dns_outcome", 2}, {"dns_failure", 4}, {"dns_response_code", nullptr}})),
         inconsistent},
        {"Home internet 7", accepted_message({{"home_internet", 7}}), "ok"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(decode_home_control(build(row.message))), row.expected);
    }
}

// ---- Rejections -----------------------------------------------------------------

json rejected_message(const json& patch = json::object(), const json& root_patch = json::object()) {
    // Takes two patches because a rejection is spread over two tables: the first changes the inner
    // table with its reason and details, the second the root, which holds the message text. The
    // defaults describe reason 4, access denied, with detail 1.
    return with({{"kind", 2},
                 {"message", "This device is not allowed."},
                 {"home_rejected", with({{"attempt_id", id_json(1)}, {"reason", 4}, {"access_denial", 1}}, patch)}},
                root_patch);
}

// A current session and a policy generation belong to ReconnectRequired (reason 9). That reason is
// refused without its session, and the rows for reasons 5 and 6 are refused for carrying one of
// the two. The text for the user is required and limited: none at all and 513 bytes both fail.
TEST(HomeControl, RejectionRules) {
    const std::string field_set = kPrefix + "invalid Home rejected field set";
    const std::string metadata = kPrefix + "Home rejection metadata is inconsistent";
    const std::string message = kPrefix + "Home response message is invalid";
    const struct {
        std::string name;
        json message;
        std::string expected;
    } rows[] = {
        {"rejection", rejected_message(), "ok"},
        {"root of kind 1", rejected_message(json::object(), {{"kind", 1}}), field_set},
        {"root with a tunnel address", rejected_message(json::object(), {{"tunnel_ip", v4_number("10.77.0.2")}}),
         field_set},
        {"no attempt", rejected_message({{"attempt_id", nullptr}}), kPrefix + "Home attempt ID is absent"},
        {"no message", rejected_message(json::object(), {{"message", nullptr}}), message},
        {"message of 513 bytes", rejected_message(json::object(), {{"message", std::string(513, 'm')}}), message},
        {"ReconnectRequired",
         rejected_message(
             {{"reason", 9}, {"access_denial", 0}, {"current_session_id", id_json(2)}, {"policy_generation", 5}}),
         "ok"},
        {"ReconnectRequired without a session",
         rejected_message({{"reason", 9}, {"access_denial", 0}, {"policy_generation", 5}}), metadata},
        {"InvalidPolicy with a session",
         rejected_message({{"reason", 5}, {"access_denial", 0}, {"current_session_id", id_json(2)}}), metadata},
        {"StalePolicy with a generation",
         rejected_message({{"reason", 6}, {"access_denial", 0}, {"policy_generation", 5}}), metadata},
        {"reason 1 with a denial detail", rejected_message({{"reason", 1}, {"access_denial", 2}}),
         kPrefix + "Home access denial detail requires an access-denied rejection"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(decode_home_control(build(row.message))), row.expected);
    }
}

// Calls the mapping directly, without a frame. It treats two problems differently: a code it does
// not know gives Unrecognized, so the rejection still reads as one, while a known detail attached
// to the wrong reason is an error.
TEST(HomeControl, RejectionCodes) {
    using R = HomeAdmissionRefusal;
    // The expected result for an unknown reason and for an unknown denial detail. Reason 14 gives
    // it even with an internet detail attached: the unknown reason decides before the misplaced
    // detail is judged.
    const R unrecognized(HomeRefusalKind::Unrecognized);
    // The internet detail is softer than the denial detail. With reason 2, an unknown internet
    // value of 7 falls back to plain UnsupportedMode, whereas with reason 4 an unknown denial of 9
    // makes the whole refusal Unrecognized. With reason 2 and both details set, the denial error
    // is the one reported.
    const struct {
        std::uint8_t reason, denial, internet;
        // Holds either the mapped refusal or the error text without its prefix, which is added at
        // the comparison.
        std::expected<R, std::string> expected;
    } rows[] = {
        {4, 0, 0, R::access_denied(std::nullopt)},
        {4, 1, 0, R::access_denied(HomeAccessDenial::DeviceNotAllowed)},
        {4, 5, 0, R::access_denied(HomeAccessDenial::HostNotLinked)},
        {4, 3, 0, unrecognized},
        {4, 9, 0, unrecognized},
        {0, 0, 0, unrecognized},
        {14, 0, 2, unrecognized},
        {2, 0, 0, R(HomeRefusalKind::UnsupportedMode)},
        {2, 0, 7, R(HomeRefusalKind::UnsupportedMode)},
        {2, 0, 2, R::home_internet_refused(errors::HomeInternetDenial::HostLanOnly)},
        {9, 0, 0, R(HomeRefusalKind::ReconnectRequired)},
        {13, 0, 0, R(HomeRefusalKind::PasswordRejected)},
        {2, 0, 1, std::unexpected("Home internet refusal cannot report available internet")},
        {7, 0, 2, std::unexpected("Home internet detail requires an unsupported-mode rejection")},
        {2, 1, 2, std::unexpected("Home access denial detail requires an access-denied rejection")},
        {1, 2, 0, std::unexpected("Home access denial detail requires an access-denied rejection")},
    };
    for (const auto& row : rows) {
        // The codes are 8-bit integers, which a stream would print as characters; std::to_string
        // shows them as numbers, such as 4/1/0.
        SCOPED_TRACE(std::to_string(row.reason) + "/" + std::to_string(row.denial) + "/" +
                     std::to_string(row.internet));
        auto mapped = map_home_rejection(row.reason, row.denial, row.internet);
        if (row.expected) {
            // An ASSERT, because the next line dereferences the result.
            ASSERT_TRUE(mapped) << outcome(mapped);
            EXPECT_EQ(*mapped, *row.expected);
        } else {
            EXPECT_EQ(outcome(mapped), kPrefix + row.expected.error());
        }
    }
}

// ---- Encoding and round trips -----------------------------------------------------

template <class Change>
HomeAdmissionRequest with_request(HomeAdmissionRequest request, Change change) {
    // Works on its own copy, so each refused row starts from a valid request and the shared
    // originals stay as they were.
    change(request);
    return request;
}

// Three checks: what the encoder writes our decoder reads back unchanged, flatc reads the expected
// fields from it, and the encoder refuses requests that break the rules instead of sending them.
TEST(HomeControl, RequestsRoundTrip) {
    HomeAdmissionRequest initial{.attempt_id = attempt(1),
                                 .operation = HomeOperation::Initial,
                                 .mode = HomePolicyMode::HomeInternet,
                                 .strict_dns = true,
                                 .access_password = "open sesame",
                                 .directory_revision = 9};
    // Each request starts from the one before and is adjusted until it satisfies its own
    // operation. Replace needs a session, which Initial must not have.
    HomeAdmissionRequest replace = initial;
    replace.operation = HomeOperation::Replace;
    replace.session_id = session(2);
    // One capability bit more than this side knows. The round trip shows that the extra bit is
    // kept and not masked off.
    replace.supported_capabilities = 0x3F;
    HomeAdmissionRequest renew = replace;
    renew.operation = HomeOperation::Renew;
    // A Renew must name the generation it already knows; with the default of 0 the encoder's rules
    // would refuse it.
    renew.known_policy_generation = 4;
    renew.access_password.reset();
    renew.sharing_hidden = true;
    // Left bare on purpose: a directory revision or the hidden flag would make a Probe invalid.
    HomeAdmissionRequest probe_request{.attempt_id = attempt(3), .operation = HomeOperation::Probe};
    for (const auto& request : {initial, replace, renew, probe_request}) {
        SCOPED_TRACE(static_cast<int>(request.operation));
        auto encoded = encode_home_request(request);
        ASSERT_TRUE(encoded) << outcome(encoded);
        auto decoded = decode_home_control(*encoded);
        ASSERT_TRUE(decoded) << outcome(decoded);
        // std::get throws if the decoder produced another variant, which fails the test as well.
        EXPECT_EQ(std::get<HomeAdmissionRequest>(*decoded), request);
    }
    // A round trip alone would miss a mistake made the same way in encoder and decoder; flatc's
    // reading would not. Fields left at their defaults, such as the session, are expected to be
    // missing from the JSON and not to appear as zero.
    json expected = {{"home_request",
                      {{"version", 1},
                       {"supported_capabilities", 31},
                       {"required_capabilities", 31},
                       {"attempt_id", id_json(1)},
                       {"operation", 1},
                       {"mode", 2},
                       {"strict_dns", true},
                       {"access_password", "open sesame"},
                       {"directory_revision", 9}}}};
    EXPECT_EQ(flatc_decode(kSchema, encode_home_request(initial).value()), expected);

    // The encoder is held to the decoder's rules and gives the same texts, so a bad request fails
    // at the sender.
    const struct {
        std::string name;
        HomeAdmissionRequest request;
        std::string expected;
    } refused[] = {
        {"capabilities 0x0F", with_request(initial, [](auto& r) { r.supported_capabilities = 0x0F; }),
         kPrefix + "Home control version or capabilities are unsupported"},
        {"Probe with a revision", with_request(probe_request, [](auto& r) { r.directory_revision = 7; }),
         kPrefix + "Home probe carries file sharing fields"},
        {"Initial with a session", with_request(initial, [](auto& r) { r.session_id = session(2); }),
         kPrefix + "Home admission operation fields are inconsistent"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(encode_home_request(row.request)), row.expected);
    }
}

// Compares member by member, so a failure names the field that changed. A member added to
// HomeAcceptance has to be added here too, or its loss in a round trip goes unnoticed.
void expect_same(const HomeAcceptance& a, const HomeAcceptance& b) {
    EXPECT_EQ(a.tunnel_ipv4, b.tunnel_ipv4);
    EXPECT_EQ(a.tunnel_ipv6, b.tunnel_ipv6);
    EXPECT_EQ(a.attempt_id, b.attempt_id);
    EXPECT_EQ(a.session_id, b.session_id);
    // Dereferenced to compare the routes themselves; both sides must have them set. The decoded
    // policy builds its own, so comparing the holders could fail for equal contents.
    EXPECT_EQ(*a.policy.routes, *b.policy.routes);
    EXPECT_EQ(a.policy.home_networks, b.policy.home_networks);
    EXPECT_EQ(a.policy.virtual_dns_endpoints, b.policy.virtual_dns_endpoints);
    EXPECT_EQ(a.policy.policy_generation, b.policy.policy_generation);
    EXPECT_EQ(a.policy.mode, b.policy.mode);
    EXPECT_EQ(a.policy.dns_kind, b.policy.dns_kind);
    EXPECT_EQ(a.host_name, b.host_name);
    EXPECT_EQ(a.directory_available, b.directory_available);
    EXPECT_EQ(a.dns_observation, b.dns_observation);
    EXPECT_EQ(a.home_internet, b.home_internet);
}

// The three originals cover an answered observation, none at all, and a failed one. The policy is
// the same in each, so what varies is the optional part of the table.
TEST(HomeControl, AcceptancesRoundTrip) {
    HomeAcceptance plain = acceptance();
    // Reset, not set to an empty string: having no name is allowed, while an empty name is refused
    // further down.
    plain.host_name.reset();
    plain.dns_observation.reset();
    plain.home_internet = errors::HomeInternetDenial::HostLanOnly;
    HomeAcceptance failed = acceptance();
    // A timeout has no response from a server, so the code is empty. The decoding rules demand
    // that outcome, code and failure agree in this way.
    failed.dns_observation->outcome = {
        .response_code = std::nullopt, .failed = true, .failure = home_runtime::HomeDnsFailure::Timeout};
    for (const auto& original : {acceptance(), plain, failed}) {
        auto encoded = encode_home_accepted(original);
        ASSERT_TRUE(encoded) << outcome(encoded);
        auto decoded = decode_home_control(*encoded);
        ASSERT_TRUE(decoded) << outcome(decoded);
        expect_same(std::get<HomeAcceptance>(*decoded), original);
    }

    // flatc's reading: a response code of 0 is written, the age in
    // milliseconds, routes split by family.
    const json read = flatc_decode(kSchema, encode_home_accepted(acceptance()).value());
    EXPECT_EQ(read["kind"], 1);
    EXPECT_EQ(read["tunnel_ip"], v4_number("10.77.0.23"));
    const json& table = read["home_accepted"];
    EXPECT_EQ(table["dns_response_code"], 0);
    // The age is kept in seconds and a finer part but sent as whole milliseconds: 2250 is two and
    // a quarter seconds.
    EXPECT_EQ(table["dns_observation_age_millis"], 2250);
    EXPECT_EQ(table["dns_transport"], 2);
    EXPECT_EQ(table["dns_kind"], 3);
    EXPECT_EQ(table["mode"], 2);
    EXPECT_EQ(table["routes"], json::array({json::object()}));
    EXPECT_EQ(table["home_ipv6_networks"], json::array({route6("fd12:3456::", 64)}));
    EXPECT_EQ(table["home_internet"], 1);
    // The observation's fields have no table of their own, so its absence shows in the missing
    // version field.
    EXPECT_FALSE(flatc_decode(kSchema, encode_home_accepted(plain).value())["home_accepted"].contains(
        "dns_observation_version"));

    // The addresses of the host itself, which an acceptance must not hand to a client. The encoder
    // checks them just as the decoder checks received ones.
    HomeAcceptance host = acceptance();
    host.tunnel_ipv4 = ip("10.77.0.1");
    host.tunnel_ipv6 = ip("fd77:a4c1:5e29::1");
    HomeAcceptance unnamed = acceptance();
    unnamed.host_name = "";
    // Marks the outcome as failed but leaves the response code of the answered query and adds no
    // failure, so the parts contradict each other.
    HomeAcceptance inconsistent = acceptance();
    inconsistent.dns_observation->outcome.failed = true;
    HomeAcceptance old = acceptance();
    // The smallest number of seconds whose milliseconds no longer fit 64 bits:
    // 18,446,744,073,709,552 * 1000 is 385 above the maximum. Without a check the product would
    // wrap round to a tiny age, so the encoder has to refuse it.
    old.dns_observation->age.seconds = std::numeric_limits<std::uint64_t>::max() / 1000 + 1;
    // Changes the mode alone and keeps the DNS policy of a HomeInternet acceptance. It shows that
    // the encoder runs the policy's own check before writing anything.
    HomeAcceptance home_only = acceptance();
    home_only.policy.mode = HomePolicyMode::HomeOnly;
    const struct {
        std::string name;
        HomeAcceptance acceptance;
        std::string expected;
    } refused[] = {
        {"host address", host, kPrefix + "invalid Home tunnel addresses"},
        {"empty host name", unnamed, kPrefix + "configuration error: Home display name is invalid"},
        {"inconsistent observation", inconsistent, kPrefix + "Home DNS observation is inconsistent"},
        {"observation too old for milliseconds", old, kPrefix + "Home DNS observation is inconsistent"},
        {"policy that fails its check", home_only, kPrefix + "Home mode and DNS policy are inconsistent"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(encode_home_accepted(row.acceptance)), row.expected);
    }
}

// Sends each refusal kind through encoder and decoder, then tries rejections the encoder must not
// write. Kinds that carry a detail are listed by hand, the others come from the enum.
TEST(HomeControl, RejectionsRoundTrip) {
    HomeRejection denied{attempt(1), HomeAdmissionRefusal::access_denied(HomeAccessDenial::DeviceNotAllowed),
                         "This device is not allowed.", std::nullopt, 0};
    // Ties the encoder to the message used as the base of the rejection table: both must describe
    // the same fields with the same numbers.
    EXPECT_EQ(flatc_decode(kSchema, encode_home_rejected(denied).value()), rejected_message());

    std::vector<HomeAdmissionRefusal> refusals = {
        HomeAdmissionRefusal::access_denied(std::nullopt),
        HomeAdmissionRefusal::access_denied(HomeAccessDenial::PolicyPending),
        HomeAdmissionRefusal::home_internet_refused(errors::HomeInternetDenial::HostLanOnly)};
    // Counts through the enum, so it relies on the kinds running from 0 without gaps and on
    // Unrecognized coming last. A kind added before Unrecognized is then tested without a change
    // here.
    for (std::uint8_t kind = 0; kind < static_cast<std::uint8_t>(HomeRefusalKind::Unrecognized); ++kind) {
        // Left out because this kind is made with an internet detail; the list above already holds
        // a complete one.
        if (kind != static_cast<std::uint8_t>(HomeRefusalKind::HomeInternetRefused)) {
            refusals.emplace_back(static_cast<HomeRefusalKind>(kind));
        }
    }
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(errors::debug_form(refusal));
        HomeRejection rejection{attempt(1), refusal, "refused", std::nullopt, 0};
        // The one kind that must name the current session and its generation; the encoder refuses
        // it without them and refuses stray metadata on StalePolicy.
        if (refusal.kind() == HomeRefusalKind::ReconnectRequired) {
            rejection.current_session_id = session(2);
            rejection.policy_generation = 8;
        }
        auto encoded = encode_home_rejected(rejection);
        ASSERT_TRUE(encoded) << outcome(encoded);
        auto decoded = decode_home_control(*encoded);
        ASSERT_TRUE(decoded) << outcome(decoded);
        EXPECT_EQ(std::get<HomeRejection>(*decoded), rejection);
    }

    // Unrecognized is a result of reading only, with no code to send. The ReconnectRequired row
    // has a generation but no session, so half of the metadata is not enough.
    const struct {
        std::string name;
        HomeRejection rejection;
        std::string expected;
    } refused[] = {
        {"Unrecognized",
         {attempt(1), HomeAdmissionRefusal(HomeRefusalKind::Unrecognized), "?", std::nullopt, 0},
         kPrefix + "an unrecognized Home rejection cannot be sent"},
        {"empty text",
         {attempt(1), HomeAdmissionRefusal(HomeRefusalKind::Busy), "", std::nullopt, 0},
         kPrefix + "Home rejection message is invalid"},
        {"ReconnectRequired without a session",
         {attempt(1), HomeAdmissionRefusal(HomeRefusalKind::ReconnectRequired), "again", std::nullopt, 8},
         kPrefix + "Home rejection metadata is inconsistent"},
        {"StalePolicy with a generation",
         {attempt(1), HomeAdmissionRefusal(HomeRefusalKind::StalePolicy), "stale", std::nullopt, 8},
         kPrefix + "Home rejection metadata is inconsistent"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(encode_home_rejected(row.rejection)), row.expected);
    }
}

TEST(HomeControl, FrameLimits) {
    // One byte over the limit, the smallest size that must be refused.
    Bytes large(kMaxControlBytes + 1, 0);
    // FlatBuffers puts the file identifier in bytes 4 to 7, after the root offset. With the right
    // identifier in place, the size is what this frame is refused for, not the wrong schema.
    std::memcpy(large.data() + 4, "RLVP", 4);
    EXPECT_EQ(outcome(verify_home_control(large)), kPrefix + "Home control frame exceeds hard limit");
    // Small enough and with the same identifier, yet not a Home control message: the identifier
    // alone does not settle what a frame is, so the verifier must look further.
    Bytes batch_like(100, 0);
    std::memcpy(batch_like.data() + 4, "RLVP", 4);
    EXPECT_EQ(outcome(verify_home_control(batch_like)), kPrefix + "frame is not a Home control message");
    // A well-formed acceptance given to the host's request decoder. The host side reads requests
    // only, so the answer is that the request is absent and not that the frame is malformed.
    EXPECT_EQ(outcome(decode_home_request_frame(build(accepted_message()))),
              kPrefix + "Home request variant is absent");
}

}  // namespace
