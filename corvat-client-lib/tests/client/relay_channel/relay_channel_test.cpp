// Relay channels against the level-2 test relay on UDP loopback: the
// channel set-up of a fresh connection, further identities on it, answers
// the relay is scripted to give (one row per check of the answer), the
// bandwidth state the answers leave, the liveness probe and the job gate.
// Every time limit runs on the manager's manual clock.
// First: it sets the diagnostics the runtime's headers need.
#include "support/relay_channel_fixture.hpp"

#include <gtest/gtest.h>

#include "relay/api/connection_binding.hpp"
#include "relay/pow/producer.hpp"

namespace korvane::corvat::test {
namespace {

namespace api = relay::api;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using testbed::relay_node::ScriptedOpening;

// Built on the first call and then kept, so each caller gets the same key. An answer signed with
// this key and a record naming its text therefore agree with each other. The number 999 lies
// outside the 1 to 12 that the tests here give to their own identities.
const relay::crypto::IdentityKey& stranger() {
    static const auto key = *numbered_identity(999);
    return key;
}

// Turns a result into text for one comparison. A set-up that wrongly succeeds shows up as "set up"
// against the expected refusal, and error() is not read on a result that holds a value.
std::string message_of(const ChannelResult& result) {
    return result ? "set up" : result.error().message();
}

// Checks one successful set-up from both ends: what the client got back, what the relay recorded,
// and what reached the identity's pacing objects.
TEST_F(RelayChannelTest, AFreshConnectionSetsUpItsChannelWithTheRelaysAssignment) {
    const std::string key = add_identity(1);
    auto transport = connect();
    ASSERT_TRUE(transport);
    const auto channel = set_up_channel(key, transport);
    ASSERT_TRUE(channel) << channel.error().message();

    // Both ends computed the same exporter value for this connection.
    const auto ours = api::channel_exporter_binding(*transport->connection());
    ASSERT_TRUE(ours);
    const auto records = relay_->transport().connections();
    // Exactly one connection is expected, so the front record read below must be the one this test
    // opened.
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(records.front().exporters);
    // The client's value is copied into a vector only so that it can be compared with the vector
    // the relay recorded.
    EXPECT_EQ(records.front().exporters->version_169, std::vector<std::uint8_t>(ours->begin(), ours->end()));

    EXPECT_EQ(network::connection::read_relay_identity(*channel->relay_identity), relay_text());
    EXPECT_EQ(channel->channel_identity, key);
    EXPECT_EQ(channel->connection, address());
    EXPECT_EQ(channel->client_max_bytes_per_second, 250'000u);
    EXPECT_EQ(node().attached_clients(), std::vector<std::string>{key});
    ASSERT_TRUE(channel->channel && channel->channel->bandwidth);
    // The bandwidth state keeps the assignment as the relay sent it, while the checks below look
    // at the rates that the pacing objects derive from it.
    EXPECT_EQ(channel->channel->bandwidth->installed, pacing_assignment());

    // The relay's rates reached the identity's own pacing objects.
    const auto entry = channel_identity(key);
    EXPECT_EQ(entry.upload_pacing->effective_policy().bytes_per_second, 1'000'000u);
    EXPECT_EQ(
        entry.download_pacing->view().effective,
        (client::EffectivePacingPolicy{.active = true, .bytes_per_second = 2'000'000, .work_quantum_bytes = 16'384}));
    ASSERT_TRUE(channel->secrets);
    // Deriving the public key again from the stored secret shows that the two halves belong
    // together, which comparing their presence alone would not.
    EXPECT_EQ(relay::crypto::x25519_public_key(channel->secrets->ephemeral_secret), channel->secrets->ephemeral_public);
}

// Three set-ups are tried: a foreign session manager, a transport that was never connected and one
// closed after connecting. The request count is read once at the end and covers all three.
TEST_F(RelayChannelTest, SetUpRefusesAChannelItCannotUseBeforeAnyStream) {
    const std::string key = add_identity(2);
    const std::string other = add_identity(3);
    auto mismatched = setup(key, connect());
    // Only the session manager comes from the second identity. The rest of the set-up fits the
    // first one and the transport is connected, so the mismatch is the one reason left to refuse.
    mismatched.owner.peer_sessions = channel_identity(other).peer_sessions;
    EXPECT_EQ(message_of(run(relay_channel::run_relay_channel_handshake(mismatched))),
              "peer session manager identity does not match the channel identity");
    EXPECT_EQ(message_of(run(relay_channel::run_relay_channel_handshake(
                  setup(key, std::make_shared<network::connection::RelayTransport>())))),
              "relay transport is not connected before the channel handshake");
    // A transport that was connected and then closed must give the same refusal as one that never
    // connected.
    auto closed = connect();
    closed->close();
    EXPECT_EQ(message_of(set_up_channel(key, closed)), "relay transport is not connected before the channel handshake");
    EXPECT_EQ(node().requests(), 0u);
}

// A refused answer must leave both directions unpaced: the download policy stays inactive and the
// upload rate has no value.
TEST_F(RelayChannelTest, AFailedSetUpLeavesNoPolicyBehind) {
    const std::string key = add_identity(4);
    // An empty vector is an answer of zero bytes. It differs from std::nullopt, with which other
    // tests make the relay stay silent until a time limit ends the wait.
    script([](const ScriptedOpening&) { return std::vector<std::uint8_t>{}; });
    EXPECT_EQ(message_of(set_up_channel(key, connect())), "relay handshake response is empty");
    EXPECT_FALSE(channel_identity(key).download_pacing->view().effective.active);
    EXPECT_FALSE(channel_identity(key).upload_pacing->effective_policy().bytes_per_second);
}

// One scripted answer and the refusal it must meet.
struct AnswerRow {
    // Shown by SCOPED_TRACE, so a failing check names the row it came from.
    std::string name;
    // Called once the relay has the opening, because an answer has to be built from values of that
    // very handshake. The second argument is the key of the relay under test, which a row may use
    // for signing or replace with another.
    std::function<std::vector<std::uint8_t>(const ScriptedOpening&, const relay::crypto::IdentityKey& relay)> answer;
    // Compared for equality with the whole error message, so a row that is refused by a different
    // check fails the test.
    std::string refusal;
};

// Copies the honest record, applies the change and only then encodes and wraps it with the given
// key. The signature therefore covers the changed record, and a refusal comes from the change and
// not from a broken envelope. Passing another key gives an answer that is consistent for that
// other relay.
std::vector<std::uint8_t> answer_with(const relay::crypto::IdentityKey& relay,
                                      const std::function<void(api::ChannelHandshakeRecord&)>& change,
                                      const ScriptedOpening& opening) {
    auto record = opening.answer;
    change(record);
    return envelope_around(relay, relay.text(), block_of(relay.text(), encoded(record)));
}

// The rows work at different depths: some return raw bytes, some wrap an honest block in a wrong
// envelope, and those made with changed() alter the record inside an otherwise honest answer.
std::vector<AnswerRow> answer_rows() {
    using Record = api::ChannelHandshakeRecord;
    // Makes a row's answer from an edit of the record. The edit is captured by value because the
    // row is used after this function has returned.
    const auto changed = [](std::function<void(Record&)> change) {
        return [change](const ScriptedOpening& opening, const relay::crypto::IdentityKey& relay) {
            return answer_with(relay, change, opening);
        };
    };
    // The block the relay would honestly send, for rows whose fault lies in the block's additions
    // or in the envelope around it.
    const auto honest_block = [](const ScriptedOpening& opening, const relay::crypto::IdentityKey& relay) {
        return block_of(relay.text(), encoded(opening.answer));
    };
    return {
        {"NotAnEnvelope", [](const ScriptedOpening&, const auto&) { return std::vector<std::uint8_t>(64, 0x5a); },
         "relay handshake envelope signature is invalid"},
        {"SignedByAnotherKey",
         [=](const ScriptedOpening& opening, const auto& relay) {
             // The envelope names the right relay but is signed with the stranger's key, so only
             // the signature can give it away.
             return envelope_around(stranger(), relay.text(), honest_block(opening, relay));
         },
         "relay handshake envelope signature is invalid"},
        {"StaleTimestamp",
         [](const ScriptedOpening& opening, const auto& relay) {
             // The block is dated 60 seconds back while its envelope is otherwise honest. The date
             // is taken from the system clock, not from the manual clock that drives the time
             // limits.
             return envelope_around(relay, relay.text(),
                                    block_of(relay.text(), encoded(opening.answer),
                                             std::chrono::system_clock::now() - std::chrono::seconds(60)));
         },
         "relay handshake block proof or timestamp is invalid"},
        {"CommandSignatureOfZeros",
         [=](const ScriptedOpening& opening, const auto& relay) {
             return envelope_around(relay, relay.text(), honest_block(opening, relay),
                                    {.zero_command_signature = true});
         },
         "invalid channel handshake command binding"},
        {"OtherCommand",
         [=](const ScriptedOpening& opening, const auto& relay) {
             return envelope_around(relay, relay.text(), honest_block(opening, relay), {.command = 5});
         },
         "unexpected channel handshake command"},
        {"TargetedEnvelope",
         [=](const ScriptedOpening& opening, const auto& relay) {
             // The target is the client's own identity, so the envelope is refused for having a
             // target at all, not for naming the wrong one.
             return envelope_around(relay, relay.text(), honest_block(opening, relay),
                                    {.target = opening.client_identity});
         },
         "channel handshake contains unexpected envelope fields"},
        {"RoutedBlock",
         [=](const ScriptedOpening& opening, const auto& relay) {
             // The route is added before the envelope is made, so the envelope is signed over the
             // routed block and the signature check does not hide the refusal expected here.
             auto block = honest_block(opening, relay);
             block.route = {std::vector<std::uint8_t>(8, 1)};
             return envelope_around(relay, relay.text(), std::move(block));
         },
         "channel handshake block is not envelope-bound"},
        {"AnotherAuthorNamed", changed([](Record& r) { r.identity = stranger().text(); }),
         "channel handshake author mismatch"},
        {"OpeningPhase", changed([](Record& r) {
             // The peer challenge and the bandwidth assignment are cleared together with the
             // phase, and the refusal expected is still the one for the phase.
             r.phase = api::ChannelHandshakePhase::Opening;
             r.peer_challenge.reset();
             r.initial_bandwidth_assignment.reset();
         }),
         "invalid channel handshake phase"},
        {"ClientRole", changed([](Record& r) {
             // The announcement and the assignment are cleared along with the role change, and the
             // refusal must name the role.
             r.role = api::ChannelHandshakeRole::Client;
             r.relay_announcement.reset();
             r.initial_bandwidth_assignment.reset();
         }),
         "invalid channel handshake role"},
        {"OtherExporterBinding", changed([](Record& r) { r.exporter_binding.fill(0x33); }),
         "channel handshake exporter binding mismatch"},
        {"OtherExpectedPeer", changed([](Record& r) { r.expected_peer = stranger().text(); }),
         "channel handshake expected peer mismatch"},
        {"OtherPeerChallenge", changed([](Record& r) { r.peer_challenge->fill(0x77); }),
         "channel handshake peer challenge mismatch"},
        {"NoHandshakeInTheBlock",
         [](const ScriptedOpening&, const auto& relay) {
             // Envelope and block are honest here, but the 40 bytes inside are no handshake
             // record. The refusal differs from those for a record that decodes and then fails a
             // check.
             return envelope_around(relay, relay.text(), block_of(relay.text(), std::vector<std::uint8_t>(40, 7)));
         },
         "relay did not complete the authenticated channel handshake"},
        {"Empty", [](const ScriptedOpening&, const auto&) { return std::vector<std::uint8_t>{}; },
         "relay handshake response is empty"},
        {"OneByteTooLong",
         [](const ScriptedOpening&, const auto&) {
             // One byte over the stream limit. The refusal is about the length, so the content of
             // the bytes plays no part.
             return std::vector<std::uint8_t>(relay::protocol::kMaxStreamBytes + 1, 0x11);
         },
         "stream too long"},
    };
}

// All rows run over one connection, which also shows that a refused answer does not spoil the
// connection for the handshakes after it.
TEST_F(RelayChannelTest, EveryBrokenAnswerIsRefusedWithItsOwnText) {
    const std::string key = add_identity(5);
    const auto relay_connection = connected_relay(key);
    ASSERT_TRUE(relay_connection);
    const auto& relay_key = node().identity();
    for (const auto& row : answer_rows()) {
        SCOPED_TRACE(row.name);
        // Capturing by reference works because run() finishes the handshake before the loop moves
        // on, so the row and the relay's key are still there when the relay calls the script. The
        // optional marks that there is an answer; an empty one would mean silence.
        script([&](const ScriptedOpening& opening) { return std::optional(row.answer(opening, relay_key)); });
        const auto answer = run(relay_channel::request_relay_handshake(relay_connection->channel_view));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message(), row.refusal);
    }
    // The connection is still good for an honest answer.
    script(nullptr);
    EXPECT_TRUE(run(relay_channel::request_relay_handshake(relay_connection->channel_view)));
}

// The replayed envelope is a real one, signed by the right relay and accepted on its own
// connection. What gives it away on the second connection is the exporter binding, which belongs
// to the first.
TEST_F(RelayChannelTest, AnAnswerReplayedFromAnotherConnectionIsRefused) {
    const std::string key = add_identity(6);
    auto first = connected_relay(key);
    ASSERT_TRUE(first);
    auto captured = std::make_shared<std::vector<std::uint8_t>>();
    // The relay still sends its honest envelope and the script only keeps a copy. The copy sits
    // behind a shared pointer because this script fills it and the next one reads it.
    script([captured](const ScriptedOpening& opening) {
        *captured = opening.envelope;
        return std::optional(opening.envelope);
    });
    ASSERT_TRUE(run(relay_channel::request_relay_handshake(first->channel_view)));
    ASSERT_FALSE(captured->empty());
    script([captured](const ScriptedOpening&) { return std::optional(*captured); });
    EXPECT_EQ(message_of(set_up_channel(key, connect())), "channel handshake exporter binding mismatch");
}

TEST_F(RelayChannelTest, ARelayThatNeverAnswersTimesOutAfterFiveSeconds) {
    const std::string key = add_identity(7);
    const auto relay_connection = connected_relay(key);
    ASSERT_TRUE(relay_connection);
    script([](const ScriptedOpening&) { return std::nullopt; });
    auto handshake = runtime_.spawn(relay_channel::request_relay_handshake(relay_connection->channel_view));
    // One request belongs to the set-up in connected_relay() and the second to this handshake.
    // Waiting for the sleeper matters as well: if the manual clock moved before the deadline was
    // armed, the time advanced would not count towards it.
    ASSERT_TRUE(eventually([&] { return node().requests() == 2 && clock_->sleepers() == 1; }));
    // One millisecond short of the limit, the handshake must still be waiting. The real sleep
    // gives the runtime a chance to end it too early, and the last millisecond then has to end it.
    clock_->advance(relay_channel::kHandshakeAnswerTimeout - 1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(handshake.is_finished());
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return handshake.is_finished(); }));
    const auto answer = handshake.try_join();
    // Three layers are checked in turn: the task has finished, it was joined without failure, and
    // the handshake result inside holds an error.
    ASSERT_TRUE(answer && *answer && !(*answer)->has_value());
    EXPECT_EQ((*answer)->error().message(), "relay handshake response timed out");
}

// A missing assignment is not an error: the probe reports the relay alive, yet the policies
// installed by the set-up are withdrawn in both directions.
TEST_F(RelayChannelTest, AnAnswerWithoutAssignmentClearsTheConnectionsPolicies) {
    const std::string key = add_identity(8);
    const auto relay_connection = connected_relay(key);
    ASSERT_TRUE(relay_connection);
    const auto pacing = channel_identity(key);
    // The set-up must have installed a policy first, or the checks for its removal below would
    // pass without showing anything.
    ASSERT_TRUE(pacing.download_pacing->view().effective.active);
    const auto& relay_key = node().identity();
    script([&](const ScriptedOpening& opening) {
        return std::optional(answer_with(
            relay_key, [](api::ChannelHandshakeRecord& r) { r.initial_bandwidth_assignment.reset(); }, opening));
    });
    const auto verdict = run(relay_channel::probe_relay_path_liveness(relay_connection->channel_view));
    ASSERT_TRUE(verdict.alive) << verdict.alive.error().message();
    EXPECT_EQ(verdict.view.channel, relay_connection->channel_view.channel);
    EXPECT_FALSE(pacing.download_pacing->view().effective.active);
    EXPECT_FALSE(pacing.upload_pacing->effective_policy().bytes_per_second);
    EXPECT_EQ(relay_connection->channel_view.channel->bandwidth->installed, std::nullopt);

    // Without a script the relay gives its own answer again, assignment included, so the next
    // probe on the same channel must bring the rate back.
    script(nullptr);
    ASSERT_TRUE(run(relay_channel::probe_relay_path_liveness(relay_connection->channel_view)).alive);
    EXPECT_EQ(pacing.download_pacing->view().effective.bytes_per_second, 2'000'000u) << "installed again";
}

// The order of the three cases matters: the transport is closed last, since no handshake can run
// on this connection afterwards.
TEST_F(RelayChannelTest, TheProbeFailsForASilentChangedOrVanishedRelay) {
    const std::string key = add_identity(9);
    const auto relay_connection = connected_relay(key);
    ASSERT_TRUE(relay_connection);
    const auto& view = relay_connection->channel_view;

    script([](const ScriptedOpening&) { return std::nullopt; });
    auto silent = runtime_.spawn(relay_channel::probe_relay_path_liveness(view));
    // The probe's own bound and the handshake's answer deadline.
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 2; }));
    // Two time limits are pending on the manual clock when it moves. The message checked below
    // tells which one ended the probe: it must be the probe's own text and not the handshake's
    // "relay handshake response timed out".
    clock_->advance(relay_channel::kLivenessProbeTimeout);
    ASSERT_TRUE(eventually([&] { return silent.is_finished(); }));
    const auto timed_out = silent.try_join();
    ASSERT_TRUE(timed_out && *timed_out && !(*timed_out)->alive);
    EXPECT_EQ((*timed_out)->alive.error().message(), "relay path liveness probe timed out");

