// A relay's answer to this client's channel handshake, checked against
// what the client sent: either the answer's bytes as they came (first
// byte 0), or (first byte 1) the data of a block the relay mines and signs
// with the handshake command now, so that the handshake checks are reached
// whatever the time. What passes names the relay that signed it, answers
// as the relay, for this connection, this client and its challenge.
#include <cstdint>
#include <span>

#include "corvat/client/relay_channel/handshake_answer.hpp"
#include "corvat/relay_receive.hpp"
#include "relay/api/channel_binding.hpp"
#include "relay/protocol/constants.hpp"
#include "testbed/relay_node/shared_binding.hpp"

namespace {

using namespace korvane::fuzz::relay_receive;
using korvane::fuzz::Input;
using korvane::fuzz::require;
namespace api = korvane::relay::api;
namespace channel = korvane::corvat::client::relay_channel;

struct Ends {
    korvane::relay::crypto::IdentityKey relay = korvane::fuzz::seeded_identity(51);
    korvane::relay::crypto::IdentityKey client = korvane::fuzz::seeded_identity(52);
    std::shared_ptr<const api::ChannelBindingSource> binding =
        std::make_shared<korvane::testbed::relay_node::SharedBinding>(7);
    channel::AnswerExpectation expected{.local_identity = client.text(), .connection = binding, .challenge = {}};

    Ends() { expected.challenge.fill(0xC1); }

    // The honest answer's handshake record.
    api::ChannelHandshakeRecord answer() const {
        api::ChannelHandshakeRecord record;
        record.identity = relay.text();
        record.expected_peer = client.text();
        record.exporter_binding = api::channel_exporter_binding(*binding).value();
        record.challenge.fill(0xD2);
        record.relay_announcement = api::RelayAnnouncementRecord{443, true};
        record.phase = api::ChannelHandshakePhase::Answer;
        record.role = api::ChannelHandshakeRole::Relay;
        record.peer_challenge = expected.challenge;
        return record;
    }
};

Ends& ends() {
    static Ends instance;
    return instance;
}

Input with_mode(std::uint8_t mode, const Input& bytes) {
    Input out{mode};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    const auto& e = ends();
    const auto honest = api::encode_channel_handshake(e.answer()).value();
    auto other_client = e.answer();
    other_client.expected_peer = e.relay.text();
    auto opening = e.answer();
    opening.phase = api::ChannelHandshakePhase::Opening;
    opening.role = api::ChannelHandshakeRole::Client;
    opening.relay_announcement.reset();
    opening.peer_challenge.reset();
    const auto signed_honest = signed_packet(e.relay, mined_block(e.relay, honest), 2);
    return {with_mode(1, honest), with_mode(1, api::encode_channel_handshake(other_client).value()),
            with_mode(1, api::encode_channel_handshake(opening).value()), with_mode(0, signed_honest),
            with_mode(1, bytes_of("not a handshake"))};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto& e = ends();
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    Input answer;
    if (data[0] == 1) {
        answer = signed_packet(e.relay, mined_block(e.relay, Input(rest.begin(), rest.end())),
                               korvane::relay::protocol::kChannelHandshakeCommand);
    } else {
        answer.assign(rest.begin(), rest.end());
    }
    const auto verified = channel::verify_handshake_answer(answer, e.expected);
    if (!verified) return 0;
    require(verified->handshake.role == api::ChannelHandshakeRole::Relay);
    require(verified->handshake.phase == api::ChannelHandshakePhase::Answer);
    require(verified->handshake.peer_challenge == e.expected.challenge);
    require(verified->handshake.exporter_binding == api::channel_exporter_binding(*e.binding).value());
    require(verified->relay_identity == verified->handshake.identity);
    return 0;
}
