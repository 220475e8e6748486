#include "support/engine_harness.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace korvane::corvat::test_support {

namespace runtime = platform::runtime;
namespace api = relay::api;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kInboundSlots = 4096;

runtime::Task<file_transfer::lanes::LaneSendResult> written() {
    co_return file_transfer::lanes::LaneSendResult{};
}

}  // namespace

void RecordingObserver::offer_arrived(const ctx::TransferId& transfer, const ctx::TransferEntry& entry) {
    offers.emplace_back(transfer, entry);
}

void RecordingObserver::transfers_changed() {
    ++changes;
    if (on_change) on_change();
}

std::optional<ctx::TransferEntry> HarnessEngine::entry(const ctx::TransferId& transfer) const {
    auto shown = engine->transfers();
    auto found = shown.entries.find(transfer);
    if (found == shown.entries.end()) return std::nullopt;
    return found->second;
}

EngineHarness::EngineHarness(std::uint64_t seed, LinkImpairment impairment)
    : runtime_(runtime::Runtime::current_thread("ft-harness")),
      clock_(runtime::ManualClock::create()),
      link_(seed, impairment, clock_) {}

EngineHarness::~EngineHarness() {
    // Dropped handles stop the engines; their last frames go nowhere.
    for (auto& [identity, engine] : engines_) {
        engine->engine.reset();
        engine->inbound.reset();
    }
    settle();
    runtime_.shutdown();
}

HarnessEngine& EngineHarness::add_engine(const std::string& identity, ctx::TransferPeerSet peers,
                                         file_transfer::window::FileTransferTimings timings) {
    auto engine = std::make_unique<HarnessEngine>();
    engine->identity = identity;
    engine->observer = std::make_shared<RecordingObserver>(clock_);
    auto [inbound, frames] = runtime::mpsc::channel<ctx::InboundTransferFrame>(kInboundSlots);
    engine->inbound.emplace(std::move(inbound));
    LossyLink* link = &link_;
    auto started = ft_task::start_file_transfer_engine(
        [link, from = identity](std::string to, std::vector<std::uint8_t> frame) {
            link->post(from, std::move(to), std::move(frame));
            return written();
        },
        identity, std::move(frames), engine->observer, std::make_shared<const ctx::TransferPeerSet>(std::move(peers)),
        timings, runtime_.handle(), clock_);
    if (!started) throw std::runtime_error("engine refused its timings");
    engine->engine.emplace(std::move(*started));
    HarnessEngine& out = *engine;
    engines_.insert_or_assign(identity, std::move(engine));
    return out;
}

void EngineHarness::inject(const std::string& from, const std::string& to, std::vector<std::uint8_t> frame) {
    auto& engine = *engines_.at(to);
    if (!engine.inbound->try_send(ctx::InboundTransferFrame{ctx::SessionPeer::authenticated(from), std::move(frame)}))
        throw std::runtime_error("inbound frame queue refused a frame");
}

void EngineHarness::inject(const std::string& from, const std::string& to, const ctx::TransferId& transfer,
                           const api::TransferPayload& payload) {
    auto bytes = api::encode_file_transfer_frame(builder_, api::FileTransferMessage{transfer, payload});
    if (!bytes) throw std::runtime_error("test frame does not encode");
    inject(from, to, std::move(*bytes));
}

void EngineHarness::settle() {
    // Nothing moves once no file job is out and no handler is ready: a job
    // hands its outcome on before it stops counting, so a job seen as out
    // here has either posted already or will, and is waited for.
    for (;;) {
        const bool jobs_out = runtime_.handle().blocking_jobs() > 0;
        const std::size_t ran = runtime_.run_until_idle();
        if (ran > 0) continue;
        if (!jobs_out) return;
        std::this_thread::sleep_for(20us);
    }
}

bool EngineHarness::deliver_due() {
    bool delivered = false;
    std::vector<LossyLink::Delivery> held;
    auto deliver = [&](LossyLink::Delivery delivery) {
        auto engine = engines_.find(delivery.to);
        if (engine == engines_.end() || !engine->second->engine) {
            if (engine != engines_.end()) return;
            auto message = api::read_file_transfer_frame(delivery.frame);
            if (!message) return;
            if (auto* chunk = std::get_if<api::transfer::Chunk>(&message->payload)) chunk->data = {};
            captured_.push_back(CapturedFrame{delivery.from, delivery.to, clock_->now(), std::move(message->payload),
                                              message->transfer_id});
            return;
        }
        auto sent = engine->second->inbound->try_send(
            ctx::InboundTransferFrame{ctx::SessionPeer::authenticated(delivery.from), std::move(delivery.frame)});
        if (!sent && sent.error().kind == runtime::TrySendKind::full) {
            delivery.frame = std::move(sent.error().value.bytes);
            held.push_back(std::move(delivery));
        }
    };
    std::vector<LossyLink::Delivery> earlier = std::move(waiting_);
    waiting_.clear();
    for (auto& delivery : earlier) {
        delivered = true;
        deliver(std::move(delivery));
    }
    while (auto delivery = link_.take_due()) {
        delivered = true;
        deliver(std::move(*delivery));
    }
    waiting_ = std::move(held);
    return delivered;
}

bool EngineHarness::run_until(const std::function<bool()>& done, runtime::Duration limit) {
    const runtime::Instant until = clock_->now() + limit;
    for (;;) {
        settle();
        if (deliver_due()) continue;
        if (done()) return true;
        std::optional<runtime::Instant> next = clock_->next_wake();
        if (auto arrival = link_.next_arrival(); arrival && (!next || *arrival < *next)) next = arrival;
        if (!next || *next > until) return false;
        // Every sleeper due now has woken in `settle`, so time moves on.
        clock_->advance(std::max<runtime::Duration>(*next - clock_->now(), 1ns));
    }
}

void EngineHarness::run_for(runtime::Duration duration) {
    const runtime::Instant until = clock_->now() + duration;
    run_until([] { return false; }, duration);
    if (clock_->now() < until) clock_->advance(until - clock_->now());
    settle();
    while (deliver_due())
        settle();
}

std::vector<CapturedFrame> EngineHarness::take_captured() {
    return std::exchange(captured_, {});
}

}  // namespace korvane::corvat::test_support
