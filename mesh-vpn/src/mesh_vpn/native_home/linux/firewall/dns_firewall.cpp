/*
 * Builds an nftables table that drops outgoing DNS except over loopback and to the given servers
 * through the tunnel, and removes such tables again. Both ways lay libnftnl messages into a
 * `Batch`, which numbers them and notes which ones need an acknowledgement; `exchange` sends the
 * batch as one datagram and reads replies until that set is empty. Installing returns the socket
 * that made the table, and the caller must keep it open for as long as the rules are to hold.
 * Removal goes by name, for one interface index or for every matching table in a dump.
 */
#include "mesh_vpn/native_home/linux/firewall/dns_firewall.hpp"

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/if_arp.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace korvane::mesh_vpn::native_home::linux::firewall {

namespace {

using errors::IoError;
using errors::ServiceError;
using platform::io::OwnedFd;
using platform::records::IpAddress;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalidPolicy = "Invalid native Home DNS guard policy";
constexpr std::string_view kSequenceCapacity = "Home firewall batch exceeds sequence capacity";
constexpr std::string_view kDeadlinePassed = "Linux did not acknowledge the Home DNS firewall before its deadline";
constexpr std::string_view kTruncated = "Home DNS firewall acknowledgement was truncated";
constexpr std::string_view kBadLength = "Invalid Home firewall acknowledgement length";
constexpr std::string_view kUndecodable = "Home firewall acknowledgement is not a complete netlink error message";
constexpr std::string_view kRejected =
    "Linux rejected the Home DNS firewall; nftables ownership support and CAP_NET_ADMIN are required: ";
constexpr std::string_view kRemovalRejected = "Linux rejected the removal of the Home DNS firewall: ";

// The exchange with the kernel, from the send to the last acknowledgement.
constexpr std::chrono::seconds kExchangeDeadline{5};
constexpr std::size_t kReceiveBufferBytes = 65536;
// Room for the largest batch (17 messages of a few hundred bytes each).
constexpr std::size_t kBatchBufferBytes = 65536;
// Table flag that ties the table to the socket that made it (Linux 5.12).
constexpr std::uint32_t kTableOwnerFlag = NFT_TABLE_F_OWNER;
constexpr std::uint16_t kDnsPort = 53;
constexpr std::array<std::uint16_t, 4> kDroppedPorts{53, 853, 5353, 5355};
constexpr std::array<std::uint8_t, 2> kTransports{IPPROTO_UDP, IPPROTO_TCP};
// Offsets of the destination address in the network header.
constexpr std::uint32_t kIpv4DestinationOffset = 16;
// An IPv6 header has 8 bytes of fixed fields and a 16-byte source before the destination, hence
// 24; in IPv4 it is 12 bytes and a 4-byte source.
constexpr std::uint32_t kIpv6DestinationOffset = 24;
// Offset of the destination port in the UDP and TCP headers.
constexpr std::uint32_t kDestinationPortOffset = 2;

std::unexpected<ServiceError> io_failure(int number) {
    return std::unexpected(ServiceError{ServiceError::Io{IoError::from_errno(number)}});
}

template <class Kind>
std::unexpected<ServiceError> failure(std::string text) {
    return std::unexpected(ServiceError{Kind{std::move(text)}});
}

struct RuleDeleter {
    void operator()(nftnl_rule* rule) const { nftnl_rule_free(rule); }
};
using Rule = std::unique_ptr<nftnl_rule, RuleDeleter>;

// ---- The ruleset -------------------------------------------------------------

void add_expression(nftnl_rule* rule, nftnl_expr* expression) {
    // The rule takes over the expression, so it is not freed on its own; `nftnl_rule_free`
    // releases it with the rule.
    nftnl_rule_add_expr(rule, expression);
}

// Compares what was last loaded into register 1 with `data`. On a mismatch the kernel leaves the
// rule, so the matches of one rule are joined by AND and its verdict is reached only if each of
// them holds. The bytes are copied into the expression, so callers may pass locals.
void add_compare(nftnl_rule* rule, const void* data, std::uint32_t length) {
    nftnl_expr* compare = nftnl_expr_alloc("cmp");
    nftnl_expr_set_u32(compare, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
    nftnl_expr_set_u32(compare, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
    nftnl_expr_set(compare, NFTNL_EXPR_CMP_DATA, data, length);
    add_expression(rule, compare);
}

// Loads one property of the packet into register 1 and compares it. The length has to fit the key:
// 1 byte for the transport protocol, 2 for the interface type, 4 for the interface index, the last
// two in host byte order.
void add_meta_match(nftnl_rule* rule, std::uint32_t key, const void* data, std::uint32_t length) {
    nftnl_expr* meta = nftnl_expr_alloc("meta");
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, key);
    nftnl_expr_set_u32(meta, NFTNL_EXPR_META_DREG, NFT_REG_1);
    add_expression(rule, meta);
    add_compare(rule, data, length);
}

// The same for bytes of the packet itself, counted from the start of the header that `base` names.
// They are compared as they lie on the wire, so `data` must be in network byte order.
void add_payload_match(nftnl_rule* rule, std::uint32_t base, std::uint32_t offset, const void* data,
                       std::uint32_t length) {
    nftnl_expr* payload = nftnl_expr_alloc("payload");
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_BASE, base);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
    nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_LEN, length);
    add_expression(rule, payload);
    add_compare(rule, data, length);
}

// The protocol is matched first, since the port offset makes sense only once the header is known
// to be UDP or TCP. `htons` turns port 53 into the bytes 00 35, as they stand in the packet.
void add_transport_and_port(nftnl_rule* rule, std::uint8_t transport, std::uint16_t port) {
    add_meta_match(rule, NFT_META_L4PROTO, &transport, sizeof transport);
    const std::uint16_t network_port = htons(port);
    add_payload_match(rule, NFT_PAYLOAD_TRANSPORT_HEADER, kDestinationPortOffset, &network_port, sizeof network_port);
}

// Writing the verdict register ends the rule's evaluation, so this must be the last expression
// added.
void add_verdict(nftnl_rule* rule, int verdict) {
    nftnl_expr* immediate = nftnl_expr_alloc("immediate");
    nftnl_expr_set_u32(immediate, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(immediate, NFTNL_EXPR_IMM_VERDICT, static_cast<std::uint32_t>(verdict));
    add_expression(rule, immediate);
}

// Family, table and chain must be the ones `build_install_batch` creates, or the kernel finds no
// chain to add the rule to. The temporary string gives the setter a terminated name, of which
// libnftnl keeps its own copy.
Rule new_rule(const std::string& table) {
    Rule rule(nftnl_rule_alloc());
    nftnl_rule_set_u32(rule.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_TABLE, table.c_str());
    nftnl_rule_set_str(rule.get(), NFTNL_RULE_CHAIN, std::string(kDnsChainName).c_str());
    return rule;
}

// The chain's rules in order: loopback, the servers through the tunnel, the
// dropped ports.
std::vector<Rule> dns_rules(const std::string& table, std::uint32_t interface_index,
                            std::span<const IpAddress> servers) {
    // The first accept or drop that is reached ends the chain, so the accepts must stand before
    // the drops. Two servers give 1 loopback rule, 2 x 2 server rules and 2 x 4 drop rules, 13 in
    // all; one server gives 11.
    std::vector<Rule> rules;
    // Matched by device type, not by name or address. Without this rule programs could no longer
    // ask a resolver on the machine itself, such as the systemd-resolved stub, because the drop
    // rules name no interface.
    Rule loopback = new_rule(table);
    const std::uint16_t loopback_type = ARPHRD_LOOPBACK;
    add_meta_match(loopback.get(), NFT_META_OIFTYPE, &loopback_type, sizeof loopback_type);
    add_verdict(loopback.get(), NF_ACCEPT);
    rules.push_back(std::move(loopback));
    for (const IpAddress& server : servers) {
        for (const std::uint8_t transport : kTransports) {
            Rule rule = new_rule(table);
            add_meta_match(rule.get(), NFT_META_OIF, &interface_index, sizeof interface_index);
            // The family match has to precede the address match: both IP versions pass through an
            // inet table, and offset 16 of an IPv6 packet lies inside its source address.
            const std::uint8_t family = server.is_v4() ? NFPROTO_IPV4 : NFPROTO_IPV6;
            add_meta_match(rule.get(), NFT_META_NFPROTO, &family, sizeof family);
            if (server.is_v4()) {
                const auto bytes = server.to_v4().to_bytes();
                add_payload_match(rule.get(), NFT_PAYLOAD_NETWORK_HEADER, kIpv4DestinationOffset, bytes.data(),
                                  bytes.size());
            } else {
                const auto bytes = server.to_v6().to_bytes();
                add_payload_match(rule.get(), NFT_PAYLOAD_NETWORK_HEADER, kIpv6DestinationOffset, bytes.data(),
                                  bytes.size());
            }
            add_transport_and_port(rule.get(), transport, kDnsPort);
            add_verdict(rule.get(), NF_ACCEPT);
            rules.push_back(std::move(rule));
        }
    }
    for (const std::uint8_t transport : kTransports) {
        for (const std::uint16_t port : kDroppedPorts) {
            Rule rule = new_rule(table);
            add_transport_and_port(rule.get(), transport, port);
            add_verdict(rule.get(), NF_DROP);
            rules.push_back(std::move(rule));
        }
    }
    return rules;
}

// ---- The batch -----------------------------------------------------------------

// Netlink messages laid one after another, numbered from 0, with the
// numbers that ask for an acknowledgement.
class Batch {
public:
    // Sized once and never grown, because `next` hands out raw pointers into the buffer.
    Batch() : buffer_(kBatchBufferBytes) {}

    // The place and number of the next message, or the capacity failure.
    std::expected<std::pair<char*, std::uint32_t>, ServiceError> next() {
        // The counter is wider than a netlink sequence number, so running past the last one shows
        // up here instead of wrapping round to a number already used.
        if (sequence_ > UINT32_MAX) return failure<ServiceError::State>(std::string(kSequenceCapacity));
        return std::pair{buffer_.data() + used_, static_cast<std::uint32_t>(sequence_)};
    }

    // Must follow each message built at the place from `next`, which would otherwise hand out the
    // same place again. The step is the aligned length, since netlink messages start on 4-byte
    // boundaries: after a message of 29 bytes the next one begins 32 bytes on. Batch begin and end
    // ask for no acknowledgement and so stay out of the set.
    void commit(const nlmsghdr* message) {
        if ((message->nlmsg_flags & NLM_F_ACK) != 0) outstanding_.insert(message->nlmsg_seq);
        used_ += NLMSG_ALIGN(message->nlmsg_len);
        ++sequence_;
    }

    std::span<const char> bytes() const { return {buffer_.data(), used_}; }
    std::set<std::uint32_t>& outstanding() { return outstanding_; }

private:
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t sequence_ = 0;
    std::set<std::uint32_t> outstanding_;
};

using BuildStep = std::function<nlmsghdr*(char*, std::uint32_t)>;

std::expected<void, ServiceError> append(Batch& batch, const BuildStep& build) {
    auto place = batch.next();
    if (!place) return std::unexpected(std::move(place.error()));
    batch.commit(build(place->first, place->second));
    return {};
}

std::expected<void, ServiceError> build_install_batch(Batch& batch, std::uint32_t interface_index,
                                                      std::span<const IpAddress> servers) {
    const std::string table_name = dns_table_name(interface_index);
    // The steps refer to `table_name` and to the elements of `rules`, so both must stay unchanged
    // until the loop at the end has run. Table, chain and rules go in that order, each needing the
    // one before; the begin and end messages around them make the kernel apply all of it or
    // nothing.
    std::vector<BuildStep> steps;
    steps.emplace_back([](char* place, std::uint32_t sequence) { return nftnl_batch_begin(place, sequence); });
    steps.emplace_back([&](char* place, std::uint32_t sequence) {
        nftnl_table* table = nftnl_table_alloc();
        nftnl_table_set_str(table, NFTNL_TABLE_NAME, table_name.c_str());
        nftnl_table_set_u32(table, NFTNL_TABLE_FLAGS, kTableOwnerFlag);
        // NLM_F_EXCL makes the request fail if a table of this name exists, so the rules are not
        // added to a table that another socket made.
        nlmsghdr* message = nftnl_table_nlmsg_build_hdr(place, NFT_MSG_NEWTABLE, NFPROTO_INET,
                                                        NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE, sequence);
        nftnl_table_nlmsg_build_payload(message, table);
        nftnl_table_free(table);
        return message;
    });
    steps.emplace_back([&](char* place, std::uint32_t sequence) {
        nftnl_chain* chain = nftnl_chain_alloc();
        nftnl_chain_set_str(chain, NFTNL_CHAIN_TABLE, table_name.c_str());
        nftnl_chain_set_str(chain, NFTNL_CHAIN_NAME, std::string(kDnsChainName).c_str());
        nftnl_chain_set_str(chain, NFTNL_CHAIN_TYPE, "filter");
        // Local output sees the packets this machine sends itself, not those it forwards. The
        // chain's policy is to accept, so traffic that no rule matches passes.
        nftnl_chain_set_u32(chain, NFTNL_CHAIN_HOOKNUM, NF_INET_LOCAL_OUT);
        nftnl_chain_set_s32(chain, NFTNL_CHAIN_PRIO, 0);
        nftnl_chain_set_u32(chain, NFTNL_CHAIN_POLICY, NF_ACCEPT);
        nlmsghdr* message =
            nftnl_chain_nlmsg_build_hdr(place, NFT_MSG_NEWCHAIN, NFPROTO_INET, NLM_F_ACK | NLM_F_CREATE, sequence);
        nftnl_chain_nlmsg_build_payload(message, chain);
        nftnl_chain_free(chain);
        return message;
    });
    std::vector<Rule> rules = dns_rules(table_name, interface_index, servers);
    for (const Rule& rule : rules) {
        steps.emplace_back([&rule](char* place, std::uint32_t sequence) {
            // NLM_F_APPEND puts each rule at the end of the chain. Without it a rule would go in
            // front of the earlier ones, and the drops would be reached before the accepts.
            nlmsghdr* message = nftnl_rule_nlmsg_build_hdr(place, NFT_MSG_NEWRULE, NFPROTO_INET,
                                                           NLM_F_ACK | NLM_F_CREATE | NLM_F_APPEND, sequence);
            nftnl_rule_nlmsg_build_payload(message, rule.get());
            return message;
        });
    }
    steps.emplace_back([](char* place, std::uint32_t sequence) { return nftnl_batch_end(place, sequence); });
    for (const BuildStep& step : steps)
        if (auto appended = append(batch, step); !appended) return appended;
    return {};
}

// ---- The exchange ----------------------------------------------------------------

// A datagram netlink socket for nf_tables, bound to a port the kernel
// chooses, whose acknowledgements carry only the request's header.
std::expected<OwnedFd, ServiceError> open_netfilter_socket() {
    OwnedFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_NETFILTER));
    if (!socket) return io_failure(errno);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return io_failure(errno);
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return io_failure(errno);
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on) != 0) return io_failure(errno);
    return socket;
}

