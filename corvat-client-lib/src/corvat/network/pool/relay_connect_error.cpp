#include "corvat/network/pool/relay_connect_error.hpp"

#include <array>

#include "corvat/network/texts/compact_duration.hpp"
#include "platform/diagnostic/debug_form.hpp"
#include "relay/errors/kind_table.hpp"

namespace korvane::corvat::network::pool {

namespace {

constexpr std::array<relay::KindText, 7> kKinds = {{
    {"UnderlayTimedOut", "relay underlay preparation timed out after "},
    {"Underlay", ""},
    {"ConnectTimedOut", "relay connect timed out after "},
    {"Connect", ""},
    {"HandshakeUnanswered", "relay handshake unanswered after "},
    {"Handshake", ""},
    {"RouteConfirmation", "identity route confirmation failed: "},
}};

bool has_limit(RelayConnectError::Kind kind) {
    using K = RelayConnectError::Kind;
    return kind == K::UnderlayTimedOut || kind == K::ConnectTimedOut || kind == K::HandshakeUnanswered;
}

}  // namespace

std::string RelayConnectError::message() const {
    std::string out(relay::kind_entry(kKinds, kind).text);
    if (has_limit(kind)) return out + texts::compact_duration(limit);
    return out + detail;
}

texts::RelayFailureKind RelayConnectError::failure_kind() const {
    switch (kind) {
        case Kind::UnderlayTimedOut:
        case Kind::Underlay:
        case Kind::ConnectTimedOut:
        case Kind::Connect: return texts::RelayFailureKind::Path;
        default: return texts::RelayFailureKind::Relay;
    }
}

std::string RelayConnectError::debug_form() const {
    const std::string_view name = relay::kind_entry(kKinds, kind).name;
    if (has_limit(kind)) return platform::diag::tuple(name, texts::compact_duration(limit));
    return platform::diag::tuple(name, platform::diag::quoted(detail));
}

}  // namespace korvane::corvat::network::pool