    // Another relay's answer, correct in every other way.
    script([](const ScriptedOpening& opening) {
        // The key, the text in the envelope and the identity in the record all belong to the
        // stranger, so the answer is consistent in itself. Only the comparison with the relay
        // already known on this connection can refuse it.
        return std::optional(answer_with(
            stranger(),
            [](api::ChannelHandshakeRecord& r) {
                r.identity = stranger().text();
                r.initial_bandwidth_assignment.reset();
            },
            opening));
    });
    EXPECT_EQ(run(relay_channel::probe_relay_path_liveness(view)).alive.error().message(),
              "relay path liveness identity changed");
    EXPECT_EQ(network::connection::read_relay_identity(*view.relay_identity), relay_text()) << "nothing stored";

    relay_connection->channel_view.transport->close();
    EXPECT_EQ(run(relay_channel::probe_relay_path_liveness(view)).alive.error().message(),
              "relay connection disappeared before handshake");
}

// A second identity joins a connection that the first one set up. It shares what belongs to the
// connection and gets what belongs to an identity for itself.
TEST_F(RelayChannelTest, AFurtherIdentityMakesItsOwnHandshakeAgainstTheKnownRelay) {
    const std::string key = add_identity(10);
    const std::string other = add_identity(11);
    const auto relay_connection = connected_relay(key);
    ASSERT_TRUE(relay_connection);
    const auto view =
        run(relay_channel::authenticate_identity_view(relay_connection->channel_view, channel_identity(other)));
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->channel_identity, other);
    EXPECT_EQ(view->relay_identity, relay_connection->channel_view.relay_identity) << "shared with the connection";
    EXPECT_EQ(view->identity_channels, relay_connection->channel_view.identity_channels);
    // The channel is kept per identity, so the second identity must not be given the first one's,
    // although both use the same relay and table.
    EXPECT_NE(view->channel, relay_connection->channel_view.channel);
    EXPECT_EQ(channel_identity(other).download_pacing->view().effective.bytes_per_second, 2'000'000u);
    // One request for the first identity's set-up and one for this view: the second identity went
    // through a handshake of its own instead of borrowing the first one's result.
    EXPECT_EQ(node().requests(), 2u);

    // The same registration again shares its identity channel.
    const auto again =
        run(relay_channel::authenticate_identity_view(relay_connection->channel_view, channel_identity(other)));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->channel, view->channel);
    EXPECT_NE(again->secrets, view->secrets) << "each view has its own keys";

    // A relay proving another identity on this connection.
    script([](const ScriptedOpening& opening) {
        // The identity passed in already has a channel in the table, so this also shows that an
        // existing channel does not spare the relay from proving who it is.
        return std::optional(answer_with(
            stranger(),
            [](api::ChannelHandshakeRecord& r) {
                r.identity = stranger().text();
                r.initial_bandwidth_assignment.reset();
            },
            opening));
    });
    EXPECT_EQ(message_of(run(
                  relay_channel::authenticate_identity_view(relay_connection->channel_view, channel_identity(other)))),
              "identity view authenticated a different relay");

    // A connection whose relay is not known yet refuses before any stream.
    auto unknown = relay_connection->channel_view;
    // The view is a copy, and giving it a new cell and a new table leaves those of the live
    // connection untouched. The transport is still connected, so the missing relay identity is
    // what refuses.
    unknown.relay_identity = std::make_shared<network::connection::RelayIdentityCell>();
    unknown.identity_channels = std::make_shared<network::connection::IdentityChannelTable>();
    // Earlier handshakes have already been counted, so the number is noted here and compared
    // afterwards instead of being checked against zero.
    const std::size_t requests = node().requests();
    EXPECT_EQ(message_of(run(relay_channel::authenticate_identity_view(unknown, channel_identity(other)))),
              "relay identity is unavailable");
    EXPECT_EQ(node().requests(), requests);
}