timeval as_timeval(Clock::duration duration) {
    // For example, 4,250,300 microseconds become 4 s and 250,300 microseconds.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    return timeval{.tv_sec = micros / 1'000'000, .tv_usec = micros % 1'000'000};
}

// What the kernel's error number means for the caller.
using Rejection = std::function<std::expected<void, ServiceError>(int number)>;

// Walks one received datagram, taking acknowledged numbers off `outstanding`.
std::expected<void, ServiceError> read_acknowledgements(std::span<const char> datagram,
                                                        std::set<std::uint32_t>& outstanding,
                                                        const Rejection& rejection) {
    // One datagram may hold several replies. Lengths are tested before they are used, since a
    // length of 0 would keep the loop at the same place and one beyond the datagram would lead
    // past its end.
    while (!datagram.empty()) {
        if (datagram.size() < sizeof(nlmsghdr)) return failure<ServiceError::Protocol>(std::string(kBadLength));
        nlmsghdr header{};
        std::memcpy(&header, datagram.data(), sizeof header);
        if (header.nlmsg_len == 0 || header.nlmsg_len > datagram.size() || header.nlmsg_len < sizeof header)
            return failure<ServiceError::Protocol>(std::string(kBadLength));
        if (header.nlmsg_type == NLMSG_ERROR) {
            // A complete error message has at least 36 bytes: the 16-byte header, the 4-byte error
            // number and the 16-byte header of the request.
            if (header.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return failure<ServiceError::Protocol>(std::string(kUndecodable));
            nlmsgerr error{};
            std::memcpy(&error, datagram.data() + NLMSG_HDRLEN, sizeof error);
            // Zero is a plain acknowledgement. Other values are negated errno numbers, made
            // positive for `rejection`, which may excuse one; the message then counts as
            // acknowledged like the rest. A repeated reply does no harm, as `erase` ignores
            // numbers not in the set.
            if (error.error != 0) {
                if (auto decided = rejection(-error.error); !decided) return decided;
            }
            outstanding.erase(header.nlmsg_seq);
        }
        // The last message may come without its padding, so the aligned step is capped at what is
        // left; `subspan` must not start past the end.
        datagram = datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
    }
    return {};
}

// Sends the batch in one datagram and waits until every message that asked
// for it was acknowledged, within the exchange deadline.
std::expected<void, ServiceError> exchange(const OwnedFd& socket, Batch& batch, const Rejection& rejection) {
    const auto deadline = Clock::now() + kExchangeDeadline;
    const timeval send_limit = as_timeval(kExchangeDeadline);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0)
        return io_failure(errno);
    const auto bytes = batch.bytes();
    if (::send(socket.get(), bytes.data(), bytes.size(), 0) < 0) return io_failure(errno);
    std::vector<char> buffer(kReceiveBufferBytes);
    while (!batch.outstanding().empty()) {
        const auto left = deadline - Clock::now();
        // Each receive gets only what remains of the five seconds, which began before the send.
        // Less than a microsecond must stop here, because it would round to a zero timeout, and a
        // socket takes that as no limit.
        if (left < std::chrono::microseconds(1)) return failure<ServiceError::Config>(std::string(kDeadlinePassed));
        const timeval receive_limit = as_timeval(left);
        if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit) != 0)
            return io_failure(errno);
        const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) return io_failure(errno);
        if (got == 0) return failure<ServiceError::Config>(std::string(kTruncated));
        auto read =
            read_acknowledgements({buffer.data(), static_cast<std::size_t>(got)}, batch.outstanding(), rejection);
        if (!read) return read;
    }
    return {};
}

