// Test fixture for file transfers end to end: the peer-session rig's two
// managers, each running a file-transfer engine on its identity's peer
// sessions (frames out by the direct send, frames in through the identity's
// receive handler). The rig's manual clock drives managers and engines
// alike; while files move, a pump advances it with wall time, so pacing,
// retransmissions and phase deadlines run as they would, and a test that
// waits for a deadline moves it on by hand. Header only.
#pragma once

// First: it sets the diagnostics the runtime's headers need.
#include "support/peer_session_rig.hpp"

#include "../../../platform/tests/support/temp_folder.hpp"
#include "corvat/file_transfer/session_link/session_link.hpp"
#include "corvat/file_transfer/task/file_transfer_engine.hpp"
#include "support/transfer_files.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::corvat::test {

namespace ft = file_transfer;

// What an engine told its application; safe to read from the test thread.
class SharedObserver final : public ft::context::FileTransferObserver {
public:
    void offer_arrived(const ft::context::TransferId& transfer, const ft::context::TransferEntry&) override {
        std::lock_guard guard(lock_);
        offers_.push_back(transfer);
    }
    void download_verified(const ft::context::TransferId& transfer) override {
        std::lock_guard guard(lock_);
        verified_.push_back(transfer);
    }
    void transfers_changed() override {}

    std::vector<ft::context::TransferId> offers() const {
        std::lock_guard guard(lock_);
        return offers_;
    }
    std::vector<ft::context::TransferId> verified() const {
        std::lock_guard guard(lock_);
        return verified_;
    }

private:
    mutable std::mutex lock_;
    std::vector<ft::context::TransferId> offers_;
    std::vector<ft::context::TransferId> verified_;
};

// One end's engine and what it was started with.
struct TransferEnd {
    std::optional<ft::task::FileTransferEngine> engine;
    std::shared_ptr<SharedObserver> observer = std::make_shared<SharedObserver>();
    std::shared_ptr<ft::session_link::TransferFrameReceiver> receiver;

    std::optional<ft::context::TransferEntry> entry(const ft::context::TransferId& transfer) const {
        auto shown = engine->transfers().entries;
        auto found = shown.find(transfer);
        if (found == shown.end()) return std::nullopt;
        return found->second;
    }
};

// Retransmissions a little quicker than the defaults, so that a lost frame
// costs the tests less wall time; the phase deadlines stay as they are.
inline ft::window::FileTransferTimings rig_transfer_timings() {
    ft::window::FileTransferTimings timings;
    timings.initial_resend = std::chrono::milliseconds(500);
    timings.min_retransmission = std::chrono::milliseconds(200);
    timings.max_retransmission = std::chrono::seconds(2);
    return timings;
}

