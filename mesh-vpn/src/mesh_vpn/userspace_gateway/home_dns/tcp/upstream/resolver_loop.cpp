#include "mesh_vpn/userspace_gateway/home_dns/tcp/resolver_loop.hpp"

#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "mesh_vpn/dns/dns_message.hpp"
#include "mesh_vpn/dns/multicast_answer.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/answer_delivery.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/observer/dns_observer.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/upstream/pending_queries.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/udp/strict_dns_udp.hpp"
#include "platform/runtime/first_of.hpp"
#include "platform/runtime/runtime.hpp"

namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp {

namespace rt = platform::runtime;
using Bytes = std::vector<std::uint8_t>;
using Result = std::expected<void, ServiceError>;
using home_runtime::HomeDnsFailure;

namespace {

constexpr std::chrono::seconds kPendingLimit{5};
// Passes in a row whose event was ready at once before one waits anyway.
constexpr unsigned kReadyPassesInARow = 128;

ServiceError protocol_error(std::string_view text) {
    return ServiceError{ServiceError::Protocol{std::string(text)}};
}

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

struct DeadlinePassed {};
struct QueryInput {
    std::optional<HomeDnsTcpQuery> query;
};
using Event = std::variant<DeadlinePassed, HomeDnsUpstreamReply, udp::HomeDnsUdpExchange, QueryInput>;
using Step = std::expected<Event, ServiceError>;

rt::Task<void> run_exchange(std::shared_ptr<const Bytes> query, std::optional<tcpip::ip_wire::IpEndpoint> resolver,
                            HomeAuthorization authorization, rt::CancellationToken cancel,
                            udp::HomeDnsPendingQuery pending, std::shared_ptr<mdns::HomeMdnsAddressReader> addresses,
                            rt::mpsc::UnboundedSender<udp::HomeDnsUdpExchange> results) {
    auto exchanging = udp::exchange_strict_dns_udp(std::move(query), std::move(resolver), std::move(authorization),
                                                   std::move(cancel), pending, std::move(addresses));
    udp::HomeDnsUdpExchange done = co_await std::move(exchanging);
    (void)results.send(std::move(done));
}

rt::Task<std::expected<gateway::egress::TcpEgressStream, IoError>> connect_step(asio::ip::tcp::endpoint destination) {
    auto connecting = gateway::egress::connect_tcp_egress(destination);
    co_return co_await std::move(connecting);
}

class ResolverLoop {
public:
    ResolverLoop(HomeDnsResolverContext& context, std::shared_ptr<HomeDnsUpstream> upstream,
                 rt::mpsc::Receiver<HomeDnsTcpQuery>& queries, rt::mpsc::Sender<HomeDnsTcpAnswer> answers)
        : context_(context),
          upstream_(std::move(upstream)),
          queries_(queries),
          delivery_{context.authorization, context.cancel, context.observer,
                    context.observer ? nullptr : context.observations, std::move(answers)},
          exchanges_(rt::mpsc::unbounded_channel<udp::HomeDnsUdpExchange>()) {
        if (!context_.mdns_addresses) context_.mdns_addresses = std::make_shared<mdns::CurrentInterfaceAddressReader>();
        if (!context_.resolvers) context_.resolvers = std::make_shared<const HomeDnsResolverSet>();
    }

    rt::Task<Result> run() {
        for (;;) {
            if (input_closed_ && registry_.empty()) co_return Result{};
            rt::Clock& clock = context_.authorization.shared()->clock();
            const auto earliest = registry_.earliest();
            // A source that is ready already is taken without the wait,
            // after the wait's own first look (the token, then the
            // authorization); every so many such passes one waits anyway,
            // so the strand's other work runs.
            std::optional<Step> ready;
            if (++ready_streak_ < kReadyPassesInARow && !context_.cancel.is_cancelled() &&
                admission::home_authorization::check_home_authorization_current(context_.authorization))
                ready = poll(earliest, clock);
            if (!ready) {
                ready_streak_ = 0;
                auto waiting = wait_event(earliest, clock);
                ready = co_await admission::home_authorization::run_home_flow_authorized(context_.authorization,
                                                                                         std::move(waiting));
            }
            Step& step = *ready;
            if (!step) co_return std::unexpected(std::move(step.error()));
            Result handled;
            // Sources woken in one turn resume one after the other: a
            // deadline that has passed by now still goes first (a waiting
            // answer item then finds its connection closed).
            if (!std::holds_alternative<DeadlinePassed>(*step) && earliest && clock.now() >= earliest->first) {
                auto expiring = expire();
                handled = co_await std::move(expiring);
                if (!handled) co_return handled;
            }
            if (std::holds_alternative<DeadlinePassed>(*step)) {
                auto expiring = expire();
                handled = co_await std::move(expiring);
            } else if (auto* reply = std::get_if<HomeDnsUpstreamReply>(&*step)) {
                auto answering = on_reply(std::move(*reply));
                handled = co_await std::move(answering);
            } else if (auto* done = std::get_if<udp::HomeDnsUdpExchange>(&*step)) {
                auto answering = on_exchange(std::move(*done));
                handled = co_await std::move(answering);
            } else {
                auto& input = std::get<QueryInput>(*step);
                if (!input.query) {
                    input_closed_ = true;
                    continue;
                }
                auto taking = on_query(std::move(*input.query));
                handled = co_await std::move(taking);
            }
            if (!handled) co_return handled;
        }
    }

private:
    // The token, then the four sources, in their fixed order, as one wait
    // parked on each of them (the caller runs it under the authorization);
    // the event itself is then taken by the look, so a source that lost
    // takes nothing. `earliest` outlives the wait.
    rt::Task<Step> wait_event(const std::optional<std::pair<rt::Instant, dns::DnsQuestionKey>>& earliest,
                              rt::Clock& clock) {
        for (;;) {
            auto waiting = rt::first_of(
                context_.cancel.cancelled_source(),
                rt::optional_source(earliest ? std::optional(clock.alarm_source(earliest->first)) : std::nullopt),
                rt::optional_source(upstream_->connection ? std::optional(upstream_->responses.ready_source())
                                                          : std::nullopt),
                rt::optional_source(exchanges_running_ > 0 ? std::optional(exchanges_.second.ready_source())
                                                           : std::nullopt),
                rt::optional_source(input_closed_ ? std::nullopt : std::optional(queries_.ready_source())));
            const std::size_t woke = co_await std::move(waiting);
            if (woke == 0) co_return std::unexpected(home_dns_cancelled_error());
            if (std::optional<Step> ready = poll(earliest, clock)) co_return std::move(*ready);
        }
    }

    // The wait's sources looked at once, in its order: none when nothing is
    // ready.
    std::optional<Step> poll(const std::optional<std::pair<rt::Instant, dns::DnsQuestionKey>>& earliest,
                             rt::Clock& clock) {
        if (earliest && clock.now() >= earliest->first) return Event{DeadlinePassed{}};
        if (upstream_->connection) {
            std::expected<HomeDnsUpstreamReply, rt::TryRecvError> reply = upstream_->responses.try_receive();
            if (reply) return Event{std::move(*reply)};
            if (reply.error() == rt::TryRecvError::closed)
                return std::unexpected(state_error(kHomeDnsResponseChannelClosedText));
        }
        if (exchanges_running_ > 0) {
            std::expected<udp::HomeDnsUdpExchange, rt::TryRecvError> done = exchanges_.second.try_receive();
            if (done) return Event{std::move(*done)};
            if (done.error() == rt::TryRecvError::closed) return std::unexpected(home_dns_cancelled_error());
        }
        if (!input_closed_) {
            std::expected<HomeDnsTcpQuery, rt::TryRecvError> query = queries_.try_receive();
            if (query) return Event{QueryInput{std::move(*query)}};
            if (query.error() == rt::TryRecvError::closed) return Event{QueryInput{}};
        }
        return std::nullopt;
    }

    static HomeDnsAnsweredQuery answered(PendingHomeDnsQuery& entry) {
        return HomeDnsAnsweredQuery{std::move(entry.query), entry.token, std::move(entry.reservation)};
    }

    rt::Task<Result> deliver(PendingHomeDnsQuery entry, std::expected<Bytes, ServiceError> outcome) {
        auto delivering = deliver_home_dns_outcome(delivery_, answered(entry), std::move(outcome));
        co_return co_await std::move(delivering);
    }

    rt::Task<Result> on_query(HomeDnsTcpQuery item) {
        if (auto valid = dns::validate_strict_home_dns_query(item.message); !valid)
            co_return std::unexpected(std::move(valid.error()));
        const std::optional<dns::DnsQuestionKey> key = dns::parse_dns_message_single_question(item.message, false);
        if (!key) co_return std::unexpected(protocol_error(kHomeDnsCorrelationInvalidText));
        auto query = std::make_shared<const Bytes>(std::move(item.message));
        const rt::Instant deadline = context_.authorization.shared()->clock().now() + kPendingLimit;
        auto sequence = registry_.register_pending_home_dns_query(
            *key, query, std::move(item.reservation), deadline, [this]() -> std::optional<HomeDnsObservationToken> {
                // With an observer the observer takes the token.
                if (context_.observer || !context_.observations) return std::nullopt;
                auto taken = context_.observations->next_home_dns_observation(home_runtime::HomeDnsTransport::Tcp);
                if (!taken) return std::nullopt;
                return *taken;
            });
        if (!sequence) co_return std::unexpected(std::move(sequence.error()));
        if (context_.observer) {
            auto fed = observer::feed_dns_observer_query_frame(*context_.observer, *query);
            if (!fed) co_return std::unexpected(std::move(fed.error()));
        }
        if (context_.resolvers->datagram_only || dns::is_multicast_question(*query)) {
            start_exchange(*key, *sequence, std::move(query));
            co_return Result{};
        }
        registry_.mark_sent_over_tcp(*key);
        auto sending = send_over_tcp(*query);
        Result sent = co_await std::move(sending);
        if (sent) co_return Result{};
        auto failing = upstream_failure(home_dns_failure_class(sent.error()));
        co_return co_await std::move(failing);
    }

    void start_exchange(const dns::DnsQuestionKey& key, std::uint64_t sequence, std::shared_ptr<const Bytes> query) {
        std::optional<tcpip::ip_wire::IpEndpoint> resolver;
        if (!context_.resolvers->addresses.empty()) resolver = context_.resolvers->addresses.front();
        auto exchange =
            run_exchange(std::move(query), resolver, context_.authorization, context_.cancel,
                         udp::HomeDnsPendingQuery{key, sequence}, context_.mdns_addresses, exchanges_.first);
        rt::JoinHandle<void> handle = rt::spawn(std::move(exchange));
        if (PendingHomeDnsQuery* entry = registry_.find(key)) entry->exchange = handle.abort_handle();
        ++exchanges_running_;
    }

    rt::Task<Result> connect() {
        const std::vector<tcpip::ip_wire::IpEndpoint>& addresses = context_.resolvers->addresses;
        if (addresses.empty()) co_return std::unexpected(state_error(udp::kNoResolverText));
        std::optional<ServiceError> failure;
        gateway::egress::TcpEgressStream socket;
        for (const tcpip::ip_wire::IpEndpoint& address : addresses) {
            auto connecting = connect_step(gateway::tcp::to_host_endpoint(address));
            auto connected = co_await run_home_dns_query<gateway::egress::TcpEgressStream>(
                context_.authorization, context_.cancel, std::move(connecting));
            if (connected) {
                socket = std::move(*connected);
                break;
            }
            failure = std::move(connected.error());
        }
        if (!socket) co_return std::unexpected(std::move(*failure));
        HomeDnsUpstream& upstream = *upstream_;
        if (upstream.generation == std::numeric_limits<std::uint64_t>::max())
            co_return std::unexpected(state_error(kHomeDnsUpstreamGenerationText));
        ++upstream.generation;
        auto stream = std::make_shared<AsioTcpDnsStream>(std::move(*socket));
        auto admission = std::make_shared<rt::Semaphore>(0);
        auto signal = std::make_shared<rt::Notify>();
        auto reading =
            run_home_dns_upstream_reader(context_.authorization, upstream.generation, HomeDnsReadBuffer(stream),
                                         context_.cancel, admission, upstream.responses_sender, signal);
        rt::JoinHandle<void> reader = rt::spawn(std::move(reading));
        upstream.connection.emplace(
            HomeDnsUpstreamConnection{std::move(reader), HomeDnsReadBuffer(stream), admission, signal});
        co_return Result{};
    }

    rt::Task<Result> send_over_tcp(const Bytes& query) {
        if (!upstream_->connection) {
            auto connecting = connect();
            Result connected = co_await std::move(connecting);
            if (!connected) co_return connected;
        }
        HomeDnsUpstreamConnection& connection = *upstream_->connection;
        connection.read_admission->add_permits(1);
        auto writing =
            write_strict_home_dns_tcp_frame(connection.writer, query, context_.authorization, context_.cancel);
        co_return co_await std::move(writing);
    }

    // Closes the connection and answers every query sent over it locally.
    rt::Task<Result> upstream_failure(HomeDnsFailure failure) {
        auto closing = close_home_dns_upstream(*upstream_);
        co_await std::move(closing);
        while (std::optional<dns::DnsQuestionKey> key = registry_.smallest_tcp_key()) {
            std::optional<PendingHomeDnsQuery> entry = registry_.take_pending_home_dns_query(*key);
            auto answering = answer_home_dns_failure(delivery_, answered(*entry), failure);
            Result answered_locally = co_await std::move(answering);
            if (!answered_locally) co_return answered_locally;
        }
        co_return Result{};
    }

    rt::Task<Result> on_reply(HomeDnsUpstreamReply reply) {
        if (reply.generation != upstream_->generation || !upstream_->connection) co_return Result{};
        auto* frame = std::get_if<Bytes>(&reply.result);
        if (!frame) {
            HomeDnsFailure failure = HomeDnsFailure::Transport;
            if (const auto* error = std::get_if<ServiceError>(&reply.result)) failure = home_dns_failure_class(*error);
            auto failing = upstream_failure(failure);
            co_return co_await std::move(failing);
        }
        // The reader may take its next permit once this item is handled.
        upstream_->connection->continue_signal->notify_one();
        const std::optional<dns::DnsQuestionKey> key = dns::parse_dns_message_single_question(*frame, true);
        PendingHomeDnsQuery* entry = key && registry_.sent_over_tcp(*key) ? registry_.find(*key) : nullptr;
        if (!entry || !dns::validate_dns_response_for_query(*entry->query, *frame)) {
            ++unmatched_;
            if (unmatched_ > kHomeDnsUnmatchedLimit)
                co_return std::unexpected(protocol_error(kHomeDnsUnmatchedLimitText));
            if (!registry_.tcp_empty() && upstream_->connection) upstream_->connection->read_admission->add_permits(1);
            co_return Result{};
        }
        unmatched_ = 0;
        std::optional<PendingHomeDnsQuery> taken = registry_.take_pending_home_dns_query(*key);
        auto delivering = deliver(std::move(*taken), std::move(*frame));
        co_return co_await std::move(delivering);
    }

    rt::Task<Result> on_exchange(udp::HomeDnsUdpExchange done) {
        --exchanges_running_;
        PendingHomeDnsQuery* entry = registry_.find(done.pending.question);
        if (!entry || entry->sequence != done.pending.sequence) co_return Result{};
        std::optional<PendingHomeDnsQuery> taken = registry_.take_pending_home_dns_query(done.pending.question);
        std::expected<Bytes, ServiceError> outcome = std::unexpected(
            ServiceError{ServiceError::ConnectionTimeout{std::string(kHomeDnsDatagramResolverSubject)}});
        if (!done.outcome)
            outcome = std::unexpected(std::move(done.outcome.error()));
        else if (*done.outcome)
            outcome = std::move(**done.outcome);
        auto delivering = deliver(std::move(*taken), std::move(outcome));
        co_return co_await std::move(delivering);
    }

    rt::Task<Result> expire() {
        const auto earliest = registry_.earliest();
        if (!earliest) co_return Result{};
        const dns::DnsQuestionKey key = earliest->second;
        if (!registry_.sent_over_tcp(key)) {
            std::optional<PendingHomeDnsQuery> entry = registry_.take_pending_home_dns_query(key);
            auto delivering = deliver(std::move(*entry), std::unexpected(home_dns_resolver_timeout()));
            co_return co_await std::move(delivering);
        }
        auto closing = close_home_dns_upstream(*upstream_);
        co_await std::move(closing);
        while (std::optional<dns::DnsQuestionKey> next = registry_.smallest_tcp_key()) {
            std::optional<PendingHomeDnsQuery> entry = registry_.take_pending_home_dns_query(*next);
            auto delivering = deliver(std::move(*entry), std::unexpected(home_dns_resolver_timeout()));
            Result delivered = co_await std::move(delivering);
            if (!delivered) co_return delivered;
        }
        co_return Result{};
    }

    HomeDnsResolverContext& context_;
    std::shared_ptr<HomeDnsUpstream> upstream_;
    rt::mpsc::Receiver<HomeDnsTcpQuery>& queries_;
    HomeDnsDeliveryContext delivery_;
    std::pair<rt::mpsc::UnboundedSender<udp::HomeDnsUdpExchange>, rt::mpsc::Receiver<udp::HomeDnsUdpExchange>>
        exchanges_;
    PendingHomeDnsQueries registry_;
    std::size_t exchanges_running_ = 0;
    std::uint64_t unmatched_ = 0;
    bool input_closed_ = false;
    unsigned ready_streak_ = 0;
};

}  // namespace

HomeDnsUpstream::HomeDnsUpstream() : HomeDnsUpstream(rt::mpsc::channel<HomeDnsUpstreamReply>(1)) {}

HomeDnsUpstream::HomeDnsUpstream(
    std::pair<rt::mpsc::Sender<HomeDnsUpstreamReply>, rt::mpsc::Receiver<HomeDnsUpstreamReply>> queue)
    : responses_sender(std::move(queue.first)), responses(std::move(queue.second)) {}

rt::Task<void> close_home_dns_upstream(HomeDnsUpstream& upstream) {
    if (upstream.connection) {
        HomeDnsUpstreamConnection connection = std::move(*upstream.connection);
        upstream.connection.reset();
        connection.reader.abort();
        auto joining = connection.reader.join();
        // The reader's own ending, a panic included, is not reported.
        (void)co_await std::move(joining);
    }
    while (upstream.responses.try_receive()) {
    }
}

rt::Task<Result> run_home_dns_resolver(HomeDnsResolverContext& context, std::shared_ptr<HomeDnsUpstream> upstream,
                                       rt::mpsc::Receiver<HomeDnsTcpQuery>& queries,
                                       rt::mpsc::Sender<HomeDnsTcpAnswer> answers) {
    ResolverLoop loop(context, std::move(upstream), queries, std::move(answers));
    // One run for the loop's whole life: each wait, connect and write
    // inside it is a step of this run and takes no watch of its own.
    auto running = loop.run();
    co_return co_await admission::home_authorization::run_home_flow_authorized(context.authorization,
                                                                               std::move(running));
}

rt::Task<Result> run_home_dns_tcp_upstream(HomeDnsResolverContext context, rt::mpsc::Receiver<HomeDnsTcpQuery> queries,
                                           rt::mpsc::Sender<HomeDnsTcpAnswer> answers) {
    auto upstream = std::make_shared<HomeDnsUpstream>();
    auto running = run_home_dns_resolver(context, upstream, queries, std::move(answers));
    Result result = co_await std::move(running);
    auto closing = close_home_dns_upstream(*upstream);
    co_await std::move(closing);
    co_return result;
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_dns::tcp
