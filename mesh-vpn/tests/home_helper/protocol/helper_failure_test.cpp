// Failures of the Korvane VPN service: text normalisation and the fixed maps
// between failures and ServiceErrors in both directions.
#include "mesh_vpn/home_helper/protocol/helper_failure.hpp"

#include <gtest/gtest.h>

#include "platform/logging/test_sink.hpp"

namespace {

using namespace korvane::mesh_vpn::home_helper::protocol;
using korvane::mesh_vpn::errors::debug_form;
using korvane::mesh_vpn::errors::IoError;
using korvane::mesh_vpn::errors::NativeHomeUnavailable;
using korvane::mesh_vpn::errors::ServiceError;
using Kind = HelperFailureKind;

TEST(HelperFailure, WireValuesAndDefaultTextsOfEveryKind) {
    // The rows stand in the order of their wire values, from 1 for InvalidRequest to 12 for
    // DnsSettingsUnavailable. The loop counts along instead of storing the number, so a kind
    // inserted in the middle would shift the expected value of every later row.
    const std::pair<Kind, std::string_view> rows[] = {
        {Kind::InvalidRequest, "The Korvane VPN service refused a malformed request"},
        {Kind::NotAuthorized, "This account may not use the Korvane VPN service"},
        {Kind::Busy, "Another Home connection is active on this computer"},
        {Kind::RateLimited, "Too many requests to the Korvane VPN service"},
        {Kind::Expired, "The prepared Home connection expired"},
        {Kind::Configuration, "The Home network configuration was refused"},
        {Kind::Protocol, "The Home network policy was refused"},
        {Kind::Security, "The Home network policy failed security validation"},
        {Kind::Route, "The Home routes could not be applied"},
        {Kind::Tunnel, "The Home tunnel could not be created"},
        {Kind::State, "The Korvane VPN service could not complete the request"},
        {Kind::DnsSettingsUnavailable, "Home DNS settings are unavailable on this system"},
    };
    std::uint8_t wire = 1;
    for (const auto& [kind, text] : rows) {
        EXPECT_EQ(failure_kind_wire_value(kind), wire);
        EXPECT_EQ(failure_kind_from_wire(wire), kind);
        // An empty message takes the kind's default text.
        EXPECT_EQ(new_helper_failure(kind, "").message(), text);
        ++wire;
    }
    // 0 and 13 are the nearest values outside the range on either side; both give no kind instead
    // of a fallback one.
    EXPECT_EQ(failure_kind_from_wire(0), std::nullopt);
    EXPECT_EQ(failure_kind_from_wire(13), std::nullopt);
}

TEST(HelperFailure, MessagesAreCutAtACharacterBoundaryWithin1024Bytes) {
    // The limit of 1024 falls inside a character here: 341 characters take 1,023 bytes and 342
    // would take 1,026. The cut therefore goes back to 1,023 and leaves no broken sequence at the
    // end.
    std::string three_byte;
    for (int i = 0; i < 500; ++i)
        three_byte += "\xE2\x82\xAC";  // 1,500 bytes
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {std::string(1024, 'a'), std::string(1024, 'a')},
        {std::string(1025, 'a'), std::string(1024, 'a')},
        {three_byte, three_byte.substr(0, 1023)},
        // Bytes that are not UTF-8 are shown as U+FFFD, so the text always
        // fits a FlatBuffers string.
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(new_helper_failure(Kind::State, row.in).message(), row.out) << row.in.size() << " bytes";
    // The debug form names the kind and quotes the message; it is separate from the error forms
    // that the mapping tests below compare.
    EXPECT_EQ(debug_form(new_helper_failure(Kind::Route, "no route")), R"(Route { message: "no route" })");
}

TEST(HelperFailure, ServiceErrorsBecomeFailuresByKind) {
    using SE = ServiceError;
    // The map is not one to one. Packet and Protocol errors both become Kind::Protocol, and
    // HelperBusy becomes Configuration with its own text, not Kind::Busy. Only
    // DnsSettingsUnavailable keeps a kind of its own among the two NativeHome rows.
    const struct {
        ServiceError error;
        Kind kind;
        std::string message;
    } rows[] = {
        {{SE::NativeHome{NativeHomeUnavailable::DnsSettingsUnavailable}},
         Kind::DnsSettingsUnavailable,
         korvane::mesh_vpn::errors::native_home_unavailable_text(NativeHomeUnavailable::DnsSettingsUnavailable)},
        {{SE::NativeHome{NativeHomeUnavailable::HelperBusy}},
         Kind::Configuration,
         korvane::mesh_vpn::errors::native_home_unavailable_text(NativeHomeUnavailable::HelperBusy)},
        {{SE::Config{"bad config"}}, Kind::Configuration, "bad config"},
        {{SE::Protocol{"bad policy"}}, Kind::Protocol, "bad policy"},
        {{SE::Packet{"bad packet"}}, Kind::Protocol, "bad packet"},
        {{SE::Security{"bad relay"}}, Kind::Security, "bad relay"},
        {{SE::Tun{"no tun"}}, Kind::Tunnel, "no tun"},
        {{SE::Route{"no route"}}, Kind::Route, "no route"},
        {{SE::State{"stuck"}}, Kind::State, "stuck"},
        // Any other kind: State with the error's display text.
        {{SE::HomeRouteOverlap{}}, Kind::State, "Home route overlaps the current network"},
        {{SE::ConnectionTimeout{"relay"}}, Kind::State, "connection to relay timed out"},
        {{SE::Io{IoError::from_errno(ENOENT)}}, Kind::State, "No such file or directory"},
        // An empty text takes the kind's default.
        {{SE::Config{""}}, Kind::Configuration, "The Home network configuration was refused"},
    };
    for (const auto& row : rows) {
        // The kind and the message are compared separately, so a failure shows which half of the
        // mapping changed; the trace names the source error.
        const auto failure = failure_from_service_error(row.error);
        EXPECT_EQ(failure.kind(), row.kind) << debug_form(row.error);
        EXPECT_EQ(failure.message(), row.message) << debug_form(row.error);
    }
}

TEST(HelperFailure, FailuresBecomeTheErrorsTheProgramReports) {
    // Kinds that map to NativeHome drop the message "m", because those errors carry a fixed reason
    // and no text. The others keep it, but several share one error: RateLimited, Expired and State
    // all become State, and InvalidRequest joins Protocol. The original kind cannot be recovered
    // from the error afterwards.
    const std::pair<Kind, std::string> rows[] = {
        {Kind::InvalidRequest, R"(Protocol("m"))"},
        {Kind::NotAuthorized, "NativeHome(HelperNotAuthorized)"},
        {Kind::Busy, "NativeHome(HelperBusy)"},
        {Kind::RateLimited, R"(State("m"))"},
        {Kind::Expired, R"(State("m"))"},
        {Kind::Configuration, R"(Config("m"))"},
        {Kind::Protocol, R"(Protocol("m"))"},
        {Kind::Security, R"(Security("m"))"},
        {Kind::Route, R"(Route("m"))"},
        {Kind::Tunnel, R"(Tun("m"))"},
        {Kind::State, R"(State("m"))"},
        {Kind::DnsSettingsUnavailable, "NativeHome(DnsSettingsUnavailable)"},
    };
    // The sink has to exist before the loop, since the events counted afterwards are logged by the
    // mapping calls inside it.
    korvane::platform::logging::TestSink sink;
    for (const auto& [kind, error] : rows) {
        EXPECT_EQ(debug_form(helper_failure_to_error(new_helper_failure(kind, "m"))), error);
        // Nothing here ends the Home network policy.
        EXPECT_EQ(debug_form(classify_helper_failure(new_helper_failure(kind, "m"))), error);
    }
    // The refused account is logged (once per mapping above) with the service's message.
    EXPECT_EQ(sink.count("mesh_vpn::home_helper::protocol", "Korvane VPN service refused this account"), 2u);
    // Looks at every captured event, not just the two counted ones, so a further log line at
    // another level or with another message would fail here as well.
    for (const auto& event : sink.events()) {
        EXPECT_EQ(event.level, korvane::platform::logging::Level::warn);
        EXPECT_EQ(event.field("message"), "m");
    }
}

TEST(HelperFailure, TheTwoEndedPolicyFailuresAreRecognisedExactly) {
    const std::string changed(kCurrentNetworkChangedText);
    const std::string overlap = "Home route overlaps the current network";
    // An ended policy is recognised by the kind and the whole text together. The last row adds a
    // single full stop to a known text and gets an ordinary Config error, which rules out matching
    // by prefix. Changing either text on one side only would turn an ended policy into a plain
    // State or Config error.
    const struct {
        Kind kind;
        std::string message;
        std::string error;
    } rows[] = {
        {Kind::Configuration, changed, "HomeNetworkPolicyEnded(\"" + changed + "\")"},
        {Kind::State, overlap, "HomeNetworkPolicyEnded(\"" + overlap + "\")"},
        // Same text under another kind, or another text: not an ended policy.
        {Kind::State, changed, "State(\"" + changed + "\")"},
        {Kind::Configuration, overlap, "Config(\"" + overlap + "\")"},
        {Kind::Configuration, changed + ".", "Config(\"" + changed + ".\")"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(debug_form(classify_helper_failure(new_helper_failure(row.kind, row.message))), row.error);
    // The overlap text is also what a HomeRouteOverlap error puts into its State failure in the
    // table further up. Such an error sent as a failure and classified on the other side thus
    // arrives as an ended policy, shown with this leading phrase.
    EXPECT_EQ(korvane::mesh_vpn::errors::to_string(classify_helper_failure(new_helper_failure(Kind::State, overlap))),
              "Home network policy ended: Home route overlaps the current network");
}

}  // namespace