std::string system_text(int number) {
    return errors::to_string(IoError::from_errno(number));
}

// Deletes the inet table `table_name`; one already gone is success.
std::expected<void, ServiceError> remove_table(const std::string& table_name) {
    auto socket = open_netfilter_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    Batch batch;
    const std::vector<BuildStep> steps{
        [](char* place, std::uint32_t sequence) { return nftnl_batch_begin(place, sequence); },
        [&](char* place, std::uint32_t sequence) {
            nftnl_table* table = nftnl_table_alloc();
            nftnl_table_set_str(table, NFTNL_TABLE_NAME, table_name.c_str());
            nlmsghdr* message = nftnl_table_nlmsg_build_hdr(place, NFT_MSG_DELTABLE, NFPROTO_INET, NLM_F_ACK, sequence);
            nftnl_table_nlmsg_build_payload(message, table);
            nftnl_table_free(table);
            return message;
        },
        [](char* place, std::uint32_t sequence) { return nftnl_batch_end(place, sequence); },
    };
    for (const BuildStep& step : steps)
        if (auto appended = append(batch, step); !appended) return appended;
    const Rejection rejected = [](int number) -> std::expected<void, ServiceError> {
        // The table is already gone: nothing is left to remove.
        if (number == ENOENT) return {};
        return failure<ServiceError::Config>(std::string(kRemovalRejected) + system_text(number));
    };
    return exchange(*socket, batch, rejected);
}

