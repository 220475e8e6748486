#include "mesh_vpn/userspace_gateway/home_dns/observer/dns_observer.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "mesh_vpn/home_runtime/dns_query_table.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/select.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::observer {

namespace rt = platform::runtime;
using errors::ServiceError;
using home_runtime::HomeDnsFailure;
using home_runtime::HomeDnsOutcome;

struct DnsObserver::Private {};

namespace {

home_runtime::DnsQueryKey table_key(const dns::DnsQuestionKey& key) {
    home_runtime::DnsQueryKey out;
    std::copy(key.digest.begin(), key.digest.begin() + 16, out.first_address.begin());
    std::copy(key.digest.begin() + 16, key.digest.end(), out.second_address.begin());
    out.first_value = key.id;
    out.second_value = key.opcode_bits;
    return out;
}

std::uint64_t instant_value(rt::Instant at) {
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

rt::Instant value_instant(std::uint64_t value) {
    return rt::Instant(std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(value)));
}

HomeDnsOutcome answer_outcome(const std::expected<dns::DnsAnswerClassification, ServiceError>& classified) {
    if (!classified) return HomeDnsOutcome{std::nullopt, true, HomeDnsFailure::Protocol};
    std::optional<HomeDnsFailure> failure;
    if (classified->failed) failure = HomeDnsFailure::ErrorResponse;
    return HomeDnsOutcome{classified->response_code, classified->failed, failure};
}

enum class Woke : std::uint8_t { Stopped, Record, Timer };

struct Wake {
    Woke what = Woke::Stopped;
    std::optional<DnsObservationRecord> record;
};

rt::Task<Wake> stop_source(const rt::CancellationToken& cancel) {
    auto waiting = cancel.cancelled();
    co_await std::move(waiting);
    co_return Wake{};
}

rt::Task<Wake> record_source(rt::mpsc::Receiver<DnsObservationRecord>& records) {
    auto receiving = records.receive();
    std::optional<DnsObservationRecord> record = co_await std::move(receiving);
    if (!record) co_return Wake{};
    co_return Wake{Woke::Record, std::move(record)};
}

rt::Task<Wake> timer_source(rt::Clock& clock, std::optional<rt::Instant> at) {
    if (!at) {
        rt::CancellationToken never_fired;
        auto waiting = never_fired.cancelled();
        co_await std::move(waiting);
        co_return Wake{};
    }
    auto sleeping = clock.sleep_until(*at);
    co_await std::move(sleeping);
    co_return Wake{Woke::Timer, std::nullopt};
}

}  // namespace

std::expected<dns::DnsAnswerClassification, ServiceError> classify_home_dns_answer(
    std::span<const std::uint8_t> answer) {
    const std::optional<dns::ParsedDnsMessage> parsed = dns::parse_dns_message(answer);
    if (!parsed || (parsed->flags & 0x8000) == 0 || parsed->questions.size() != 1)
        return std::unexpected(ServiceError{ServiceError::Protocol{std::string(kResponseMalformedText)}});
    return dns::classify_dns_answer(*parsed);
}

DnsObserver::DnsObserver(Private, admission::home_authorization::HomeAuthorization authorization,
                         std::shared_ptr<home_budget::HomeBudget> budget,
                         std::shared_ptr<HomeDnsObservationStore> store, home_budget::HomeReservation reservation,
                         rt::mpsc::Sender<DnsObservationRecord> sender)
    : authorization_(std::move(authorization)),
      budget_(std::move(budget)),
      store_(std::move(store)),
      reservation_(std::move(reservation)),
      query_framing_(std::make_unique<DnsObserverFraming>()),
      answer_framing_(std::make_unique<DnsObserverFraming>()),
      sender_(std::move(sender)) {}

DnsObserver::~DnsObserver() {
    // The task ends by itself once its queue and token say so.
    cancel_.cancel();
}

bool DnsObserver::running() const {
    std::lock_guard lock(task_mutex_);
    return task_ && !task_->is_finished();
}

void DnsObserver::shut_down() {
    cancel_.cancel();
    {
        std::lock_guard lock(sender_mutex_);
        sender_.reset();
    }
    std::lock_guard task_lock(task_mutex_);
    if (!task_) return;
    rt::JoinHandle<void> task = std::move(*task_);
    task_.reset();
    std::lock_guard reaper_lock(reaper_mutex_);
    if (auto runtime = rt::Handle::try_current()) reaper_.emplace(runtime->spawn(reap_dns_observer(std::move(task))));
}

