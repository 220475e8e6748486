// The session receive path at the peer: what the owner seals crosses the
// testbed's relay, passes every receive check, is opened, paced and
// committed; then one row per receive check in its order, each refusing
// with its own text (and the edges of the access lists and the timestamp
// window accepted where they should be), the last sequence number, and the
// refusals of a replayed packet.
#include "corvat/client/session/receive/session_receive.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvat/client/session/receive/authenticated_delivery.hpp"
#include "relay/wire/recycled_buffers.hpp"
#include "support/session_receiving.hpp"

namespace korvane::corvat::client {
namespace {

using namespace std::chrono_literals;
using test::SessionReceiving;
using test::text_of;
using Bytes = std::vector<std::uint8_t>;
namespace access_control = relay::access_control;
namespace session = relay::session;

// The bytes follow their position modulo 256, so a shifted or cut plaintext compares unequal. At i
// = 23 the value is 258, which the cast stores as 2.
Bytes payload_of(std::size_t size) {
    Bytes payload(size);
    for (std::size_t i = 0; i < size; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 11 + 5);
    return payload;
}

// One receiver serves all three sizes, so the later rounds also run against a replay window and a
// credit balance that earlier deliveries have already changed.
TEST(SessionReceive, WhatTheOwnerSealsIsReceivedPacedAndCommittedAtThePeer) {
    SessionReceiving r;
    apply_download_bandwidth_policy(*r.pacing, 1, relay::circuit::PacerPolicy{1'000'000, 8192});
    for (const std::size_t size : {std::size_t{1}, std::size_t{1200}, std::size_t{65'536}}) {
        SCOPED_TRACE(size);
        const Bytes arrived = r.forwarded(payload_of(size));
        auto packet = r.receive(arrived);
        ASSERT_TRUE(packet) << text_of(packet);
        EXPECT_EQ(packet->owner_text(), r.owner.identity.text());
        EXPECT_EQ(packet->opened.plaintext, payload_of(size));
        EXPECT_EQ(packet->opened.session, r.receiving);
        EXPECT_EQ(packet->session_id, r.receiving->session_id());
        EXPECT_EQ(packet->session_expiry, r.receiving->expiry());
        EXPECT_EQ(packet->wire_length, arrived.size());
        EXPECT_EQ(packet->block_timestamp, SessionReceiving::timestamp_of(arrived));
        // Copied out now because the packet is moved into the delivery below, while the number is
        // needed again after it.
        const std::uint64_t sequence = packet->opened.sequence;
        EXPECT_TRUE(r.receiving->replay_window().check_replay(sequence)) << "receiving commits nothing";

        // Read just before the delivery, so the difference taken afterwards is what this packet
        // was charged. One wire byte costs 1,000,000,000 units: an envelope of 1,500 bytes would
        // cost 1,500,000,000,000.
        const auto credit_before = r.pacing->view().credit;
        const auto delivered = r.deliver_now(std::move(*packet));
        ASSERT_TRUE(delivered) << text_of(delivered);
        EXPECT_EQ(delivered->plaintext, payload_of(size));
        EXPECT_EQ(delivered->owner_text(), r.owner.identity.text());
        EXPECT_EQ(delivered->sequence, sequence);
        EXPECT_EQ(delivered->session_context, relay::crypto::labels::peer_session_context());
        EXPECT_EQ(credit_before - r.pacing->view().credit, PacingUnits{arrived.size()} * 1'000'000'000)
            << "the wire length is paid for";
        // check_replay succeeds while a number is free, so the same call that held before the
        // delivery has to fail after it.
        EXPECT_FALSE(r.receiving->replay_window().check_replay(sequence)) << "delivery commits the number";
    }
}

// The plaintext opens into storage an earlier packet gave back: a shorter
// packet after a longer one carries exactly its own bytes, none of the
// longer one's, and a packet that fails to open hands nothing on.
TEST(SessionReceive, APlaintextInStorageGivenBackCarriesOnlyItsOwnBytes) {
    SessionReceiving r;
    // A filler unlike the pattern of payload_of, and 500 bytes longer than the next payload, so
    // bytes left over from this packet would show in the comparison.
    const Bytes longer(3000, 0xEE);
    auto first = r.receive(r.forwarded(longer));
    ASSERT_TRUE(first) << text_of(first);
    auto delivered = r.deliver_now(std::move(*first));
    ASSERT_TRUE(delivered) << text_of(delivered);
    EXPECT_EQ(delivered->plaintext, longer);
    // The pool is reached through free functions and may already hold buffers, so the checks
    // compare against this count and not against zero.
    const std::size_t idle = relay::wire::recycled_bytes_idle();
    relay::wire::recycle_bytes(std::move(delivered->plaintext));
    // An ASSERT, because the later counts mean nothing unless this buffer really went into the
    // pool.
    ASSERT_EQ(relay::wire::recycled_bytes_idle(), idle + 1);

    auto second = r.receive(r.forwarded(payload_of(2500)));
    ASSERT_TRUE(second) << text_of(second);
    EXPECT_EQ(relay::wire::recycled_bytes_idle(), idle) << "the plaintext took storage from the pool";
    EXPECT_EQ(second->opened.plaintext, payload_of(2500));

    // A payload that does not open: refused, its storage back in the pool.
    relay::session::OpenedSessionPayload& opened = second->opened;
    // Gives the second plaintext back, so the pool stands at idle + 1 again before the failing
    // receive. The same count afterwards shows that the refusal kept no buffer.
    relay::wire::recycle_bytes(std::move(opened.plaintext));
    auto block = r.owner_block(payload_of(2500));
    // Damages the sealed bytes after sealing. The block is then mined again and proved as changed,
    // so the proof of work and the endpoint proof both hold and only opening the payload can fail.
    block.data.back() ^= 1;
    block = SessionReceiving::mined(std::move(block));
    EXPECT_EQ(text_of(r.receive(r.proved(block, *r.sending))), "Encrypted payload authentication failed");
    EXPECT_EQ(relay::wire::recycled_bytes_idle(), idle + 1);
}

TEST(SessionReceive, AReplayedPacketIsRefused) {
    SessionReceiving r;
    const Bytes arrived = r.forwarded(payload_of(100));
    // Two copies in flight: both pass the checks, only one is delivered.
    auto first = r.receive(arrived);
    // Accepted although it carries the same number as the first, because receiving does not
    // reserve a number.
    auto second = r.receive(arrived);
    ASSERT_TRUE(first) << text_of(first);
    ASSERT_TRUE(second) << text_of(second);
    EXPECT_EQ(text_of(r.deliver_now(std::move(*first))), "delivered");
    // This copy passed its replay check while the number was still free, so the commit has to
    // check once more; without that, both copies would be delivered.
    EXPECT_EQ(text_of(r.deliver_now(std::move(*second))), "Session record is duplicate or stale");
    // A copy that comes after the commit is refused by the endpoint proof.
    EXPECT_EQ(text_of(r.receive(arrived)), "Session record is duplicate or stale");
}

TEST(SessionReceive, TheLastSequenceNumberIsReceivedAndNoneBeyondIt) {
    // Starts the session at 2^22 - 1, the highest number allowed, so the first packet sealed takes
    // it.
    SessionReceiving r(4'194'303);
    auto last = r.receive(r.forwarded(payload_of(64)));
    ASSERT_TRUE(last) << text_of(last);
    EXPECT_EQ(last->opened.sequence, 4'194'303u);
    EXPECT_EQ(text_of(r.deliver_now(std::move(*last))), "delivered");

    // A proof numbered 2^22, made under the owner's end of the session.
    auto block = r.owner_block(payload_of(64));
    // Encoded once and used twice: the proof covers the hash of these bytes, and the envelope has
    // to carry the same bytes for the proof to match.
    const auto encoded = relay::wire::encode_block(block).value();
    // Made directly from the session record with the limit itself as the number, 4,194,304, one
    // past the last that was delivered.
    const auto beyond = session::authenticate_session_packet(
        r.sending->record(), session::kSessionSequenceLimit,
        session::SessionPacketContext{relay::crypto::blake3_hash(encoded.bytes())});
    ASSERT_TRUE(beyond);
    // The endpoint proof goes in the second slot, behind a blank first one. The rows below that
    // assemble an envelope by hand use the same layout.
    const std::vector<session::SessionProofFields> proofs{session::SessionProofFields{}, *beyond};
    const auto envelope = session::encode_session_envelope(r.owner.identity.text(), encoded.bytes(), proofs,
                                                           r.peer.identity.text(), std::nullopt);
    EXPECT_EQ(text_of(r.receive(envelope.value().bytes())), "Session sequence is exhausted");
}

struct ReceiveRow {
    const char* name;
    // Prepares the receiver and returns what arrives.
    std::function<Bytes(SessionReceiving&)> arrange;
    std::string expected;  // "accepted" or the refusal's text
};

void PrintTo(const ReceiveRow& row, std::ostream* out) {
    *out << row.name;
}

class SessionReceiveChecks : public ::testing::TestWithParam<ReceiveRow> {};

// Each row gets a fresh receiver, so a list, clock or manager changed by one row does not reach
// the next.
TEST_P(SessionReceiveChecks, RefuseInTheirOrder) {
    const ReceiveRow& row = GetParam();
    SessionReceiving r;
    const Bytes arrived = row.arrange(r);
    // Taken after arrange, which may change the session or the clocks, and compared instead of
    // assumed, so the check also holds for rows where number 0 is not free to begin with.
    const auto before = r.receiving->replay_window().check_replay(0);
    EXPECT_EQ(text_of(r.receive(arrived)), row.expected);
    EXPECT_EQ(r.receiving->replay_window().check_replay(0), before) << "receiving commits nothing";
}

Bytes sealed(SessionReceiving& r) {
    return r.forwarded(payload_of(64));
}

// A block by the owner with the given changes, proved to the peer.
Bytes proved_block(SessionReceiving& r, const std::function<void(relay::wire::Block&)>& change) {
    // The change is applied to a finished block and the proof is made afterwards, so the proof
    // always fits the changed block. The proof of work does not follow along: a change to the data
    // has to mine the block again itself.
    auto block = r.owner_block(payload_of(64));
    change(block);
    return r.proved(block, *r.sending);
}

// The groups follow the order of the checks. A row is built to pass the checks before its own, or
// breaks a later one as well to show which of the two answers.
const ReceiveRow kChecks[] = {
    // 1. The recipient stage.
    {"AnEnvelopeForAnotherRecipient",
     [](SessionReceiving& r) {
         // The stage now expects the owner as recipient, while the envelope is still addressed to
         // the peer.
         r.context.recipient_stage = {session::RecipientStage::Recipient{r.owner.identity.text()}};
         return sealed(r);
     },
     "Session envelope recipient fields are invalid for the recipient stage"},
    {"AFinalRecipientsEnvelopeAtAFirstHop",
     [](SessionReceiving& r) {
         r.context.recipient_stage = {session::RecipientStage::FirstHop{}};
         return sealed(r);
     },
     "Session envelope recipient fields are invalid for the recipient stage"},
    // 2. The access lists, before the timestamp.
    {"AnEnabledEmptyAllowList",
     [](SessionReceiving& r) {
         // With the wall clock lost as well, the timestamp check would also refuse. The access
         // text shows that the lists are consulted first.
         r.access = *access_control::identity_allow_list(true, {});
         r.wall.at(std::nullopt);
         return sealed(r);
     },
     "session packet owner is denied by access policy"},
    {"AnOwnerOnTheDenyList",
     [](SessionReceiving& r) {
         r.access.pub_key_blacklist.insert(r.owner.identity.text());
         return sealed(r);
     },
     "session packet owner is denied by access policy"},
    {"AnEnabledEmptyDenyListAndAnAllowListWithTheOwner",
     [](SessionReceiving& r) {
         // An enabled list that is empty works in opposite ways: an empty allow list admits
         // nobody, as the row above shows, and an empty deny list blocks nobody, as this one does.
         r.access = *access_control::identity_allow_list(true, {r.owner.identity.text()});
         r.access.pub_key_blacklist_enabled = true;
         return sealed(r);
     },
     "accepted"},
    // 3. The signed timestamp against the wall clock.
    {"ATimestampExactlyNineSecondsAhead",
     [](SessionReceiving& r) {
         // Sealed first because the clock is set relative to the packet's own timestamp. The
         // window is closed on one side and open on the other: for a timestamp of 100 s, the wall
         // clock may read from 91 s, included, up to but not including 109 s.
         const Bytes arrived = sealed(r);
         r.wall.at(SessionReceiving::timestamp_of(arrived) - 9 * test::kSecond);
         return arrived;
     },
     "accepted"},
    {"ATimestampJustUnderNineSecondsBehind",
     [](SessionReceiving& r) {
         const Bytes arrived = sealed(r);
         // One clock unit short of the open edge, the last reading that is still accepted.
         r.wall.at(SessionReceiving::timestamp_of(arrived) + 9 * test::kSecond - 1);
         return arrived;
     },
     "accepted"},
    {"ATimestampExactlyNineSecondsBehind",
     [](SessionReceiving& r) {
         const Bytes arrived = sealed(r);
         r.wall.at(SessionReceiving::timestamp_of(arrived) + 9 * test::kSecond);
         return arrived;
     },
     "session packet timestamp is outside tolerance"},
    {"ATimestampJustOverNineSecondsAhead",
     [](SessionReceiving& r) {
         const Bytes arrived = sealed(r);
         r.wall.at(SessionReceiving::timestamp_of(arrived) - 9 * test::kSecond - 1);
         return arrived;
     },
     "session packet timestamp is outside tolerance"},
    {"AWallClockThatCannotBeRead",
     [](SessionReceiving& r) {
         // Without a reading the age of the packet is unknown, and the packet is refused with the
         // same text as one outside the window.
         r.wall.at(std::nullopt);
         return sealed(r);
     },
     "session packet timestamp is outside tolerance"},
    // 5. The session the endpoint proof names.
    {"ASessionThePeerDoesNotHold",
     [](SessionReceiving& r) {
         // A new manager for the same identity holds no sessions, while the owner still seals
         // under the old one.
         r.context.peer_sessions = relay::circuit::new_peer_session_manager(r.context.identity, r.clock).value();
         return sealed(r);
     },
     "No active session exists"},
    {"AnExpiredSession",
     [](SessionReceiving& r) {
         const Bytes arrived = sealed(r);
         r.clock->advance(600s);
         // The session expires on the manual clock and the timestamp is judged by the wall clock.
         // Pinning the latter to the packet lets it pass the timestamp check and reach the expiry
         // check.
         r.wall.at(SessionReceiving::timestamp_of(arrived));
         return arrived;
     },
     "Session has expired"},
    // 6. The session's binding, before any authentication.
    {"ASessionUnderAnotherPeerSessionContext",
     [](SessionReceiving& r) {
         // The proof is made with the sending end of that other session, so it fits the session it
         // names; what differs is the context the session was set up under.
         session::Bytes32 other{};
         other.fill(0x77);
         auto pair = r.establish_peer_session(other);
         session::AuthenticatedSession from(std::move(pair.sending.value()));
         return r.proved(r.owner_block(payload_of(64)), from);
     },
     "session packet binding does not match its owner or recipient"},
    // 7, 8. Difficulty and proof of work, before the endpoint proof: the
    // changed block no longer matches the proof it was sent with.
    {"ABlockWhoseNonceMissesItsDifficulty",
     [](SessionReceiving& r) {
         auto block = r.owner_block(payload_of(64));
         Bytes bytes = r.proved(block, *r.sending);
         const auto decoded = session::decode_session_envelope(bytes);
         auto changed = relay::wire::Block::from_bytes((**decoded).block.bytes()).value();
         // Steps the nonce at least once and goes on while the result still happens to meet the
         // difficulty, which at a low difficulty a random nonce often does. Stopping after one
         // step would make the row fail now and then.
         do {
             ++changed.nonce;
         } while (relay::wire::block_has_valid_proof(
             relay::wire::parse_block_view(relay::wire::encode_block(changed).value().bytes()).value()));
         const auto proof = session::endpoint_proof(**decoded).value();
         const auto finished = relay::wire::encode_block(changed).value();
         const std::vector<session::SessionProofFields> proofs{session::SessionProofFields{}, proof};
         const auto envelope = session::encode_session_envelope(r.owner.identity.text(), finished.bytes(), proofs,
                                                                r.peer.identity.text(), std::nullopt);
         return Bytes(envelope->bytes().begin(), envelope->bytes().end());
     },
     "session packet proof of work is invalid"},
    // 9. The endpoint proof.
    {"AnEndpointProofForAnotherBlock",
     [](SessionReceiving& r) {
         // Built unchanged, only to take a genuine endpoint proof from it.
         Bytes bytes = proved_block(r, [](relay::wire::Block&) {});
         const auto decoded = session::decode_session_envelope(bytes);
         const auto proof = session::endpoint_proof(**decoded).value();
         // A complete block of its own with valid work, so it passes the proof-of-work check and
         // fails only against the borrowed proof.
         const auto other = r.owner_block(payload_of(65));
         const auto finished = relay::wire::encode_block(other).value();
         const std::vector<session::SessionProofFields> proofs{session::SessionProofFields{}, proof};
         const auto envelope = session::encode_session_envelope(r.owner.identity.text(), finished.bytes(), proofs,
                                                                r.peer.identity.text(), std::nullopt);
         return Bytes(envelope->bytes().begin(), envelope->bytes().end());
     },
     "Session authentication failed"},
    // 10, 11. The payload.
    {"ABlockWithoutAPayload",
     [](SessionReceiving& r) {
         return proved_block(r, [](relay::wire::Block& b) {
             // The work covers the data, so the block is mined again after the change, here and in
             // the next two rows; otherwise the proof-of-work check would refuse it before the
             // payload is looked at.
             b.data.clear();
             b = SessionReceiving::mined(std::move(b));
         });
     },
     "session packet payload is missing"},
    {"APayloadBeyondTheSessionLimit",
     [](SessionReceiving& r) {
         return proved_block(r, [](relay::wire::Block& b) {
             // One byte over the limit for sealed payloads. The filler was never sealed, so the
             // size text also shows that the length is checked before any attempt to open it.
             b.data.assign(session::kMaxSealedSessionPayload + 1, 0x41);
             b = SessionReceiving::mined(std::move(b));
         });
     },
     "Encrypted payload exceeds the supported size"},
    {"ATamperedPayload",
     [](SessionReceiving& r) {
         return proved_block(r, [](relay::wire::Block& b) {
             // Flips one bit inside the sealed bytes and keeps their length, so the size check
             // passes and authentication has to catch it.
             b.data[40] ^= 1;
             b = SessionReceiving::mined(std::move(b));
         });
     },
     "Encrypted payload authentication failed"},
    {"TheLargestPayload",
     [](SessionReceiving& r) {
         // The limit here is on the plaintext, a separate constant from the sealed limit above; a
         // payload of exactly this size must still fit once sealed.
         auto block = r.owner_block(payload_of(session::kMaxSessionPayload));
         return r.proved(block, *r.sending);
     },
     "accepted"},
};

INSTANTIATE_TEST_SUITE_P(Rows, SessionReceiveChecks, ::testing::ValuesIn(kChecks),
                         [](const ::testing::TestParamInfo<ReceiveRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::corvat::client
