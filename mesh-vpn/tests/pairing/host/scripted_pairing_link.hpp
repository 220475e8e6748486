// A scripted relay side for the pairing host: sessions a test opens and
// ends by hand, a record of every peer-session drop, and the status frames
// the host pushed, decoded, with a wait for the next one.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh_vpn/pairing/host/pairing_host.hpp"

namespace korvane::test_support {

namespace pairing_host = mesh_vpn::pairing::host;

// One mutex guards the session map, the drop record, the refusal flag and the pushed frames, so a
// test thread can script the link while the host calls it. Sessions are keyed by a single byte,
// which open() copies into the record and find_live_home_session() reads back.
class ScriptedPairingLink final : public pairing_host::PairingSessionLink {
public:
    struct Pushed {
        std::uint8_t session = 0;
        mesh_vpn::pairing::PairingStatus status;
    };

    // A live session `id` with `peer`, valid until `expiry`.
    pairing_host::PairingSessionRecord open(const std::string& peer, std::uint8_t id,
                                            platform::runtime::Instant expiry) {
        pairing_host::PairingSessionRecord record;
        // The expiry only travels in the record. This link does not compare it with a clock, so a
        // session stays findable until end() removes it.
        record.expiry = expiry;
        // Every byte gets the id, so the first byte alone is enough for the lookup later.
        record.session_id.fill(id);
        std::lock_guard lock(mutex_);
        sessions_[id] = {peer, std::make_shared<Session>(id)};
        return record;
    }
    void end(std::uint8_t id) {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(id);
        if (found == sessions_.end()) return;
        // The host may still hold the shared pointer after the entry is erased, so clearing the
        // flag is how it learns that the transport stopped.
        found->second.second->running = false;
        sessions_.erase(found);
    }
    void fail_drops(bool fail) {
        std::lock_guard lock(mutex_);
        fail_drops_ = fail;
    }
    std::vector<std::string> drops() const {
        std::lock_guard lock(mutex_);
        return drops_;
    }
    std::vector<Pushed> pushed() const {
        std::lock_guard lock(mutex_);
        return pushed_;
    }
    // Waits (up to `limit`) until `done` holds for the pushed frames.
    template <class F>
    bool wait_pushed(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // The predicate runs under the lock, so frames pushed before the call count too. It must
        // not call back into this link, because the mutex is not recursive. On a timeout the
        // result is whatever the predicate says then.
        return pushed_changed_.wait_for(lock, limit, [&] { return done(pushed_); });
    }

    std::expected<std::shared_ptr<pairing_host::PairingSession>, mesh_vpn::errors::ServiceError> find_live_home_session(
        std::string_view peer, const pairing_host::PairingSessionRecord& record) override {
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(record.session_id[0]);
        // A known id with another peer gets the same error as an unknown id.
        if (found == sessions_.end() || found->second.first != peer) return std::unexpected(not_live());
        return found->second.second;
    }
    std::expected<void, mesh_vpn::errors::ServiceError> check_live_home_session(
        std::string_view peer, const pairing_host::PairingSessionRecord& record) override {
        // Takes no lock here, since the lookup locks the same non-recursive mutex itself.
        auto found = find_live_home_session(peer, record);
        if (!found) return std::unexpected(found.error());
        return {};
    }
    std::expected<void, mesh_vpn::errors::ServiceError> invalidate_host_peer_session(std::string_view peer) override {
        std::lock_guard lock(mutex_);
        // A refused drop returns before it is recorded, so drops() lists only the accepted ones.
        if (fail_drops_) return std::unexpected(mesh_vpn::pairing::pairing_error_from_text("drop refused"));
        drops_.emplace_back(peer);
        return {};
    }
    platform::runtime::Task<std::expected<void, mesh_vpn::errors::ServiceError>> send_mesh_message_to_session(
        std::shared_ptr<pairing_host::PairingSession> session, mesh_vpn::pairing::Bytes message) override {
        auto decoded = mesh_vpn::pairing::decode_pairing_frame(message);
        // These expectations do not stop the coroutine: a frame that is no status fails the test,
        // yet the send still reports success and nothing is recorded.
        EXPECT_TRUE(decoded.has_value());
        const auto* status = decoded ? std::get_if<mesh_vpn::pairing::PairingStatus>(&decoded->value) : nullptr;
        EXPECT_NE(status, nullptr);
        {
            std::lock_guard lock(mutex_);
            // The cast holds only for sessions this link handed out, whose concrete type is
            // Session.
            if (status) pushed_.push_back({static_cast<Session&>(*session).id, *status});
        }
        pushed_changed_.notify_all();
        co_return std::expected<void, mesh_vpn::errors::ServiceError>{};
    }

    static mesh_vpn::errors::ServiceError not_live() {
        return mesh_vpn::errors::ServiceError{mesh_vpn::errors::ServiceError::Security{"no live session"}};
    }

private:
    struct Session final : pairing_host::PairingSession {
        explicit Session(std::uint8_t id) : id(id) {}
        bool transport_running() const override { return running; }
        std::uint8_t id;
        // Atomic because transport_running() reads it without the link's mutex while end() may be
        // writing it.
        std::atomic<bool> running{true};
    };
    mutable std::mutex mutex_;
    std::condition_variable pushed_changed_;
    std::map<std::uint8_t, std::pair<std::string, std::shared_ptr<Session>>> sessions_;
    std::vector<std::string> drops_;
    bool fail_drops_ = false;
    std::vector<Pushed> pushed_;
};

}  // namespace korvane::test_support
