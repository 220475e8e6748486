/*
 * Runs one receive loop that sorts the client's UDP datagrams and starts a task for each new flow
 * or accepted DNS query, so that a slow resolver does not hold up the loop. `Worker` owns the
 * session table and the task set, and the same loop that fills them also collects finished tasks
 * and removes the entries of ended sessions. Sessions and DNS answers share one stack sender, and
 * its mutex must be held while writing. A DNS query travels through validation, resolution,
 * observation and reply under the Home authorization. On shutdown the queues close first, then the
 * token is cancelled, and only then does the loop wait for the remaining tasks.
 */
#include "mesh_vpn/userspace_gateway/home_forwarder/udp/home_udp_worker.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "mesh_vpn/dns/multicast_answer.hpp"
#include "mesh_vpn/gateway/dns_upstreams.hpp"
#include "mesh_vpn/gateway/egress/egress_sockets.hpp"
#include "mesh_vpn/gateway/tcp/tcp_capacity.hpp"
#include "mesh_vpn/gateway/udp_flows.hpp"
#include "mesh_vpn/home_runtime/dns_observation_state.hpp"
#include "mesh_vpn/tun/tunnel_values.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/tcp/forwarding_step.hpp"
#include "mesh_vpn/userspace_gateway/home_dns/udp/strict_dns_udp.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/task_set.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp {

