#include "mesh_vpn/admission/password_access/password_protection.hpp"

#include <utility>

#include "mesh_vpn/admission/password_access/configuration/access_password_hash.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/blake3_hasher.hpp"

namespace korvane::mesh_vpn::admission::password_access {

namespace {

constexpr std::string_view kLogTarget = "mesh_vpn::admission::password_access";

std::unexpected<ServiceError> state_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

// A check let through the limiter: in progress until it is recorded as a
// failure or, on every other way out (a dropped check included), released.
class AttemptInProgress {
public:
    AttemptInProgress(PasswordProtection& protection, std::string identity)
        : protection_(&protection), identity_(std::move(identity)) {}
    AttemptInProgress(const AttemptInProgress&) = delete;
    AttemptInProgress& operator=(const AttemptInProgress&) = delete;
    ~AttemptInProgress() {
        if (!protection_) return;
        protection_->with_attempts(
            [&](PasswordAttemptLimiter& limiter) { password_attempt_limiter_release(limiter, identity_); });
    }

    void record_failure() {
        protection_->with_attempts([&](PasswordAttemptLimiter& limiter) {
            password_attempt_limiter_record(limiter, identity_, protection_->clock().now());
        });
        protection_ = nullptr;
    }

private:
    PasswordProtection* protection_;
    std::string identity_;
};

}  // namespace

PasswordProtection::PasswordProtection(std::shared_ptr<platform::runtime::Clock> clock)
    : clock_(std::move(clock)), attempts_(new_password_attempt_limiter()) {}

std::shared_ptr<PasswordProtection> new_password_protection(std::shared_ptr<platform::runtime::Clock> clock) {
    return std::make_shared<PasswordProtection>(std::move(clock));
}

std::shared_ptr<const PasswordVerifier> current_password_verifier(const PasswordProtection& protection) {
    std::shared_lock lock(protection.verifier_mutex_);
    return protection.verifier_;
}

bool has_password_verifier(const PasswordProtection& protection) {
    return current_password_verifier(protection) != nullptr;
}

bool is_current_password_generation(const PasswordProtection& protection, const PasswordProof& proof) {
    const auto verifier = current_password_verifier(protection);
    return verifier && verifier->generation == proof.generation;
}

std::expected<void, ServiceError> install_password_verifier(PasswordProtection& protection,
                                                            std::string_view hash_text) {
    if (!parse_password_hash(hash_text)) return errors::config_error(std::string(kInvalidVerifierText));
    auto verifier = std::make_shared<PasswordVerifier>();
    if (auto drawn = fill_system_random(verifier->proof_key.span()); !drawn) {
        return state_error("cannot initialize password renewal key: " + drawn.error());
    }
    verifier->hash_text = std::make_shared<const std::string>(hash_text);
    std::unique_lock lock(protection.verifier_mutex_);
    verifier->generation = protection.generation_.fetch_add(1, std::memory_order_acq_rel);
    protection.verifier_ = std::move(verifier);
    return {};
}

std::expected<void, ServiceError> configure_access_password_verifier(PasswordProtection& protection,
                                                                     std::optional<std::string_view> hash_text) {
    if (hash_text) return install_password_verifier(protection, *hash_text);
    std::shared_ptr<const PasswordVerifier> old;
    {
        std::unique_lock lock(protection.verifier_mutex_);
        old = std::move(protection.verifier_);
    }
    return {};
}

std::expected<std::shared_ptr<PasswordProtection>, ServiceError> protect_home_access_password(
    std::shared_ptr<platform::runtime::Clock> clock, std::string_view hash_text) {
    auto protection = new_password_protection(std::move(clock));
    if (auto installed = install_password_verifier(*protection, hash_text); !installed) {
        return std::unexpected(std::move(installed.error()));
    }
    return protection;
}

PasswordProof password_proof(const PasswordVerifier& verifier, std::string_view password) {
    PasswordProof proof;
    proof.digest = relay::crypto::blake3_keyed_hash(
        verifier.proof_key.span(), std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
    proof.generation = verifier.generation;
    return proof;
}

platform::runtime::Task<std::expected<PasswordCheck, ServiceError>> verify_access_password(
    std::shared_ptr<PasswordProtection> protection, AuthenticatedIdentity identity,
    std::optional<config::SecretText> offered, std::optional<PasswordProof> stored_proof) {
    if (!has_password_verifier(*protection)) co_return PasswordCheck{PasswordCheckOutcome::NotRequired, {}};
    const auto verifier = current_password_verifier(*protection);
    if (!verifier) co_return PasswordCheck{PasswordCheckOutcome::Unavailable, {}};
    if (!offered) co_return PasswordCheck{PasswordCheckOutcome::Missing, {}};

    const PasswordProof proof = password_proof(*verifier, offered->view());
    if (stored_proof && stored_proof->generation == verifier->generation &&
        relay::crypto::constant_time_equal(stored_proof->digest, proof.digest)) {
        co_return PasswordCheck{PasswordCheckOutcome::Accepted, *stored_proof};
    }

    const auto now = protection->clock().now();
    const auto [refused, warn] = protection->with_attempts([&](PasswordAttemptLimiter& limiter) {
        const bool no = password_attempt_limiter_check(limiter, identity.text(), now);
        return std::pair{no, no && password_attempt_limiter_warning_due(limiter, now)};
    });
    if (warn) KLOG_WARN(kLogTarget, "Home access password attempts limited");
    if (refused) co_return PasswordCheck{PasswordCheckOutcome::Limited, {}};
    AttemptInProgress attempt(*protection, identity.text());

    auto permit = co_await protection->gate().acquire(1);
    if (!permit) co_return state_error("Home password verification gate closed");

    auto job = platform::runtime::spawn_blocking(
        [permit = std::move(*permit), password = std::move(*offered),
         hash_text = verifier->hash_text]() mutable -> std::expected<bool, ServiceError> {
            auto matched = verify_password_hash(*hash_text, password.view());
            { auto released = std::move(permit); }
            password.clear();
            return matched;
        });
    offered.reset();
    auto finished = co_await job.join();
    if (!finished) co_return state_error("Home password verification worker failed");
    if (!*finished) co_return std::unexpected(std::move(finished->error()));
    if (!**finished) {
        attempt.record_failure();
        co_return PasswordCheck{PasswordCheckOutcome::Rejected, {}};
    }
    if (current_password_verifier(*protection) != verifier)
        co_return PasswordCheck{PasswordCheckOutcome::Unavailable, {}};
    co_return PasswordCheck{PasswordCheckOutcome::Accepted, proof};
}

}  // namespace korvane::mesh_vpn::admission::password_access
