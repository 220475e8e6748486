/*
 * Exercises both directions of connection id handling, then the id generator and the endpoint
 * defaults. Ids received from the peer sit in a window counted from the one in use, and moving on
 * reports the range of sequences given up. Ids handed to the peer expire in batches, and a later
 * batch waits until the peer has retired the earlier one. Time is passed in as fixed instants and
 * the generator test uses a seeded random source, so those results repeat from run to run.
 */
#include <gtest/gtest.h>

#include "quic/cid/id_generator.hpp"
#include "quic/cid/local_id_state.hpp"
#include "quic/cid/remote_id_queue.hpp"
#include "quic/config/endpoint_settings.hpp"
#include "support/capture_trace.hpp"
#include "support/seeded_random.hpp"

namespace korvane::quic {
namespace {

// Eight copies of one byte, so that an id in a failed check shows its number directly.
ConnectionId cid(std::uint8_t n) {
    return ConnectionId(std::vector<std::uint8_t>(8, n));
}

IssuedId issued(std::uint64_t sequence) {
    ResetToken token;
    // The token's fill byte is one above the id's, so a token can't be mistaken for the id of the
    // same sequence. Both are cut to one byte, so helper ids repeat after 256 sequences.
    token.bytes.fill(static_cast<std::uint8_t>(sequence + 1));
    return IssuedId{sequence, cid(static_cast<std::uint8_t>(sequence)), token};
}

using Q = RemoteIdQueue;

TEST(RemoteIdQueue, WindowOfFive) {
    Q q(cid(0xee));
    // With sequence 0 in use the window covers 0 to 4. Sequence 4 is the last that fits although 1
    // to 3 are absent, because the distance counts and not the number held.
    EXPECT_TRUE(std::holds_alternative<Q::Accepted>(q.insert_remote_id(issued(4), 0)));
    EXPECT_TRUE(std::holds_alternative<Q::OverLimit>(q.insert_remote_id(issued(5), 0)));
    EXPECT_EQ(q.active_remote_id(), cid(0xee));

    // Only sequence 0 held: sequence 5 retiring everything below 1 is the
    // only id left, so it is put in use and 0..5 count as retired although
    // 1..4 never arrived.
    Q fresh(cid(0xee));
    auto r = fresh.insert_remote_id(issued(5), 1);
    ASSERT_TRUE(std::holds_alternative<Q::Accepted>(r));
    const auto& accepted = std::get<Q::Accepted>(r);
    ASSERT_TRUE(accepted.retired);
    // The end of the range is exclusive: 0 to 4 are given up and 5 is the id now in use. The reset
    // token returned with it belongs to that new id.
    EXPECT_EQ(accepted.retired->first, (RetiredRange{0, 5}));
    EXPECT_EQ(accepted.retired->second, issued(5).reset_token);
    EXPECT_EQ(fresh.active_sequence(), 5u);
    EXPECT_EQ(fresh.active_remote_id(), cid(5));
    // Below the window: refused, nothing changes.
    EXPECT_TRUE(std::holds_alternative<Q::AlreadyRetired>(fresh.insert_remote_id(issued(3), 0)));
    EXPECT_EQ(fresh.active_sequence(), 5u);

    // With sequence 4 held, retiring up to 2 moves to it.
    auto moved = q.insert_remote_id(issued(2), 2);
    ASSERT_TRUE(std::holds_alternative<Q::Accepted>(moved));
    EXPECT_EQ(std::get<Q::Accepted>(moved).retired->first, (RetiredRange{0, 2}));
    // Sequences 2 and 4 are both held at this point, and the lower one is taken into use.
    EXPECT_EQ(q.active_remote_id(), cid(2));
}

TEST(RemoteIdQueue, NextRemoteId) {
    Q q(cid(0xee));
    // With no spare id the queue reports nothing and keeps the current one.
    EXPECT_FALSE(q.next_remote_id());
    EXPECT_EQ(q.active_remote_id(), cid(0xee));
    // The ids arrive out of order, but are used by ascending sequence: first 1, then 3.
    q.insert_remote_id(issued(3), 0);
    q.insert_remote_id(issued(1), 0);
    auto next = q.next_remote_id();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, issued(1).reset_token);
    EXPECT_EQ(next->second, (RetiredRange{0, 1}));
    next = q.next_remote_id();
    ASSERT_TRUE(next);
    // Sequence 2 never arrived, yet it falls in the retired range {1, 3}, so moving past a gap
    // gives up the missing sequence as well.
    EXPECT_EQ(next->second, (RetiredRange{1, 3}));
    EXPECT_EQ(q.active_remote_id(), cid(3));
    EXPECT_FALSE(q.next_remote_id());
}

TEST(LocalIdState, RetirementScheduleAndRetire) {
    const Instant t0 = Instant::from_origin(Duration::from_secs(10));
    // One id, sequence 0, counts as issued from the start, which is why three more make four
    // below. Its 60 seconds run from the instant given here.
    LocalIdState state(8, Duration::from_secs(60), t0, 1);
    EXPECT_EQ(state.next_retirement_time(), t0 + Duration::from_secs(60));

    const IssuedId batch1[] = {issued(1), issued(2)};
    const IssuedId batch2[] = {issued(3)};
    state.record_new_local_ids(batch1, t0);  // same instant: merged with the first entry
    state.record_new_local_ids(batch2, t0 + Duration::from_secs(1));
    EXPECT_EQ(state.issued(), 4u);

    EXPECT_TRUE(state.on_local_id_timeout());  // retires 0..2
    EXPECT_EQ(state.retire_prior_to(), 3u);
    // The second batch was recorded one second later, so its expiry is 1 + 60 seconds after the
    // start.
    EXPECT_EQ(state.next_retirement_time(), t0 + Duration::from_secs(61));
    // The peer has not retired 0..2 yet: the next expiry waits.
    EXPECT_FALSE(state.on_local_id_timeout());
    EXPECT_EQ(state.retire_prior_to(), 3u);

    for (std::uint64_t s : {0, 1}) {
        // Four ids are out and the limit passed is 2. After 0 and 1 are retired, 2 and 3 remain,
        // which still meets the limit, so no replacement is asked for. Retiring 2 leaves one id
        // and turns the answer to true.
        EXPECT_EQ(state.on_local_id_retired(s, 2), false);
    }
    EXPECT_EQ(state.on_local_id_retired(2, 2), true);  // only 3 left
    // The same retirement again (a retransmitted frame) asks for nothing more.
    EXPECT_EQ(state.on_local_id_retired(2, 2), false);
    // Sequences 0 to 3 were issued, so 4 is the first the peer cannot know, and naming it is a
    // protocol error.
    auto unissued = state.on_local_id_retired(4, 2);
    ASSERT_FALSE(unissued);
    EXPECT_EQ(unissued.error().to_string(),
              "detected an error with protocol compliance that was not covered by more specific "
              "error codes: RETIRE_CONNECTION_ID for unissued sequence number");

    // With zero-length ids there is nothing to expire, and even sequence 0 cannot be retired.
    LocalIdState no_ids(0, std::nullopt, t0, 1);
    EXPECT_FALSE(no_ids.next_retirement_time());
    EXPECT_EQ(no_ids.on_local_id_retired(0, 2).error().reason, "RETIRE_CONNECTION_ID when CIDs aren't in use");
}

TEST(LocalIdState, TracesExpiryAndUnissuedRetirement) {
    test::CaptureTrace trace;
    LocalIdState state(8, Duration::from_secs(60), Instant::from_origin(Duration::from_secs(1)), 1);
    (void)state.next_retirement_time();
    (void)state.on_local_id_retired(7, 2);

    ASSERT_EQ(trace.events.size(), 2u);
    EXPECT_EQ(trace.events[0].target, "vaskel_proto::connection::cid_state");
    EXPECT_EQ(trace.events[0].level, TraceLevel::Trace);
    // The start at 1 second plus the lifetime of 60 seconds gives 61,000,000 microseconds.
    EXPECT_EQ(trace.events[0].message, "CID 0 will expire at 61000000us");
    EXPECT_EQ(trace.events[1].level, TraceLevel::Debug);
    EXPECT_EQ(trace.events[1].message, "got RETIRE_CONNECTION_ID for unissued sequence number");
    EXPECT_EQ(trace.events[1].field("sequence"), "7");
}

TEST(ConnectionIds, GeneratorAndHelpers) {
    test::SeededRandom rng(5);
    DefaultIdGenerator generator(rng);
    // Both generators draw from the same source one after the other, so they end up with different
    // keys.
    DefaultIdGenerator other(rng);
    int accepted_by_other = 0;
    for (int i = 0; i < 100; ++i) {
        const ConnectionId id = generator.generate();
        EXPECT_EQ(id.size(), 8u);
        EXPECT_TRUE(generator.validate(id));
        accepted_by_other += other.validate(id) ? 1 : 0;
        auto bytes = std::vector<std::uint8_t>(id.bytes().begin(), id.bytes().end());
        // Flipping a single bit of the last byte must be enough for the id to be rejected.
        bytes[7] ^= 1;
        EXPECT_FALSE(generator.validate(ConnectionId(bytes)));
    }
    EXPECT_EQ(accepted_by_other, 0);  // another key checks differently
    EXPECT_FALSE(generator.validate(cid(1)));
    EXPECT_FALSE(generator.validate(random_connection_id(20, rng)));
    EXPECT_FALSE(generator.id_lifetime());

    EXPECT_EQ(random_connection_id(20, rng).size(), 20u);
    EXPECT_EQ(random_connection_id(0, rng).size(), 0u);

    const std::uint8_t a[] = {1, 2, 3}, b[] = {1, 2, 3}, c[] = {1, 2, 4};
    EXPECT_TRUE(constant_time_equal(a, b));
    // The difference is in the last byte, so a comparison that stopped early would miss it.
    EXPECT_FALSE(constant_time_equal(a, c));
}

TEST(EndpointSettings, Defaults) {
    const auto settings = default_endpoint_config();
    // Version 1 comes first, followed by the draft versions 29 to 34, whose number is in the low
    // byte (0x1d to 0x22).
    EXPECT_EQ(settings->offered_versions,
              (std::vector<std::uint32_t>{1, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020, 0xff000021, 0xff000022}));
    EXPECT_EQ(settings->max_udp_payload, 1472);
    EXPECT_TRUE(settings->quic_bit_greasing);
    EXPECT_EQ(settings->reset_min_spacing, Duration::from_millis(20));
    EXPECT_FALSE(settings->fixed_rng_seed);
    // Must hold before the key is dereferenced below.
    ASSERT_TRUE(settings->reset_hmac_key);
    // A fresh key for every configuration.
    const std::uint8_t data[] = {1, 2, 3};
    // Keys are compared through their signatures over the same data: different results mean
    // different keys.
    EXPECT_NE(settings->reset_hmac_key->sign(data), default_endpoint_config()->reset_hmac_key->sign(data));
    EXPECT_EQ(settings->local_id_generator_factory()->id_length(), 8u);

    // HMAC-SHA256 against the published test case 2 ("Jefe").
    const std::string key = "Jefe";
    const std::string msg = "what do ya want for nothing?";
    HmacKey hmac(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
    const auto mac = hmac.sign(std::span(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size()));
    // The first and last of the 32 bytes are compared, so a shortened or shifted result would
    // show.
    EXPECT_EQ(mac[0], 0x5b);
    EXPECT_EQ(mac[31], 0x43);
}

}  // namespace
}  // namespace korvane::quic