class TransferRig : public PeerSessionRig {
protected:
    static constexpr std::chrono::milliseconds kTransferWait{600'000};

    explicit TransferRig(std::size_t relays = 1) : PeerSessionRig(relays) { start_pump(); }

    ~TransferRig() override {
        // The engines end first (their lanes may still be waiting for a
        // route, which the pumped clock ends), then the pump.
        for (TransferEnd* end : {&ta_, &tb_}) {
            if (!end->engine) continue;
            end->engine->stop(0);
            runtime_.block_on(end->engine->join());
            end->engine.reset();
        }
        stop_pump();
    }

    // Both managers up, with their circuits, and an engine on each, every
    // one the other's only transfer peer.
    bool start_transfers(ft::window::FileTransferTimings timings = rig_transfer_timings()) {
        if (!start_both()) return false;
        return start_engine(a_, ta_, b_, timings) && start_engine(b_, tb_, a_, timings);
    }

    bool start_engine(End& end, TransferEnd& engine, const End& peer, ft::window::FileTransferTimings timings) {
        auto link = ft::session_link::link_transfer_sessions(end.manager, end.identity, end.inbox);
        engine.receiver = link.receiver;
        if (!network::attach_identity_receiver(*end.manager, end.key, link.receiver, end.manager->access_control))
            return false;
        auto peers = std::make_shared<const ft::context::TransferPeerSet>(ft::context::TransferPeerSet{peer.key});
        auto started =
            ft::task::start_file_transfer_engine(std::move(link.send), end.key.substr(0, 8), std::move(link.inbound),
                                                 engine.observer, std::move(peers), timings, runtime_.handle(), clock_);
        EXPECT_TRUE(started) << (started ? "" : ft::io::debug_form(started.error()));
        if (!started) return false;
        engine.engine.emplace(std::move(*started));
        return true;
    }

    // A's offer of `source` taken up by B; its identifier.
    std::optional<ft::context::TransferId> offer(const std::filesystem::path& source) {
        auto offered = ta_.engine->offer_file_to_peer(b_.key, test_support::transfer_source(source, "holiday.bin"));
        EXPECT_TRUE(offered) << (offered ? "" : ft::io::debug_form(offered.error()));
        if (!offered) return std::nullopt;
        const auto transfer = *offered;
        const bool arrived = relay::test::eventually(
            [&] {
                const auto offers = tb_.observer->offers();
                return std::ranges::find(offers, transfer) != offers.end();
            },
            std::chrono::milliseconds(60'000));
        EXPECT_TRUE(arrived) << "the offer did not reach B";
        if (!arrived) return std::nullopt;
        return transfer;
    }

    // How `transfer` stands at each end, and what each end's receiver and
    // each relay counted: for the message of a wait that failed.
    std::string describe(const ft::context::TransferId& transfer) const {
        std::string text;
        const auto end_text = [&](const char* name, const TransferEnd& end) {
            text += std::string(name) + ": ";
            if (!end.engine) {
                text += "no engine";
            } else if (const auto shown = end.entry(transfer)) {
                text += "state " + std::to_string(shown->state) + " (code " + std::to_string(shown->final_code) +
                        "), " + std::to_string(shown->bytes_done) + " of " + std::to_string(shown->size) +
                        " bytes at " + std::to_string(shown->rate) + " B/s";
            } else {
                text += "no entry";
            }
            if (end.receiver) text += ", " + std::to_string(end.receiver->dropped_frames()) + " frames dropped";
            text += "; ";
        };
        end_text("A", ta_);
        end_text("B", tb_);
        for (std::size_t n = 0; n < relays_.size(); ++n) {
            if (!relays_[n]) continue;  // in the middle of a restart
            auto& relay_node = relays_[n]->node();
            // Each kind of refusal: how many, and the last one's detail.
            std::map<std::string, std::pair<std::size_t, std::string>> refused;
            for (const auto& refusal : relay_node.refusals()) {
                auto& [count, detail] = refused[std::string(testbed::relay_node::text(refusal.kind))];
                ++count;
                detail = refusal.detail;
            }
            text += "relay " + std::to_string(n) + ": " + std::to_string(relay_node.forwarded_session_packets()) +
                    " session packets forwarded, " + std::to_string(relay_node.session_packets_to_links()) +
                    " of them to a linked relay";
            for (const auto& [kind, refusals] : refused)
                text += ", " + std::to_string(refusals.first) + " " + kind + " (last: " + refusals.second + ")";
            text += "; ";
        }
        return text;
    }

    // Waits until `end` shows `transfer` in `state`.
    bool await_state(const TransferEnd& end, const ft::context::TransferId& transfer, std::uint8_t state,
                     std::chrono::milliseconds wait = kTransferWait) {
        // An ended transfer does not change again: waiting on for another
        // state would only hide how it ended.
        bool ended_otherwise = false;
        const bool reached = relay::test::eventually(
            [&] {
                const auto shown = end.entry(transfer);
                if (!shown) return false;
                ended_otherwise = shown->state != state && shown->state <= ft::context::state_code::kStopped;
                return shown->state == state || ended_otherwise;
            },
            wait);
        if (ended_otherwise) {
            const auto shown = end.entry(transfer);
            ADD_FAILURE() << "the transfer ended in state " << static_cast<int>(shown->state) << " (code "
                          << static_cast<int>(shown->final_code) << ") instead of " << static_cast<int>(state) << "; "
                          << describe(transfer);
            return false;
        }
        if (!reached) ADD_FAILURE() << "no state " << static_cast<int>(state) << " yet; " << describe(transfer);
        return reached;
    }

    // Offers `size` patterned bytes from A to B, which accepts, receives,
    // verifies and saves them; true when both ends show it completed and
    // the received file's `b3sum` is the source's. `midway` runs once B has
    // received `midway_bytes`; the transfer is given up when it fails.
    bool transfer_file(std::uint64_t size, const std::function<bool()>& midway = {}, std::uint64_t midway_bytes = 0) {
        const auto source = folder_.path() / ("source-" + std::to_string(size) + ".bin");
        const auto received = folder_.path() / ("received-" + std::to_string(size) + ".korvane-part");
        test_support::write_patterned_file(source, size, size + 3);
        const auto transfer = offer(source);
        if (!transfer) return false;
        const auto accepted = tb_.engine->accept_offer(a_.key, *transfer, test_support::receiving_file(received));
        EXPECT_TRUE(accepted) << (accepted ? "" : ft::io::debug_form(accepted.error()));
        if (!accepted) return false;
        if (midway) {
            const bool reached = relay::test::eventually(
                [&] {
                    const auto shown = tb_.entry(*transfer);
                    return shown && shown->bytes_done >= midway_bytes;
                },
                kTransferWait);
            EXPECT_TRUE(reached) << "B did not receive " << midway_bytes << " bytes; " << describe(*transfer);
            if (!reached) return false;
            if (!midway()) return false;
        }
        const bool verified = await_state(tb_, *transfer, ft::context::state_code::kIncomingVerified);
        EXPECT_TRUE(verified) << "B did not verify the file; B shows "
                              << static_cast<int>(tb_.entry(*transfer).value_or(ft::context::TransferEntry{}).state)
                              << ", A shows "
                              << static_cast<int>(ta_.entry(*transfer).value_or(ft::context::TransferEntry{}).state);
        if (!verified) return false;
        // The engine shows the state first and tells its observer next, on
        // its own thread.
        const bool told = relay::test::eventually(
            [&] { return std::ranges::count(tb_.observer->verified(), *transfer) > 0; }, kTransferWait);
        EXPECT_TRUE(told) << "B's observer never heard the file was verified";
        EXPECT_EQ(std::ranges::count(tb_.observer->verified(), *transfer), 1);
        const auto committed = tb_.engine->commit_inbound_transfer(a_.key, *transfer, true);
        EXPECT_TRUE(committed);
        const bool done = await_state(tb_, *transfer, ft::context::state_code::kCompleted) &&
                          await_state(ta_, *transfer, ft::context::state_code::kCompleted);
        EXPECT_TRUE(done) << "the transfer did not complete on both ends";
        EXPECT_EQ(std::filesystem::file_size(received), size);
        const std::string digest = test_support::b3sum(received);
        EXPECT_FALSE(digest.empty());
        EXPECT_EQ(digest, test_support::b3sum(source));
        return done && !digest.empty() && digest == test_support::b3sum(source);
    }

    // The pump: the clock follows wall time in 2 ms steps.
    void start_pump() {
        pump_ = std::thread([this] {
            auto last = std::chrono::steady_clock::now();
            std::unique_lock guard(pump_lock_);
            while (!pump_stop_) {
                pump_wake_.wait_for(guard, std::chrono::milliseconds(2));
                const auto now = std::chrono::steady_clock::now();
                clock_->advance(now - last);
                last = now;
            }
        });
    }
    void stop_pump() {
        {
            std::lock_guard guard(pump_lock_);
            pump_stop_ = true;
        }
        pump_wake_.notify_all();
        if (pump_.joinable()) pump_.join();
    }
    // Moves the clock by `duration` in steps of `step`, each followed by a
    // moment of wall time for what woke to run.
    void leap(rt::Duration duration, rt::Duration step = std::chrono::milliseconds(500)) {
        for (rt::Duration done{}; done < duration; done += step) {
            {
                std::lock_guard guard(pump_lock_);
                clock_->advance(step);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    korvane::test_support::TempFolder folder_;
    TransferEnd ta_;
    TransferEnd tb_;

private:
    std::thread pump_;
    std::mutex pump_lock_;
    std::condition_variable pump_wake_;
    bool pump_stop_ = false;
};

}  // namespace korvane::corvat::test