bool DnsObserver::observe_home_dns_flow(DnsObservationRecord record) {
    std::optional<rt::mpsc::Sender<DnsObservationRecord>> sender;
    {
        std::lock_guard lock(sender_mutex_);
        if (!sender_) return false;
        sender = *sender_;
    }
    if (sender->try_send(std::move(record))) return true;
    sender.reset();
    shut_down();
    return false;
}

bool DnsObserver::observe_home_dns_flow(tcp::HomeDnsQuestionObservation observation) {
    HomeDnsOutcome outcome{observation.response_code, false, std::nullopt};
    if (observation.flag) {
        const std::uint8_t kind = std::min<std::uint8_t>(observation.failure_kind, 2);
        outcome = HomeDnsOutcome{std::nullopt, true, static_cast<HomeDnsFailure>(kind)};
    }
    return observe_home_dns_flow(DnsObservationRecord{DnsObservedAnswer{observation.question, outcome}});
}

void DnsObserver::feed_queries(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(query_mutex_);
    feed(*query_framing_, bytes, true);
}

void DnsObserver::feed_answers(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(answer_mutex_);
    feed(*answer_framing_, bytes, false);
}

void DnsObserver::feed(DnsObserverFraming& framing, std::span<const std::uint8_t> bytes, bool queries) {
    for (;;) {
        if (cancel_.is_cancelled()) return;
        if (!framing.length_known) {
            const std::size_t take = std::min<std::size_t>(2 - framing.held, bytes.size());
            std::copy_n(bytes.begin(), take, framing.bytes.begin() + static_cast<std::ptrdiff_t>(framing.held));
            framing.held += take;
            bytes = bytes.subspan(take);
            if (framing.held < 2) return;
            framing.expected = ((std::size_t{framing.bytes[0]} << 8) | framing.bytes[1]) + 2;
            framing.length_known = true;
        }
        const std::size_t take = std::min(framing.expected - framing.held, bytes.size());
        std::copy_n(bytes.begin(), take, framing.bytes.begin() + static_cast<std::ptrdiff_t>(framing.held));
        framing.held += take;
        bytes = bytes.subspan(take);
        if (framing.held < framing.expected) return;
        Frame done = Frame::Skipped;
        if (framing.expected > 2) {
            const std::span<const std::uint8_t> message(framing.bytes.data() + 2, framing.expected - 2);
            done = queries ? process_query(message) : process_answer(message);
        }
        framing.held = 0;
        framing.length_known = false;
        framing.expected = 0;
        if (done == Frame::Refused || bytes.empty()) return;
    }
}

DnsObserver::Frame DnsObserver::process_query(std::span<const std::uint8_t> message) {
    if (!dns::validate_strict_home_dns_query(message)) return Frame::Skipped;
    const std::optional<dns::DnsQuestionKey> key = dns::parse_dns_message_single_question(message, false);
    if (!key) return Frame::Skipped;
    auto reservation =
        home_budget::reserve_home_flow(budget_, home_budget::HomeReservationKind::DnsObservation, nullptr, 0);
    if (!reservation) return Frame::Skipped;
    if (!store_) return Frame::Skipped;
    auto token = store_->next_home_dns_observation(home_runtime::HomeDnsTransport::Tcp);
    if (!token) return Frame::Skipped;
    const rt::Instant deadline = authorization_.shared()->clock().now() + kDnsObservationLimit;
    const bool queued =
        observe_home_dns_flow(DnsObservationRecord{DnsObservedQuery{*key, std::move(*reservation), *token, deadline}});
    return queued ? Frame::Queued : Frame::Refused;
}

DnsObserver::Frame DnsObserver::process_answer(std::span<const std::uint8_t> message) {
    const std::optional<dns::DnsQuestionKey> key = dns::parse_dns_message_single_question(message, true);
    if (!key) return Frame::Skipped;
    const HomeDnsOutcome outcome = answer_outcome(classify_home_dns_answer(message));
    const bool queued = observe_home_dns_flow(DnsObservationRecord{DnsObservedAnswer{*key, outcome}});
    return queued ? Frame::Queued : Frame::Refused;
}