namespace {

namespace rt = platform::runtime;
namespace authz = admission::home_authorization;
using platform::logging::field;
using rt::Task;
using Bytes = std::vector<std::uint8_t>;
using errors::ServiceError;
using gateway::UdpFlowKey;

const IpAddress kGatewayV4 = IpAddress(Ipv4Address(10, 77, 0, 1));
const IpAddress kGatewayV6 = IpAddress(Ipv6Address(0xfd77, 0xa4c1, 0x5e29, 0, 0, 0, 0, 1));

// Compares the address alone. The caller looks at the port, because the same address is the DNS
// endpoint on one port and refused on the others.
bool is_gateway_address(const IpAddress& address) {
    return address == kGatewayV4 || address == kGatewayV6;
}

// Each family is compared with its own tunnel address, so an IPv6 source is not measured against
// `client_ipv4`. A source that is neither family counts as foreign.
bool from_client(const IpEndpoint& source, const HomeUdpWorkerInputs& inputs) {
    if (const Ipv4Address* v4 = source.address.ipv4()) return *v4 == inputs.client_ipv4;
    if (const Ipv6Address* v6 = source.address.ipv6()) return *v6 == inputs.client_ipv6;
    return false;
}

ServiceError state_error(std::string_view text) {
    return ServiceError{ServiceError::State{std::string(text)}};
}

// The policy's resolver for a datagram query: the inline one, or the
// shared plan's first.
std::optional<IpEndpoint> datagram_resolver(const HomeHostDnsPolicy& policy) {
    if (policy.resolver) return policy.resolver;
    // `front()` on an empty plan would be undefined, so an empty plan counts the same as no plan.
    // `resolve_query` turns the missing resolver into a state error.
    if (policy.plan && !policy.plan->empty()) return policy.plan->front();
    return std::nullopt;
}

// The handles the DNS observer checks: the authorization and the endpoint
// record its traffic travels on, when it has one.
std::optional<home_runtime::HomeEndpointHandles> observer_handles(const HomeAuthorization& authorization) {
    if (!authorization.endpoint()) return std::nullopt;
    // The link does not keep the record alive, so it is locked here and the handles then hold it.
    // A record that is gone or of another type gives null, and the query is still answered, just
    // not observed.
    auto record =
        std::dynamic_pointer_cast<const home_runtime::HomeEndpointRecord>(authorization.endpoint()->link.lock());
    if (!record) return std::nullopt;
    return home_runtime::HomeEndpointHandles{authorization, std::move(record)};
}

// How a query ended, for the observer; nothing for failures it does not
// record.
std::optional<home_runtime::HomeDnsOutcome> observed_outcome(std::span<const std::uint8_t> query,
                                                             const home_dns::udp::HomeDnsUdpOutcome& outcome) {
    using home_runtime::HomeDnsFailure;
    using home_runtime::HomeDnsOutcome;
    // The outcome has two layers: an error, or a success that may hold no bytes. Only a success
    // with bytes is checked against the query; bytes that do not fit it are recorded as a protocol
    // failure with no response code.
    if (outcome && *outcome) {
        auto held = dns::validate_dns_response_for_query(query, **outcome);
        if (!held) return HomeDnsOutcome{std::nullopt, true, HomeDnsFailure::Protocol};
        std::optional<HomeDnsFailure> failure;
        // A response can fit the query and still report an error. It then keeps its response code
        // and is marked failed as well.
        if (held->failed) failure = HomeDnsFailure::ErrorResponse;
        return HomeDnsOutcome{held->response_code, held->failed, failure};
    }
    // A success that reaches this line holds no bytes and is recorded as a timeout. It must be
    // tested first, because calling `error()` on a success is undefined.
    if (outcome || outcome.error().is<ServiceError::ConnectionTimeout>())
        return HomeDnsOutcome{std::nullopt, true, HomeDnsFailure::Timeout};
    if (outcome.error().is<ServiceError::Io>()) return HomeDnsOutcome{std::nullopt, true, HomeDnsFailure::Transport};
    if (outcome.error().is<ServiceError::Protocol>())
        return HomeDnsOutcome{std::nullopt, true, HomeDnsFailure::Protocol};
    // State errors end here, such as the one for a policy without a resolver. The ticket taken for
    // such a query is then left without a recorded outcome.
    return std::nullopt;
}

// Records the outcome against the ticket; the observer's errors are the
// caller's to drop.
std::expected<void, ServiceError> complete_home_dns_observation(const home_runtime::HomeEndpointHandles& handles,
                                                                const home_runtime::HomeDnsObservationTicket& ticket,
                                                                const home_runtime::HomeDnsOutcome& outcome) {
    home_runtime::HomeDnsObservation observation;
    observation.sequence = ticket.sequence;
    observation.query_ordinal = ticket.sequence;
    observation.transport = home_runtime::HomeDnsTransport::Udp;
    observation.outcome = outcome;
    return home_runtime::record_home_dns_observation(handles, observation, 0);
}

// The order of the checks decides the route. The current-network form is refused before the
// multicast test, so it refuses ".local" questions too. Multicast comes before the resolver
// lookup, so those questions work under a policy that names no resolver.
Task<home_dns::udp::HomeDnsUdpOutcome> resolve_query(const HomeDnsQuery& query,
                                                     mdns::HomeMdnsAddressReader& addresses) {
    if (query.host_dns.form == HomeHostDnsPolicy::Form::CurrentNetwork)
        co_return std::unexpected(state_error(tcp::kCurrentNetworkDnsText));
    if (dns::is_multicast_question(query.query)) {
        auto asked = home_dns::udp::ask_home_multicast_dns(query.query, query.authorization, query.token, addresses);
        co_return co_await std::move(asked);
    }
    const std::optional<IpEndpoint> resolver = datagram_resolver(query.host_dns);
    if (!resolver) co_return std::unexpected(state_error(home_dns::udp::kNoResolverText));
    auto forwarded =
        home_dns::udp::forward_home_dns_udp_query(*resolver, query.query, query.authorization, query.token);
    co_return co_await std::move(forwarded);
}

// The answer, written into the stack from the address the client asked.
Task<std::expected<void, ServiceError>> write_answer(const HomeDnsQuery& query, std::span<const std::uint8_t> answer) {
    // The sender is shared with the UDP sessions. The permit stays in `held` until this coroutine
    // ends, so waiting for room and sending form one step and no other holder of the mutex can use
    // up the room in between.
    auto permit = query.stack_sender->mutex().acquire();
    auto held = co_await std::move(permit);
    tcpip::udp::StackUdpSender& sender = query.stack_sender->sender();
    auto ready = sender.ready();
    auto placed = co_await std::move(ready);
    if (!placed) co_return std::unexpected(state_error(std::string(kHomeUdpStackSendText) + placed.error().message()));
    // The endpoints are swapped: what the client asked becomes the source of the reply, and the
    // client's own endpoint becomes its destination.
    auto sent = sender.send_udp_datagram_to_stack(answer, query.destination, query.source);
    if (!sent) co_return std::unexpected(state_error(std::string(kHomeUdpStackSendText) + sent.error().message()));
    co_return std::expected<void, ServiceError>{};
}

// Works on a reference to the query, so the caller must keep it alive until this task ends.
// Resolver failures do not end it early; they become the reply. An error comes out only when
// writing into the stack fails.
Task<std::expected<void, ServiceError>> answer_query(const HomeDnsQuery& query) {
    if (auto valid = dns::validate_strict_home_dns_query(query.query); !valid) {
        // Never forwarded; answered here when it can be.
        const std::optional<Bytes> refusal = home_dns::udp::build_home_dns_refusal(query.query);
        // Some malformed queries allow no refusal to be built. They get no answer, and that counts
        // as success.
        if (!refusal) co_return std::expected<void, ServiceError>{};
        auto written = write_answer(query, *refusal);
        co_return co_await std::move(written);
    }
    std::optional<home_runtime::HomeEndpointHandles> handles;
    std::optional<home_runtime::HomeDnsObservationTicket> ticket;
    if (query.host_dns.form != HomeHostDnsPolicy::Form::CurrentNetwork) {
        handles = observer_handles(query.authorization);
        if (handles) {
            // The ticket is taken before resolving, so its sequence follows the order in which
            // queries start and not the order in which they finish. Failing to get one only turns
            // observation off for this query.
            auto taken = home_runtime::next_home_dns_observation(*handles, 0);
            if (taken) ticket.emplace(std::move(*taken));
        }
    }
    // The local pointer keeps the reader alive across the wait below, since `resolve_query` takes
    // it by reference.
    std::shared_ptr<mdns::HomeMdnsAddressReader> addresses = query.mdns_addresses;
    if (!addresses) addresses = std::make_shared<mdns::CurrentInterfaceAddressReader>();
    auto resolving = resolve_query(query, *addresses);
    const home_dns::udp::HomeDnsUdpOutcome outcome = co_await std::move(resolving);
    if (ticket) {
        if (auto observed = observed_outcome(query.query, outcome))
            (void)complete_home_dns_observation(*handles, *ticket, *observed);
    }
    // Stands for an error outcome, so that the reply builder sees failures and empty successes
    // alike as having no answer.
    std::optional<Bytes> none;
    const std::optional<Bytes> reply = home_dns::udp::home_dns_udp_reply(query.query, outcome ? *outcome : none);
    if (!reply) co_return std::expected<void, ServiceError>{};
    const std::span<const std::uint8_t> answer = *reply;
    auto written = write_answer(query, answer);
    co_return co_await std::move(written);
}

// Wraps the query in the result type the task set holds for sessions too. The empty result tells
// `finish` that there is no session entry to remove.
Task<std::optional<HomeUdpSessionEnd>> dns_query_task(HomeDnsQuery query) {
    auto answering = answer_home_dns_query(std::move(query));
    co_await std::move(answering);
    co_return std::nullopt;
}

Task<std::optional<HomeUdpSessionEnd>> session_task(Task<HomeUdpSessionEnd> session) {
    HomeUdpSessionEnd end = co_await std::move(session);
    co_return end;
}

// The table's side of a session. Dropping the entry drops the queue's sender, which is how the
// session learns that no more datagrams will come.
struct SessionEntry {
    rt::mpsc::Sender<Bytes> queue;
    std::uint64_t id = 0;
};

// State of one worker run. Its members are touched from the receive loop alone; the spawned tasks
// get copies or shared handles and report back through their results, so the table needs no lock.
class Worker {
public:
    explicit Worker(HomeUdpWorkerInputs& inputs)
        : inputs_(inputs),
          stack_sender_(std::make_shared<HomeUdpStackSender>(std::move(inputs.socket.sender))),
          authorization_token_(authz::home_authorization_token(inputs.authorization)) {}

