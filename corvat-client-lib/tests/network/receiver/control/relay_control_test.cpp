/*
 * Signs one envelope per table row, passes it to dispatch_relay_control and compares the returned
 * consumed flag and the whole log with what the row expects. A row sets the command, the signer,
 * the routing fields and the access policy, while the payload stays the same. Consumed does not
 * mean accepted: a refused envelope still returns true and leaves one line, and false is expected
 * only where the dispatcher does not take the command. The last test covers a connection whose
 * relay has no identity yet.
 */
#include "support/relay_receive_fixture.hpp"

#include <fmt/format.h>

#include "corvat/network/receiver/control/relay_control.hpp"
#include "corvat/network/texts/short_text.hpp"
#include "testbed/relay_node/relay_node.hpp"

namespace korvane::corvat::test {
namespace {

using network::receiver::dispatch_relay_control;
using network::texts::short_text_prefix;

// Relay signs with the identity the fixture's connection belongs to, Stranger with an unrelated
// one.
enum class Signer { Relay, Stranger };
// The one line a case posts: none, a fixed text, or the notice refusal for
// its signer and routing.
enum class Line { None, Fixed, NoticeRefused };

// The defaults describe an envelope signed by the relay, without target, ttl or circuit fields,
// that is consumed without a log line. A row therefore names only what differs from that.
struct ControlCase {
    std::string name = {};
    std::optional<std::uint16_t> command = {};
    Signer signer = Signer::Relay;
    // Addressed to the registered identity.
    bool targeted = false;
    // Presence is what counts as routing here, not the value: a ttl of 0 would also make the
    // expected line say routed=true.
    std::optional<std::int32_t> ttl = {};
    bool circuit_hop = false;
    bool circuit_proof = false;
    // The allow list is on and empty.
    bool nobody_allowed = false;
    bool consumed = true;
    Line line = Line::None;
    // For Line::Fixed this is the complete log line. For Line::NoticeRefused it is only the
    // notice's name, which the test puts into the longer refusal text.
    std::string text = {};
};

class RelayControlTest : public RelayReceiveTest, public ::testing::WithParamInterface<ControlCase> {};

// Only the first three rows, no command, 21 and 38, are left unconsumed. The NobodyAllowed rows
// show the order of checks: 20, 25 and 36 end with the access policy line, while 37 gets past the
// policy and is refused for its missing target.
const ControlCase kCases[] = {
    {.name = "NoCommand", .command = std::nullopt, .consumed = false},
    {.name = "Command21", .command = 21, .consumed = false},
    {.name = "Command38", .command = 38, .consumed = false},
    {.name = "BandwidthUpdateWithTtl",
     .command = 20,
     .targeted = true,
     .ttl = 3,
     .line = Line::Fixed,
     .text = "SECURITY: invalid relay bandwidth update origin or target"},
    {.name = "BandwidthUpdateFromStranger",
     .command = 20,
     .signer = Signer::Stranger,
     .targeted = true,
     .line = Line::Fixed,
     .text = "SECURITY: invalid relay bandwidth update origin or target"},
    {.name = "BandwidthUpdateWithoutTarget",
     .command = 20,
     .line = Line::Fixed,
     .text = "SECURITY: invalid relay bandwidth update origin or target"},
    {.name = "BandwidthUpdateForIdentityNotOnConnection",
     .command = 20,
     .targeted = true,
     .line = Line::Fixed,
     .text = "SECURITY: invalid relay bandwidth update origin or target"},
    {.name = "VerificationResponseWithoutProof",
     .command = 36,
     .line = Line::Fixed,
     .text = "SECURITY: rejected circuit verification response"},
    {.name = "VerificationResponseWithStrayProof",
     .command = 36,
     .circuit_proof = true,
     .line = Line::Fixed,
     .text = "SECURITY: rejected circuit verification response"},
    {.name = "JoinedSignedByStranger",
     .command = 25,
     .signer = Signer::Stranger,
     .line = Line::NoticeRefused,
     .text = "PEER_JOINED"},
    {.name = "JoinedRoutedToUs", .command = 25, .targeted = true, .line = Line::NoticeRefused, .text = "PEER_JOINED"},
    {.name = "ReconnectedWithTtl", .command = 27, .ttl = 1, .line = Line::NoticeRefused, .text = "PEER_RECONNECTED"},
    {.name = "LeftWithCircuitHop",
     .command = 26,
     .circuit_hop = true,
     .line = Line::NoticeRefused,
     .text = "PEER_LEFT"},
    {.name = "RelayErrorSignedByStranger",
     .command = 31,
     .signer = Signer::Stranger,
     .line = Line::NoticeRefused,
     .text = "RELAY_ERROR"},
    {.name = "ControlWithoutTarget",
     .command = 37,
     .signer = Signer::Stranger,
     .line = Line::Fixed,
     .text = "SESSION DROP: control target is missing"},
    {.name = "ControlForIdentityNotOnConnection",
     .command = 37,
     .signer = Signer::Stranger,
     .targeted = true,
     .line = Line::Fixed,
     .text = "SESSION DROP: control target is not registered"},
    {.name = "NobodyAllowedRefusesRelayNotice",
     .command = 25,
     .nobody_allowed = true,
     .line = Line::Fixed,
     .text = "SECURITY: sender denied by access policy"},
    {.name = "NobodyAllowedRefusesBandwidthUpdate",
     .command = 20,
     .targeted = true,
     .nobody_allowed = true,
     .line = Line::Fixed,
     .text = "SECURITY: sender denied by access policy"},
    {.name = "NobodyAllowedRefusesVerificationResponse",
     .command = 36,
     .nobody_allowed = true,
     .line = Line::Fixed,
     .text = "SECURITY: sender denied by access policy"},
    {.name = "NobodyAllowedLeavesControlToItsOwnChecks",
     .command = 37,
     .signer = Signer::Stranger,
     .nobody_allowed = true,
     .line = Line::Fixed,
     .text = "SESSION DROP: control target is missing"},
};

TEST_P(RelayControlTest, ConsumesAndReportsByCommandSenderAndRouting) {
    const ControlCase& c = GetParam();
    if (c.nobody_allowed) {
        // The shared configuration is copied before the change, and the manager is remade before
        // the dispatch below so that the call runs under the new policy.
        auto config = std::make_shared<relay::config::NetworkConfig>(*test_network_config());
        config->access_control.pub_key_whitelist_enabled = true;
        remake_manager(std::move(config));
    }
    // The same reference signs the envelope and later fills the "signed by" part of the expected
    // line, so the two cannot disagree.
    const relay::crypto::IdentityKey& signer = c.signer == Signer::Relay ? relay_ : stranger_;
    Routing routing{.ttl = c.ttl};
    if (c.targeted) routing.target = local_;
    if (c.circuit_hop) routing.circuit_hop = std::vector<std::uint8_t>{1, 2, 3};
    if (c.circuit_proof) routing.circuit_proof = std::vector<std::uint8_t>(64, 7);
    // Each row carries this record of the stranger, whatever its command, so a difference in
    // outcome comes from the command, signer, routing or policy.
    const auto record = testbed::relay_node::node_record(stranger_.text(), false, std::nullopt, std::nullopt);
    const auto bytes = signed_envelope(signer, record, c.command, routing);

    EXPECT_EQ(dispatch_relay_control(verified(bytes), bytes, manager_, *connection_), c.consumed);

    std::vector<std::string> expected;
    if (c.line == Line::Fixed) expected.push_back(c.text);
    if (c.line == Line::NoticeRefused) {
        // One routing field is enough. ReconnectedWithTtl has only ttl 1 and expects routed=true;
        // JoinedSignedByStranger has none and expects routed=false, its refusal resting on the
        // signer alone.
        const bool routed = c.targeted || c.ttl || c.circuit_hop || c.circuit_proof;
        expected.push_back(fmt::format("SECURITY: ignored {} signed by {} on a connection to {} (routed={})", c.text,
                                       short_text_prefix(signer.text()), short_text_prefix(relay_.text()), routed));
    }
    // Comparing the full list also fails on an extra line. With Line::None the list stays empty,
    // so the dispatch must log nothing.
    EXPECT_EQ(logs(), expected);
}

// The row's name becomes the test's suffix, so a new row needs a unique name made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Commands, RelayControlTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// The relay's own key signs and no routing is set, so the missing identity is the one thing left
// to refuse the notice for. It is still consumed.
TEST_F(RelayReceiveTest, NoticeFromRelayWithoutAnnouncedIdentityIsRefused) {
    {
        // The inner block ends the lock before the dispatch, which would otherwise run while this
        // thread holds it.
        std::unique_lock guard(cell_->lock);
        cell_->identity.reset();
    }
    const auto record = testbed::relay_node::node_record(stranger_.text(), false, std::nullopt, std::nullopt);
    const auto bytes = signed_envelope(relay_, record, 25);
    EXPECT_TRUE(network::receiver::dispatch_relay_control(verified(bytes), bytes, manager_, *connection_));
    EXPECT_EQ(logs(), std::vector<std::string>{fmt::format(
                          "SECURITY: ignored PEER_JOINED signed by {} on a connection to an unidentified relay "
                          "(routed=false)",
                          short_text_prefix(relay_.text()))});
}

}  // namespace
}  // namespace korvane::corvat::test
