#include "relay/circuit/node_record_update.hpp"

#include "relay/circuit/circuit_store.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <mutex>

namespace korvane::relay::circuit {

namespace {

constexpr std::string_view kUnspecifiedAddress = "0.0.0.0";
constexpr std::uint32_t kMaxPort = 65'535;

// Where a record's address text puts the node.
struct NodeAddress {
    std::string host = std::string(kUnspecifiedAddress);
    std::uint16_t port = 0;
    bool is_host_name = false;
};

// Decimal digits only, at most 65,535.
std::optional<std::uint16_t> port_digits(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value > kMaxPort) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The standard text of an IP address of the given family, or none.
std::optional<std::string> standard_ip_text(int family, const std::string& text) {
    unsigned char bytes[16];
    if (inet_pton(family, text.c_str(), bytes) != 1) return std::nullopt;
    char printed[INET6_ADDRSTRLEN];
    if (inet_ntop(family, bytes, printed, sizeof printed) == nullptr) return std::nullopt;
    return std::string(printed);
}

bool is_ip_address(const std::string& text) {
    return standard_ip_text(AF_INET, text) || standard_ip_text(AF_INET6, text);
}

// "a.b.c.d:port" or "[v6]:port".
std::optional<NodeAddress> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = port_digits(text.substr(colon + 1));
    if (!port) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    std::optional<std::string> ip;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        ip = standard_ip_text(AF_INET6, std::string(host.substr(1, host.size() - 2)));
    else
        ip = standard_ip_text(AF_INET, std::string(host));
    if (!ip) return std::nullopt;
    return NodeAddress{.host = std::move(*ip), .port = *port};
}

// "host:port" split at the last ':', the port with an optional '+', the host
// without its surrounding brackets.
std::optional<NodeAddress> parse_host_and_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view port_text = text.substr(colon + 1);
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    const auto port = port_digits(port_text);
    if (!port) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    return NodeAddress{.host = std::string(host), .port = *port};
}

bool has_link(const routing::RouteGraph& graph, std::string_view from, std::string_view to) {
    const auto found = graph.adjacency.find(from);
    if (found == graph.adjacency.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(), [&](const routing::RouteEdge& edge) {
        return edge.to == to && edge.capacity == kAttachmentLinkCapacity && edge.weight == kAttachmentLinkWeight;
    });
}

// Whether what the update compares differs between two stored records.
bool differs(const dht::NodeRecord& before, const dht::NodeRecord& after) {
    return before.address != after.address || before.port != after.port || before.host_name != after.host_name ||
           before.relay != after.relay || before.node_type != after.node_type;
}

NodeAddress parse_node_address(const std::optional<std::string>& address) {
    if (!address) return {};
    auto parsed = parse_socket_address(*address);
    if (!parsed) parsed = parse_host_and_port(*address);
    if (!parsed || parsed->host.empty() || parsed->port == 0) return {};
    parsed->is_host_name = !is_ip_address(parsed->host);
    return std::move(*parsed);
}

}  // namespace

NodeRecordApplied apply_node_record(CircuitManager& manager, std::string_view reporting_relay,
                                    const dht::gossip::NodeInfo& node) {
    const std::string_view attachment = node.home_relay ? std::string_view(*node.home_relay) : reporting_relay;
    const auto node_type = static_cast<std::uint8_t>(node.node_type);
    NodeAddress address = parse_node_address(node.address);
    dht::NodeRecord record = dht::new_node_record(node.pub_key, address.host, address.port, node_type);
    if (address.is_host_name) record.host_name = std::move(address.host);

    bool changed = false;
    {
        std::unique_lock write(manager.route_graph_lock);
        routing::RouteGraph& graph = manager.route_graph;
        std::optional<dht::NodeRecord> before;
        if (const auto found = graph.nodes.find(node.pub_key); found != graph.nodes.end()) before = found->second;
        routing::route_graph_add_node(graph, std::move(record));
        const auto after = graph.nodes.find(node.pub_key);
        changed = !before || after == graph.nodes.end() || differs(*before, after->second);

        if (!graph.nodes.contains(attachment)) {
            routing::route_graph_add_node(
                graph, dht::new_node_record(std::string(attachment), std::string(kUnspecifiedAddress), 0,
                                            dht::relay_node_type));
            changed = true;
        }
        if (attachment != node.pub_key) {
            for (const auto& [from, to] : {std::pair{std::string_view(node.pub_key), attachment},
                                           std::pair{attachment, std::string_view(node.pub_key)}}) {
                if (has_link(graph, from, to)) continue;
                routing::route_graph_add_edge(graph, from, to, kAttachmentLinkCapacity, kAttachmentLinkWeight);
                changed = true;
            }
        }
    }

    if (changed || node.origin == kOriginAlwaysNotifies) {
        forget_verified_target(manager, node.pub_key);
        manager.route_graph_version.fetch_add(1, std::memory_order_acq_rel);
        manager.route_change_notify.notify_waiters();
    }
    return NodeRecordApplied{.handled = true, .changed = changed};
}

}  // namespace korvane::relay::circuit