    Task<void> run() {
        for (;;) {
            auto stopped = inputs_.token.cancelled();
            auto revoked = authorization_token_.cancelled();
            auto next = inputs_.socket.receiver.receive_stack_datagram();
            std::optional<tcpip::udp::UdpDatagram> datagram;
            // Finished tasks are waited for only while there are some. The extra arm shifts the
            // positions: with tasks running, index 2 is a finished task and 3 a datagram; without
            // them, index 2 is the datagram. In both cases 0 and 1 mean stop.
            if (live_ > 0) {
                auto finished = tasks_.join_next();
                auto woke =
                    co_await rt::select(std::move(stopped), std::move(revoked), std::move(finished), std::move(next));
                if (woke.index() < 2) break;
                if (woke.index() == 2) {
                    finish(std::move(std::get<2>(woke)));
                    continue;
                }
                datagram = std::move(std::get<3>(woke));
            } else {
                auto woke = co_await rt::select(std::move(stopped), std::move(revoked), std::move(next));
                if (woke.index() < 2) break;
                datagram = std::move(std::get<2>(woke));
            }
            // An empty result means the stack's receiving side has ended, which stops the worker
            // just as a fired token does.
            if (!datagram) break;
            handle(std::move(*datagram));
        }
        // Closes the session queues before the token is cancelled. The cancel matters when the
        // loop ended for another reason, since the tasks were handed this token and are about to
        // be waited for.
        sessions_.clear();
        inputs_.token.cancel();
        // Results are only counted here, not passed to `finish`, because the table is already
        // empty.
        while (live_ > 0) {
            auto next = tasks_.join_next();
            auto ended = co_await std::move(next);
            if (!ended) break;
            --live_;
        }
    }

private:
    // Unwraps three layers: whether a task was joined at all, whether it ran to its end, and
    // whether it was a session. Only a session's end touches the table.
    template <class Result>
    void finish(Result ended) {
        if (!ended) return;
        --live_;
        if (!*ended) {
            KLOG_DEBUG(kLogTarget, kWorkerFailedEvent, field("error", std::string(ended->error().message())));
            return;
        }
        const std::optional<HomeUdpSessionEnd>& end = **ended;
        if (!end) return;
        const UdpFlowKey key{end->client, end->destination};
        // The id must match as well as the key, so an end reported by session 3 cannot remove an
        // entry that belongs to session 4 of the same flow.
        if (auto at = sessions_.find(key); at != sessions_.end() && at->second.id == end->session_id)
            sessions_.erase(at);
    }

