#include "mesh_vpn/management/sessions/management_sessions.hpp"

#include <gtest/gtest.h>

#include <random>

#include "management/test_keys.hpp"
#include "mesh_vpn/management/signed_record.hpp"

namespace korvane::mesh_vpn::management {
namespace {

using Kind = ManagementTransportError::Kind;
using namespace testing;

// Administrators' transport identities by number; their records are
// signed with their own keys so the reader accepts them.
const relay::crypto::IdentityKey& administrator(std::size_t n) {
    static const std::vector<relay::crypto::IdentityKey> keys = [] {
        std::vector<relay::crypto::IdentityKey> out;
        for (std::size_t i = 0; i < 40; ++i)
            out.push_back(seeded_key(static_cast<std::uint8_t>(100 + i)));
        return out;
    }();
    return keys.at(n);
}

VerifiedManagementRecord record(std::size_t admin, const Bytes32& request_id, std::optional<Bytes32> nonce,
                                std::uint64_t sequence, ManagementPayloadRecord payload = payload::InfoRequest{}) {
    const auto& key = administrator(admin);
    ManagementRequestRecord request{.host_identity = kHost.public_key().bytes(),
                                    .transport_identity = key.public_key().bytes(),
                                    .request_id = request_id,
                                    .payload = std::move(payload),
                                    .request_sequence = sequence,
                                    .boot_nonce = nonce,
                                    .domain = ManagementDomain::SignedCommand};
    auto signed_record = sign_management_request(request, key);
    EXPECT_TRUE(signed_record) << to_string(signed_record.error());
    return std::move(*signed_record);
}

payload::AbortUpdate abort_of(std::uint8_t transfer) {
    return payload::AbortUpdate{UpdateTransferRef{filled(transfer), filled(1)}};
}

// Nonces counted up from 1, so each draw is known.
ManagementSessionTable counted_table() {
    auto next = std::make_shared<std::uint8_t>(0);
    return ManagementSessionTable([next] { return filled(++*next); });
}

Kind refusal_of(const std::expected<SessionDecision, ManagementTransportError>& decision) {
    EXPECT_FALSE(decision);
    return decision ? Kind::Malformed : decision.error().kind;
}

std::optional<Bytes32> accepted_nonce(const std::expected<SessionDecision, ManagementTransportError>& decision) {
    if (!decision || !std::holds_alternative<SessionAccept>(*decision)) return std::nullopt;
    return std::get<SessionAccept>(*decision).boot_nonce;
}

std::optional<std::vector<std::uint8_t>> resent(
    const std::expected<SessionDecision, ManagementTransportError>& decision) {
    if (!decision || !std::holds_alternative<SessionResend>(*decision)) return std::nullopt;
    return std::get<SessionResend>(*decision).answer;
}

TEST(ManagementSessions, OpeningAndSequenceRules) {
    auto table = counted_table();
    const auto open = record(0, filled(20), std::nullopt, 0);
    EXPECT_EQ(refusal_of(check_management_session(table, record(0, filled(21), filled(1), 1, abort_of(1)))),
              Kind::StaleBoot);
    const auto nonce = accepted_nonce(check_management_session(table, open));
    ASSERT_EQ(nonce, filled(1));
    EXPECT_EQ(session_boot_nonce(table, administrator(0).public_key().bytes()), filled(1));
    EXPECT_EQ(session_boot_nonce(table, administrator(1).public_key().bytes()), std::nullopt);
    // Repeat before an answer was stored: busy; then from the cache.
    EXPECT_EQ(refusal_of(check_management_session(table, open)), Kind::Busy);
    ASSERT_TRUE(store_session_answer(table, open, {0xa1}));
    EXPECT_EQ(resent(check_management_session(table, open)), std::vector<std::uint8_t>{0xa1});
    // The same opening id with another body.
    auto other_body = record(0, filled(20), std::nullopt, 0);
    other_body.body_bytes.push_back(0);
    EXPECT_EQ(refusal_of(check_management_session(table, other_body)), Kind::ReplayRejected);

    const auto seven = record(0, filled(22), nonce, 7, abort_of(2));
    ASSERT_EQ(accepted_nonce(check_management_session(table, seven)), nonce);
    ASSERT_TRUE(store_session_answer(table, seven, {0x07}));
    EXPECT_EQ(refusal_of(check_management_session(table, record(0, filled(23), nonce, 5, abort_of(2)))),
              Kind::ReplayRejected);
    EXPECT_EQ(resent(check_management_session(table, seven)), std::vector<std::uint8_t>{0x07});
    EXPECT_EQ(refusal_of(check_management_session(table, record(0, filled(22), nonce, 7, abort_of(3)))),
              Kind::ReplayRejected);
    EXPECT_EQ(refusal_of(check_management_session(table, record(0, filled(22), filled(9), 8, abort_of(2)))),
              Kind::StaleBoot);
    const auto eight = record(0, filled(24), nonce, 8, abort_of(2));
    ASSERT_EQ(accepted_nonce(check_management_session(table, eight)), nonce);
    // The answer of 7 can no longer be stored; 8's answer was never built.
    EXPECT_EQ(store_session_answer(table, seven, {0x07}).error().kind, Kind::ReplayRejected);
    EXPECT_EQ(refusal_of(check_management_session(table, eight)), Kind::Busy);
    // An info request carrying the nonce is an ordinary follow-up.
    ASSERT_TRUE(accepted_nonce(check_management_session(table, record(0, filled(25), nonce, 9))));

    // Reopening draws a new nonce; the old one is stale from then on.
    const auto reopened = accepted_nonce(check_management_session(table, record(0, filled(30), std::nullopt, 0)));
    ASSERT_EQ(reopened, filled(2));
    EXPECT_EQ(refusal_of(check_management_session(table, record(0, filled(31), nonce, 10, abort_of(2)))),
              Kind::StaleBoot);
    ASSERT_TRUE(accepted_nonce(check_management_session(table, record(0, filled(31), reopened, 1, abort_of(2)))));
    EXPECT_EQ(store_session_answer(table, record(5, filled(1), std::nullopt, 0), {1}).error().kind,
              Kind::ReplayRejected);
}

TEST(ManagementSessions, ThirtyThirdIdentityIsBusyWhileTheThirtyTwoReopen) {
    auto table = counted_table();
    for (std::size_t n = 0; n < kMaxManagementSessions; ++n)
        ASSERT_TRUE(accepted_nonce(check_management_session(table, record(n, filled(20), std::nullopt, 0))));
    EXPECT_EQ(refusal_of(check_management_session(table, record(32, filled(20), std::nullopt, 0))), Kind::Busy);
    EXPECT_EQ(table.size(), kMaxManagementSessions);
    for (std::size_t n = 0; n < kMaxManagementSessions; ++n)
        ASSERT_TRUE(accepted_nonce(check_management_session(table, record(n, filled(21), std::nullopt, 0))));
    EXPECT_EQ(table.size(), kMaxManagementSessions);
    EXPECT_EQ(session_boot_nonce(table, administrator(32).public_key().bytes()), std::nullopt);
}

// The table against a plain model of the same rules over random request
// sequences of four administrators (one of them never opens).
TEST(ManagementSessions, AgreesWithAPlainModel) {
    struct ModelSession {
        Bytes32 id;
        Bytes32 nonce;
        std::uint64_t sequence;
        std::vector<std::uint8_t> body;
        std::optional<std::vector<std::uint8_t>> answer;
    };
    std::mt19937 random(152);
    for (int round = 0; round < 20; ++round) {
        auto table = counted_table();
        std::uint8_t draws = 0;
        std::map<std::size_t, ModelSession> model;
        for (int step = 0; step < 150; ++step) {
            const std::size_t admin = random() % 4;
            const auto known = model.find(admin);
            const bool open = random() % 4 == 0 || known == model.end();
            VerifiedManagementRecord r;
            if (open) {
                const auto id = filled(static_cast<std::uint8_t>(random() % 3));
                r = record(admin, id, std::nullopt, 0);
            } else {
                auto nonce = random() % 8 == 0 ? filled(0xee) : known->second.nonce;
                const std::uint64_t q = known->second.sequence + (random() % 3) - 1;
                r = record(admin, filled(static_cast<std::uint8_t>(random() % 2)), nonce,
                           q == std::uint64_t(-1) ? 0 : q, abort_of(static_cast<std::uint8_t>(random() % 2)));
            }
            const auto& q = r.request;
            // The model's answer.
            std::variant<Kind, Bytes32, std::vector<std::uint8_t>> expected;
            if (open && known != model.end() && known->second.id == q.request_id) {
                auto& s = known->second;
                if (s.body != r.body_bytes || s.sequence != 0)
                    expected = Kind::ReplayRejected;
                else if (s.answer)
                    expected = *s.answer;
                else
                    expected = Kind::Busy;
            } else if (open && admin == 3) {
                expected = Kind::StaleBoot;  // never opens: sends a follow-up instead
                r = record(admin, q.request_id, filled(1), 1, abort_of(1));
            } else if (open) {
                model[admin] = ModelSession{q.request_id, filled(++draws), 0, r.body_bytes, std::nullopt};
                expected = filled(draws);
            } else if (!q.boot_nonce || *q.boot_nonce != known->second.nonce) {
                expected = Kind::StaleBoot;
            } else if (q.request_sequence > known->second.sequence) {
                known->second =
                    ModelSession{known->second.id, known->second.nonce, q.request_sequence, r.body_bytes, std::nullopt};
                expected = known->second.nonce;
            } else if (q.request_sequence == known->second.sequence && r.body_bytes == known->second.body) {
                if (known->second.answer)
                    expected = *known->second.answer;
                else
                    expected = Kind::Busy;
            } else {
                expected = Kind::ReplayRejected;
            }
            SCOPED_TRACE(::testing::Message() << "round " << round << " step " << step);
            const auto got = check_management_session(table, r);
            if (const auto* kind = std::get_if<Kind>(&expected)) {
                ASSERT_FALSE(got);
                ASSERT_EQ(got.error().kind, *kind);
            } else if (const auto* nonce = std::get_if<Bytes32>(&expected)) {
                ASSERT_EQ(accepted_nonce(got), *nonce);
                // Some answers are built, some fail to be.
                if (random() % 3 != 0) {
                    const std::vector<std::uint8_t> answer{static_cast<std::uint8_t>(step)};
                    ASSERT_TRUE(store_session_answer(table, r, answer));
                    model[admin].answer = answer;
                }
            } else {
                ASSERT_EQ(resent(got), std::get<std::vector<std::uint8_t>>(expected));
            }
        }
    }
}

}  // namespace
}  // namespace korvane::mesh_vpn::management