std::shared_ptr<DnsObserver> start_dns_observation(admission::home_authorization::HomeAuthorization authorization,
                                                   std::shared_ptr<home_budget::HomeBudget> budget,
                                                   std::shared_ptr<home_budget::HomeDeviceShare> device,
                                                   std::shared_ptr<HomeDnsObservationStore> store) {
    auto reservation = home_budget::reserve_home_flow(budget, home_budget::HomeReservationKind::DnsObserver,
                                                      std::move(device), kDnsObserverCharge);
    if (!reservation) return nullptr;
    auto [sender, receiver] = rt::mpsc::channel<DnsObservationRecord>(kDnsObserverQueueSlots);
    auto observer = std::make_shared<DnsObserver>(DnsObserver::Private{}, authorization, std::move(budget), store,
                                                  std::move(*reservation), std::move(sender));
    auto running = run_dns_observer(std::move(receiver), observer->cancel_, std::move(store), std::move(authorization));
    rt::JoinHandle<void> task = rt::spawn(std::move(running));
    std::lock_guard lock(observer->task_mutex_);
    observer->task_.emplace(std::move(task));
    return observer;
}

std::expected<void, ServiceError> feed_dns_observer_query_frame(DnsObserver& observer,
                                                                std::span<const std::uint8_t> message) {
    if (message.size() >= 65'536)
        return std::unexpected(ServiceError{ServiceError::Protocol{std::string(kQueryFramingBoundText)}});
    const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(message.size() >> 8),
                                             static_cast<std::uint8_t>(message.size() & 0xFF)};
    observer.feed_queries(prefix);
    observer.feed_queries(message);
    return {};
}

void feed_dns_observer_queries(DnsObserver& observer, std::span<const std::uint8_t> bytes) {
    observer.feed_queries(bytes);
}

void feed_dns_observer_answers(DnsObserver& observer, std::span<const std::uint8_t> bytes) {
    observer.feed_answers(bytes);
}

bool observe_home_dns_flow(DnsObserver& observer, DnsObservationRecord record) {
    return observer.observe_home_dns_flow(std::move(record));
}

rt::Task<void> run_dns_observer(rt::mpsc::Receiver<DnsObservationRecord> records, rt::CancellationToken cancel,
                                std::shared_ptr<HomeDnsObservationStore> store,
                                admission::home_authorization::HomeAuthorization authorization) {
    rt::Clock& clock = authorization.shared()->clock();
    auto table = home_runtime::new_dns_query_table<DnsObservedQuery>();
    for (;;) {
        std::optional<rt::Instant> timer;
        // A deadline counts as passed just after it: the local time-out of
        // a query, reported at its deadline, is still recorded.
        if (const std::optional<std::uint64_t> next = table.next_value()) timer = value_instant(*next + 1);
        auto stopping = stop_source(cancel);
        auto receiving = record_source(records);
        auto ticking = timer_source(clock, timer);
        auto racing = rt::select(std::move(stopping), std::move(receiving), std::move(ticking));
        auto woke = co_await std::move(racing);
        Wake wake = std::visit([](auto& w) { return std::move(w); }, woke);
        if (wake.what == Woke::Stopped || cancel.is_cancelled()) co_return;
        // What has expired goes first: an answer later than 5 s after its
        // query finds nothing.
        home_runtime::expire_dns_queries(table, instant_value(clock.now()));
        if (wake.what == Woke::Timer) continue;
        if (auto* query = std::get_if<DnsObservedQuery>(&*wake.record)) {
            const home_runtime::DnsQueryKey key = table_key(query->key);
            const std::uint64_t value = instant_value(query->deadline);
            const auto registered = home_runtime::register_dns_query(table, key, std::move(*query), value, 0);
            if (registered == home_runtime::DnsQueryRegistration::Overflow) {
                cancel.cancel();
                co_return;
            }
            continue;
        }
        const auto& answer = std::get<DnsObservedAnswer>(*wake.record);
        std::optional<DnsObservedQuery> asked = home_runtime::take_dns_query(table, table_key(answer.key));
        if (asked && store) (void)store->record_home_dns_observation(asked->token, answer.outcome);
    }
}

rt::Task<void> reap_dns_observer(rt::JoinHandle<void> task) {
    auto joining = task.join();
    (void)co_await std::move(joining);
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::observer