    // The one place where tasks are started, which keeps `live_` in step with the task set.
    void spawn(Task<std::optional<HomeUdpSessionEnd>> task) {
        tasks_.spawn(std::move(task));
        ++live_;
    }

    void handle(tcpip::udp::UdpDatagram datagram) {
        const IpEndpoint& source = datagram.source;
        const IpEndpoint& destination = datagram.destination;
        if (!from_client(source, inputs_)) return;
        if (is_gateway_address(destination.address) && destination.port != gateway::kDnsPort) {
            KLOG_DEBUG(kLogTarget, kGatewayAddressEvent, field("source", home_udp_endpoint_text(source)),
                       field("destination", home_udp_endpoint_text(destination)));
            return;
        }
        if (is_gateway_address(destination.address)) {
            handle_dns(std::move(datagram));
            return;
        }
        // The flow is keyed by both endpoints, so one client port talking to two servers has two
        // sessions, each with its own queue and host socket.
        const UdpFlowKey key{source, destination};
        if (auto at = sessions_.find(key); at != sessions_.end()) {
            // Does not wait, since waiting for one slow session would stall every other flow in
            // this loop. The datagram is dropped instead, as UDP allows.
            if (!at->second.queue.try_send(std::move(datagram.payload)))
                KLOG_DEBUG(kLogTarget, kQueueFullEvent, field("source", home_udp_endpoint_text(source)),
                           field("destination", home_udp_endpoint_text(destination)));
            return;
        }
        // The reservation comes before the socket, so a flow over the budget costs no host socket.
        // If connecting then fails, the reservation is a local and goes away with the return.
        auto reservation = home_budget::reserve_home_udp_flow(inputs_.budget.budget, inputs_.budget.device);
        if (!reservation) {
            KLOG_WARN(kLogTarget, kFlowRefusedEvent, field("error", errors::to_string(reservation.error())));
            return;
        }
        const asio::ip::tcp::endpoint host = gateway::tcp::to_host_endpoint(destination);
        auto socket = gateway::egress::connect_udp_socket(asio::ip::udp::endpoint(host.address(), host.port()));
        if (!socket) return;
        const std::uint64_t id = ++counter_;
        // The first datagram goes into the new, empty queue before the session starts, so it has
        // room and the session finds it waiting.
        auto [queue_in, queue_out] = rt::mpsc::channel<Bytes>(kHomeUdpQueueSlots);
        (void)queue_in.try_send(std::move(datagram.payload));
        sessions_.insert_or_assign(key, SessionEntry{std::move(queue_in), id});
        auto session =
            run_home_udp_session(source, destination, std::move(*socket), std::move(queue_out), inputs_.authorization,
                                 stack_sender_, inputs_.token, HomeUdpFlowReservation(std::move(*reservation)), id);
        spawn(session_task(std::move(session)));
    }