// The connection is set up before the permits are taken, so only the handshake started below has
// to wait for one.
TEST_F(RelayChannelTest, AFifthHandshakeWaitsForTheJobGateBeforeVerifying) {
    const std::string key = add_identity(12);
    const auto relay_connection = connected_relay(key);
    ASSERT_TRUE(relay_connection);
    // Four jobs run (held here) from the moment the relay has the request,
    // so the answer arrives with no permit left for its check.
    auto held = std::make_shared<std::optional<rt::SemaphorePermit>>();
    // The permits are kept in a shared optional so that they outlive the script's call and the
    // test can give them back when it chooses.
    script([held](const ScriptedOpening& opening) {
        // Takes the whole budget in one step and does not wait for it. If that failed, the holder
        // would stay empty and the check of held further down would stop the test.
        auto permits = relay::pow::producer_budget().try_acquire(relay::pow::producer_budget_permits);
        if (permits) held->emplace(std::move(*permits));
        return std::optional(opening.envelope);
    });
    auto handshake = runtime_.spawn(relay_channel::request_relay_handshake(relay_connection->channel_view));
    // One waiter on the budget shows that the answer has arrived and that the handshake is now
    // queued for its check, so the pause that follows tests the gate and not a slow relay.
    ASSERT_TRUE(eventually([&] { return relay::pow::producer_budget().waiting() == 1; }));
    ASSERT_TRUE(held->has_value());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(handshake.is_finished());
    // Destroying the permits returns them to the budget, and the waiting handshake can then go on
    // to verify the honest answer it already holds.
    held->reset();
    ASSERT_TRUE(eventually([&] { return handshake.is_finished(); }));
    const auto answer = handshake.try_join();
    ASSERT_TRUE(answer && *answer && (*answer)->has_value());
    EXPECT_EQ((**answer)->relay_identity, relay_text());
}

