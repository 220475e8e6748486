// Packet proofs under one established session, as the receiving end checks
// them: a script of proofs, each either the input's raw fields or the
// sending end's honest proof of a sequence with one byte of its tag or
// session id changed or none, under a context the input picks, at a time
// it picks. A proof passes only when it is the honest one of a sequence
// not yet taken and within the window; the sequence it gives is the one it
// carries. Both ends live for the whole process; each input starts a fresh
// receive window.
#include <chrono>
#include <cstring>
#include <optional>
#include <span>

#include "harness/identities.hpp"
#include "harness/round_trip.hpp"
#include "relay/session/session_authentication.hpp"

namespace {

using namespace korvane::relay::session;
using namespace std::chrono_literals;
using korvane::fuzz::Input;
using korvane::fuzz::require;

constexpr std::size_t kMaxSteps = 64;
constexpr std::size_t kProofBytes = 32 + 32 + 8;

Bytes32 filled(std::uint8_t n) {
    Bytes32 out{};
    out.fill(n);
    return out;
}

struct Ends {
    SessionInstant now = SessionInstant(1000s);
    korvane::relay::crypto::IdentityKey owner = korvane::fuzz::seeded_identity(31);
    korvane::relay::crypto::IdentityKey recipient = korvane::fuzz::seeded_identity(32);
    std::optional<EstablishedSession> sending;
    std::optional<AcceptedSession> receiving;

    // A fresh receiving end of the same session, its replay window empty.
    AcceptedSession accept() {
        auto initiated =
            build_session_establishment(owner, recipient.public_key(), {0, filled(0xC0)}, filled(0xCC), {20, 0}, now);
        require(initiated.has_value());
        const PendingSessionEstablishment pending{
            now + 30s, owner.public_key().bytes(), recipient.public_key().bytes(), filled(0xCC), 0, filled(0xC0)};
        auto accepted = read_session_certificate(pending, recipient, initiated->certificate, now + 1s);
        require(accepted.has_value());
        auto established =
            verify_session_confirmation_tag(std::move(*initiated), accepted->recipient_confirmation, now + 2s);
        require(established.has_value());
        sending.emplace(std::move(*established));
        return std::move(*accepted);
    }
};

class Script {
public:
    explicit Script(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return at_ >= bytes_.size(); }
    std::uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    std::uint64_t u64() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i)
            value = value << 8 | u8();
        return value;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// One step as the script writes it: kind 1, sequence, no change, context 0.
Input honest_step(std::uint64_t sequence) {
    Input out{1};
    for (int i = 7; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
    out.insert(out.end(), {0, 0, 0});
    return out;
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    Input in_order;
    for (std::uint64_t sequence = 0; sequence < 5; ++sequence) {
        const auto step = honest_step(sequence);
        in_order.insert(in_order.end(), step.begin(), step.end());
    }
    Input replayed = honest_step(3);
    const auto again = honest_step(3);
    replayed.insert(replayed.end(), again.begin(), again.end());
    Input raw{0};
    raw.resize(1 + kProofBytes + 2, 0x11);
    return {in_order, replayed, raw, honest_step(1ULL << 40)};
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Ends ends;
    auto receiving = ends.accept();
    Script script({data, size});
    for (std::size_t step = 0; step < kMaxSteps && !script.done(); ++step) {
        const bool honest = (script.u8() & 1) != 0;
        SessionProofFields proof{};
        bool changed = false;
        if (honest) {
            const auto sequence = script.u64();
            const auto change = script.u8();
            auto made = authenticate_session_packet(ends.sending->record, sequence, SessionPacketContext{filled(0xB1)});
            if (!made) continue;
            proof = *made;
            if (change != 0) {
                auto* bytes = change < 128 ? proof.tag.data() : proof.session_id.data();
                bytes[change % 32] ^= 0x01;
                changed = true;
            }
        } else {
            for (auto& byte : proof.session_id)
                byte = script.u8();
            for (auto& byte : proof.tag)
                byte = script.u8();
            proof.sequence = script.u64();
        }
        const auto context_choice = script.u8();
        std::optional<SessionPacketContext> context;
        if (context_choice % 3 == 0) context = SessionPacketContext{filled(0xB1)};
        if (context_choice % 3 == 1) context = SessionPacketContext{filled(0xB2)};
        const auto at = ends.now + 3s + std::chrono::seconds(script.u8());
        const auto verified = verify_session_packet(receiving, proof, context, at);
        if (verified) {
            require(*verified == proof.sequence);
            require(honest && !changed && context_choice % 3 == 0);
            static_cast<void>(receiving.replay->accept_sequence(*verified));
        }
    }
    return 0;
}
