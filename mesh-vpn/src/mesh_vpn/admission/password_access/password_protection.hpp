// The access-password protection of one admission context: the verifier in
// force (if any), a gate that lets at most two Argon2 checks run at once,
// and the attempt limiter. A successful check gives a `PasswordProof` that
// lets the same client present the same password again without a new
// Argon2 check for as long as the same verifier is installed: installing a
// verifier changes both the generation and the proof key, so every stored
// proof stops matching.
//
// Password copies live in `SecretText`s (wiped, whole capacity, when they
// go); proofs are compared in constant time; nothing here logs a password.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "mesh_vpn/admission/authenticated_identity.hpp"
#include "mesh_vpn/admission/password_access/attempts/attempt_limiter.hpp"
#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::mesh_vpn::admission::password_access {

using errors::ServiceError;

inline constexpr std::size_t kPasswordCheckPermits = 2;

// Proof of a password a verifier accepted: the BLAKE3 keyed hash of the
// password bytes under the verifier's proof key, and its generation.
struct PasswordProof {
    std::array<std::uint8_t, 32> digest{};
    std::uint64_t generation = 0;
};

// Immutable once built; replaced as a whole.
struct PasswordVerifier {
    std::shared_ptr<const std::string> hash_text;
    std::uint64_t generation = 0;
    relay::crypto::SecretBytes<32> proof_key;
};

enum class PasswordCheckOutcome : std::uint8_t { NotRequired, Accepted, Missing, Rejected, Limited, Unavailable };

struct PasswordCheck {
    PasswordCheckOutcome outcome = PasswordCheckOutcome::NotRequired;
    std::optional<PasswordProof> proof;  // with Accepted
};

class PasswordProtection {
public:
    explicit PasswordProtection(std::shared_ptr<platform::runtime::Clock> clock);

    platform::runtime::Clock& clock() const { return *clock_; }
    platform::runtime::Semaphore& gate() { return gate_; }

    // The limiter under its lock, for the checks and for tests.
    template <class F>
    auto with_attempts(F&& f) {
        std::lock_guard lock(attempts_mutex_);
        return f(attempts_);
    }

private:
    friend std::shared_ptr<const PasswordVerifier> current_password_verifier(const PasswordProtection&);
    friend std::expected<void, ServiceError> install_password_verifier(PasswordProtection&, std::string_view);
    friend std::expected<void, ServiceError> configure_access_password_verifier(PasswordProtection&,
                                                                                std::optional<std::string_view>);

    std::shared_ptr<platform::runtime::Clock> clock_;
    platform::runtime::Semaphore gate_{kPasswordCheckPermits};
    mutable std::shared_mutex verifier_mutex_;
    std::shared_ptr<const PasswordVerifier> verifier_;
    std::atomic<std::uint64_t> generation_{0};
    std::mutex attempts_mutex_;
    PasswordAttemptLimiter attempts_;
};

// No verifier, generation 0, an empty limiter, a gate of two permits.
std::shared_ptr<PasswordProtection> new_password_protection(std::shared_ptr<platform::runtime::Clock> clock);

// The verifier in force, or null.
std::shared_ptr<const PasswordVerifier> current_password_verifier(const PasswordProtection& protection);
bool has_password_verifier(const PasswordProtection& protection);
// True when a verifier is installed and its generation is the proof's.
bool is_current_password_generation(const PasswordProtection& protection, const PasswordProof& proof);

// Installs a verifier for a hash text, replacing the one in force: the text
// must read (else `Config` "Home access password verifier is invalid"), a
// fresh proof key comes from the system's random source (else `State`
// "cannot initialize password renewal key: ..."), and the generation is the
// counter's value before it is incremented.
std::expected<void, ServiceError> install_password_verifier(PasswordProtection& protection, std::string_view hash_text);

// Installs the verifier for a hash text as above, or, without one, empties
// the slot (the generation stays: the next verifier still gets a new one),
// so no earlier proof or password matches any more.
std::expected<void, ServiceError> configure_access_password_verifier(PasswordProtection& protection,
                                                                     std::optional<std::string_view> hash_text);

// A new protection with a verifier for the hash text.
std::expected<std::shared_ptr<PasswordProtection>, ServiceError> protect_home_access_password(
    std::shared_ptr<platform::runtime::Clock> clock, std::string_view hash_text);

// The proof a verifier gives for a password.
PasswordProof password_proof(const PasswordVerifier& verifier, std::string_view password);

// Checks a client's password (or its stored proof) against the verifier in
// force, under the attempt limiter and the gate; the Argon2 check runs on
// the runtime's blocking pool. Errors (`State`): "Home password
// verification gate closed", "Home password verification worker failed",
// "Home access password verifier is invalid".
platform::runtime::Task<std::expected<PasswordCheck, ServiceError>> verify_access_password(
    std::shared_ptr<PasswordProtection> protection, AuthenticatedIdentity identity,
    std::optional<config::SecretText> offered, std::optional<PasswordProof> stored_proof);

}  // namespace korvane::mesh_vpn::admission::password_access