    void handle_dns(tcpip::udp::UdpDatagram datagram) {
        const IpEndpoint& source = datagram.source;
        const IpEndpoint& destination = datagram.destination;
        // Comparing addresses is enough, as `handle` passes on only datagrams for the DNS port.
        if (std::find(inputs_.virtual_dns_endpoints.begin(), inputs_.virtual_dns_endpoints.end(),
                      destination.address) == inputs_.virtual_dns_endpoints.end()) {
            KLOG_WARN(kLogTarget, kVirtualDnsRejectedEvent, field("source", home_udp_endpoint_text(source)),
                      field("destination", home_udp_endpoint_text(destination)));
            return;
        }
        // A query of exactly 4,096 bytes passes and one of 4,097 is dropped. The client gets no
        // answer to it, only the log shows it.
        if (datagram.payload.size() > kMaxVirtualDnsQuery) {
            emit_home_dns_query_too_large_warning(source);
            return;
        }
        auto reservation = home_budget::reserve_home_dns_udp_query(inputs_.budget.budget, inputs_.budget.device);
        if (!reservation) {
            emit_home_dns_capacity_warning();
            return;
        }
        // The reservation moves into the query, so the slot stays taken until the answer has been
        // written or given up, not just until the query is resolved.
        spawn(dns_query_task(HomeDnsQuery{std::move(datagram.payload), source, destination, std::move(*reservation),
                                          inputs_.authorization, inputs_.host_dns, stack_sender_, inputs_.token,
                                          inputs_.mdns_addresses}));
    }

    // Refers to the parameter of `run_home_udp_worker`, whose coroutine frame outlives this
    // object. The constructor has moved the socket's sender out of it; the receiver is still used
    // from here.
    HomeUdpWorkerInputs& inputs_;
    std::shared_ptr<HomeUdpStackSender> stack_sender_;
    rt::CancellationToken authorization_token_;
    std::unordered_map<UdpFlowKey, SessionEntry, gateway::UdpFlowKeyHash> sessions_;
    rt::TaskSet<std::optional<HomeUdpSessionEnd>> tasks_;
    // Tasks spawned and not yet joined: two sessions and one query make 3. `run` relies on it to
    // know when joining makes sense and when shutdown is complete.
    std::size_t live_ = 0;
    // Source of session ids. It is raised before use, so the first session gets 1 and the default
    // id 0 belongs to none.
    std::uint64_t counter_ = 0;
};

}  // namespace

void emit_home_dns_query_too_large_warning(const IpEndpoint& source) {
    KLOG_WARN(kLogTarget, kQueryTooLargeEvent, field("source", home_udp_endpoint_text(source)));
}

void emit_home_dns_capacity_warning() {
    KLOG_WARN(kLogTarget, kQueryCapacityEvent);
}

Task<void> run_home_udp_worker(HomeUdpWorkerInputs inputs) {
    Worker worker(inputs);
    auto running = worker.run();
    co_await std::move(running);
}

// Takes the query by value because `answer_query` and the tasks below it only refer to it; this
// frame keeps it alive until they are done. The result is dropped, so a lost authorization or a
// failed write ends the query without a log line here.
Task<void> answer_home_dns_query(HomeDnsQuery query) {
    auto answering = answer_query(query);
    auto authorized = authz::run_home_flow_authorized(query.authorization, std::move(answering));
    (void)co_await std::move(authorized);
}

}  // namespace korvane::mesh_vpn::userspace_gateway::home_forwarder::udp