TEST(RelayChannelSettings, TheAnnouncedRateIsTheScalingTargetRoundedDown) {
    relay::config::NetworkConfig config;
    // A fraction is dropped, so 250000.75 gives 250000, but the result never goes below 1: 0.5, -3
    // and a value that is not a number all give 1. A rate too large for 64 bits, such as 1e30,
    // becomes the largest 64-bit value.
    const std::vector<std::pair<double, std::uint64_t>> rows{
        {250'000.75, 250'000u}, {0.5, 1u}, {-3, 1u}, {std::nan(""), 1u}, {1e30, ~std::uint64_t{0}}, {1, 1u}};
    for (const auto& [rate, announced] : rows) {
        config.scaling.target_bps = rate;
        EXPECT_EQ(relay_channel::client_max_bytes_per_second(config), announced) << rate;
    }
}

TEST(RelayChannelSettings, TheHandshakeIsMinedAtThePolicyWithTheExpressMinimum) {
    rt::Runtime runtime(rt::Runtime::current_thread());
    // Each case starts from a fresh copy of the test configuration and replaces only the client
    // handshake difficulty, so no case can affect the next one.
    const auto difficulty_for = [&](relay::config::DifficultySettings client) {
        auto config = std::make_shared<relay::config::NetworkConfig>(*test_network_config());
        config->difficulty.client_handshake = {client};
        const auto circuits = relay::circuit::new_circuit_manager(config, rt::system_clock(), runtime.handle());
        return relay_channel::handshake_difficulty(*circuits);
    };
    using relay::config::PowModeCode;
    // The policy is in express mode like the minimum, so the two are compared, and the policy's 3
    // bits must come out unchanged.
    const auto express_three = difficulty_for(
        {.mode = PowModeCode::express, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 3, .hash_len_chars = 32});
    ASSERT_TRUE(express_three);
    EXPECT_EQ(express_three->n_bits, 3u) << "the harder one wins";
    EXPECT_TRUE(express_three->express);
    // In normal mode the express minimum does not apply, so the 2 bits are neither raised nor
    // switched to express.
    const auto argon = difficulty_for(
        {.mode = PowModeCode::normal, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 2, .hash_len_chars = 32});
    ASSERT_TRUE(argon);
    EXPECT_FALSE(argon->express) << "another mode: the policy's stands";
    EXPECT_EQ(argon->n_bits, 2u);
    // A difficulty of 99 bits must come back as a proof-of-work error and must not be cut down to
    // a usable value.
    const auto broken = difficulty_for(
        {.mode = PowModeCode::express, .t_cost = 1, .m_cost = 8, .p_cost = 1, .n_bits = 99, .hash_len_chars = 32});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, relay_channel::RelayChannelError::Kind::ProofOfWork);
}

}  // namespace
}  // namespace korvane::corvat::test
