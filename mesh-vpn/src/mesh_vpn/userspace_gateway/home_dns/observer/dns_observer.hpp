// The DNS observer of one Home client's DNS-over-TCP connection: it watches
// the length-prefixed copies of the queries the host sends on and of the
// answers that come back, pairs them by question key and records, for each
// query answered within 5 s, the outcome under an observation token of the
// client's store.
//
// Observation is best effort. A budget that refuses the observer (kind 4,
// 143,362 bytes) gives none; a query frame that fails the strict checks,
// has no key, finds the budget full (kind 5) or gets no token is skipped;
// a submission that finds the 32-record queue full shuts the observer down
// for good (its task is cancelled and reaped, every later byte ignored).
// None of it touches the DNS traffic. Each direction is framed under a
// mutex of its own into a buffer sized once (65,537 bytes); a frame of
// length 0 is skipped.
//
// The task keeps the pending table: a second query with a pending key makes
// the key ambiguous (neither is matched); a query whose key is ambiguous is
// dropped; at most 16 keys counting both; an overflow of ambiguous keys
// ends the task. Queries expire once 5 s have passed since they were seen
// (an answer, or a local failure report, at 5 s is still recorded),
// ambiguous keys when the query that made them ambiguous would have.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "mesh_vpn/admission/home_authorization/home_authorization.hpp"
#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_budget/home_budget.hpp"
#include "mesh_vpn/home_runtime/dns_observation.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/observer/observation_store.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/query_observation.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::observer {

inline constexpr std::size_t kDnsObserverQueueSlots = 32;
inline constexpr std::size_t kDnsObserverFrameCapacity = 65'537;
inline constexpr std::uint64_t kDnsObserverCharge = 143'362;
inline constexpr std::chrono::seconds kDnsObservationLimit{5};
inline constexpr std::string_view kQueryFramingBoundText = "Home DNS query exceeds framing bound";
inline constexpr std::string_view kResponseMalformedText = "Home DNS response is malformed";

struct DnsObservedQuery {
    dns::DnsQuestionKey key;
    home_budget::HomeReservation reservation;
    HomeDnsObservationToken token;
    platform::runtime::Instant deadline;
};

struct DnsObservedAnswer {
    dns::DnsQuestionKey key;
    home_runtime::HomeDnsOutcome outcome;
};

using DnsObservationRecord = std::variant<DnsObservedQuery, DnsObservedAnswer>;

// The answer's response code and whether it counts as failed: a response
// (QR set) with exactly one question that parses, else "Home DNS response
// is malformed". TC set, code 0 and code 3 have not failed; every other
// code has, with failure kind 3.
std::expected<dns::DnsAnswerClassification, errors::ServiceError> classify_home_dns_answer(
    std::span<const std::uint8_t> answer);

// One direction's reassembly of length-prefixed frames.
struct DnsObserverFraming {
    std::array<std::uint8_t, kDnsObserverFrameCapacity> bytes{};
    std::size_t held = 0;
    bool length_known = false;
    std::size_t expected = 0;
};

class DnsObserver final : public tcp::HomeDnsQueryObserver, public std::enable_shared_from_this<DnsObserver> {
public:
    struct Private;
    DnsObserver(Private, admission::home_authorization::HomeAuthorization authorization,
                std::shared_ptr<home_budget::HomeBudget> budget, std::shared_ptr<HomeDnsObservationStore> store,
                home_budget::HomeReservation reservation, platform::runtime::mpsc::Sender<DnsObservationRecord> sender);
    ~DnsObserver() override;

    const platform::runtime::CancellationToken& closed() const override { return cancel_; }
    // A locally failed query's report: its key, no code, failed with the
    // record's kind, or, unflagged, a plain answer with the record's code.
    bool observe_home_dns_flow(tcp::HomeDnsQuestionObservation observation) override;
    bool observe_home_dns_flow(DnsObservationRecord record);

    void feed_queries(std::span<const std::uint8_t> bytes);
    void feed_answers(std::span<const std::uint8_t> bytes);

    // Stops the task and lets it go; nothing is observed afterwards.
    void shut_down();
    // The observer task, while it runs.
    bool running() const;

private:
    friend std::shared_ptr<DnsObserver> start_dns_observation(admission::home_authorization::HomeAuthorization,
                                                              std::shared_ptr<home_budget::HomeBudget>,
                                                              std::shared_ptr<home_budget::HomeDeviceShare>,
                                                              std::shared_ptr<HomeDnsObservationStore>);

    enum class Frame : std::uint8_t { Queued, Skipped, Refused };
    void feed(DnsObserverFraming& framing, std::span<const std::uint8_t> bytes, bool queries);
    Frame process_query(std::span<const std::uint8_t> message);
    Frame process_answer(std::span<const std::uint8_t> message);

    admission::home_authorization::HomeAuthorization authorization_;
    std::shared_ptr<home_budget::HomeBudget> budget_;
    std::shared_ptr<HomeDnsObservationStore> store_;
    home_budget::HomeReservation reservation_;
    platform::runtime::CancellationToken cancel_;

    std::mutex query_mutex_;
    std::unique_ptr<DnsObserverFraming> query_framing_;
    std::mutex answer_mutex_;
    std::unique_ptr<DnsObserverFraming> answer_framing_;
    std::mutex sender_mutex_;
    std::optional<platform::runtime::mpsc::Sender<DnsObservationRecord>> sender_;
    mutable std::mutex task_mutex_;
    std::optional<platform::runtime::JoinHandle<void>> task_;
    std::mutex reaper_mutex_;
    std::optional<platform::runtime::JoinHandle<void>> reaper_;
};

// Starts the observer of one connection on the calling runtime; none when
// the budget refuses the observer (the connection then runs unobserved).
std::shared_ptr<DnsObserver> start_dns_observation(admission::home_authorization::HomeAuthorization authorization,
                                                   std::shared_ptr<home_budget::HomeBudget> budget,
                                                   std::shared_ptr<home_budget::HomeDeviceShare> device,
                                                   std::shared_ptr<HomeDnsObservationStore> store);

// The message with its 2-byte big-endian length into the query side; a
// message of 65,536 bytes or more is "Home DNS query exceeds framing bound"
// (Protocol) and nothing is fed.
std::expected<void, errors::ServiceError> feed_dns_observer_query_frame(DnsObserver& observer,
                                                                        std::span<const std::uint8_t> message);
void feed_dns_observer_queries(DnsObserver& observer, std::span<const std::uint8_t> bytes);
void feed_dns_observer_answers(DnsObserver& observer, std::span<const std::uint8_t> bytes);
bool observe_home_dns_flow(DnsObserver& observer, DnsObservationRecord record);

// The observer task over its queue (the pending table is its own), and the
// task that waits for a stopped observer task.
platform::runtime::Task<void> run_dns_observer(platform::runtime::mpsc::Receiver<DnsObservationRecord> records,
                                               platform::runtime::CancellationToken cancel,
                                               std::shared_ptr<HomeDnsObservationStore> store,
                                               admission::home_authorization::HomeAuthorization authorization);
platform::runtime::Task<void> reap_dns_observer(platform::runtime::JoinHandle<void> task);

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::observer