int collect_table_name(const nlmsghdr* message, void* data) {
    // Runs once for each table message of the dump. A message that does not parse is skipped and
    // the dump goes on; a failed allocation stops it.
    nftnl_table* table = nftnl_table_alloc();
    if (table == nullptr) return MNL_CB_ERROR;
    if (nftnl_table_nlmsg_parse(message, table) == 0) {
        if (const char* name = nftnl_table_get_str(table, NFTNL_TABLE_NAME))
            static_cast<std::vector<std::string>*>(data)->emplace_back(name);
    }
    nftnl_table_free(table);
    return MNL_CB_OK;
}

// The names of every inet table, from one dump within the exchange deadline.
std::expected<std::vector<std::string>, ServiceError> list_inet_tables() {
    auto socket = open_netfilter_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    sockaddr_nl address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return io_failure(errno);
    const timeval limit = as_timeval(kExchangeDeadline);
    if (::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return io_failure(errno);
    std::vector<char> buffer(kReceiveBufferBytes);
    constexpr std::uint32_t kSequence = 1;
    nlmsghdr* request =
        nftnl_table_nlmsg_build_hdr(buffer.data(), NFT_MSG_GETTABLE, NFPROTO_INET, NLM_F_DUMP, kSequence);
    if (::send(socket->get(), request, request->nlmsg_len, 0) < 0) return io_failure(errno);
    std::vector<std::string> names;
    const auto deadline = Clock::now() + kExchangeDeadline;
    for (;;) {
        if (Clock::now() >= deadline) return failure<ServiceError::Config>(std::string(kDeadlinePassed));
        const ssize_t got = ::recv(socket->get(), buffer.data(), buffer.size(), 0);
        if (got < 0) return io_failure(errno);
        // Port and sequence number let libmnl refuse replies that belong to another request. A
        // dump can span several datagrams: MNL_CB_STOP comes with its closing message, and a
        // positive result leads to the next receive.
        const int run = mnl_cb_run(buffer.data(), static_cast<std::size_t>(got), kSequence, address.nl_pid,
                                   collect_table_name, &names);
        if (run == MNL_CB_STOP) return names;
        if (run < 0) return io_failure(errno);
    }
}

}  // namespace

// Installing and removing meet only through this name: index 7 gives the prefix followed by 7.
// `remove_dns_firewall_tables` looks for exactly this form, so the two must change together.
std::string dns_table_name(std::uint32_t interface_index) {
    return std::string(kDnsTablePrefix) + std::to_string(interface_index);
}

std::expected<OwnedFd, ServiceError> install_dns_firewall(std::uint32_t interface_index,
                                                          std::span<const IpAddress> servers) {
    auto socket = open_netfilter_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    // The limit of two servers holds the batch to the 17 messages its buffer is sized for: begin,
    // table, chain, 13 rules and end.
    if (interface_index == 0 || servers.empty() || servers.size() > 2)
        return failure<ServiceError::Security>(std::string(kInvalidPolicy));
    Batch batch;
    if (auto built = build_install_batch(batch, interface_index, servers); !built)
        return std::unexpected(std::move(built.error()));
    // Unlike in the removal, no error number is excused here, so any refusal fails the
    // installation.
    const Rejection rejected = [](int number) -> std::expected<void, ServiceError> {
        return failure<ServiceError::Config>(std::string(kRejected) + system_text(number));
    };
    if (auto exchanged = exchange(*socket, batch, rejected); !exchanged)
        return std::unexpected(std::move(exchanged.error()));
    // Handing over the socket keeps the table alive. On the error paths above it is closed
    // instead, so no guard stays behind.
    return std::move(*socket);
}

std::expected<void, ServiceError> remove_dns_firewall_table(std::uint32_t interface_index) {
    return remove_table(dns_table_name(interface_index));
}

std::expected<void, ServiceError> remove_dns_firewall_tables() {
    auto names = list_inet_tables();
    if (!names) return std::unexpected(std::move(names.error()));
    for (const auto& name : *names) {
        // The start is capped at the name's length because `substr` throws when it begins past the
        // end. Only the prefix followed by decimal digits counts, so a table with letters after
        // the prefix, or with nothing after it, is left alone.
        const std::string_view rest = std::string_view(name).substr(std::min(name.size(), kDnsTablePrefix.size()));
        if (!name.starts_with(kDnsTablePrefix) || rest.empty() ||
            !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // The first failure ends the sweep and leaves the later tables in place; a table that
        // vanished since the dump counts as removed.
        if (auto removed = remove_table(name); !removed) return removed;
    }
    return {};
}

}  // namespace korvane::mesh_vpn::native_home::linux::firewall
