/*
 * Talks to the kernel's routing tables over a blocking netlink socket, one request at a time.
 * Every dump, addition and deletion goes through one send-and-collect routine, which numbers the
 * request, gathers the answers bearing that number and stops at an acknowledgement, an error or
 * the end of a dump. The deadline set when the socket is opened spans all its requests, and each
 * send and receive gets only what is left of it. Inconsistent or interrupted answers fail the
 * whole request, so callers do not get partial lists.
 */
#include "mesh_vpn/native_home/linux/route_socket.hpp"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "mesh_vpn/native_home/linux/system_failure.hpp"

namespace korvane::mesh_vpn::native_home::linux {
namespace {

using errors::ServiceError;

// Sets a send or receive time-out to what is left of the deadline.
std::expected<void, ServiceError> set_timeout(const RouteSocket& socket, bool receive) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(socket.deadline - std::chrono::steady_clock::now());
    // A zero time-out would mean no limit, so a remainder under one microsecond counts as expired.
    if (left < std::chrono::microseconds(1)) return err_foreign_policy_rules();
    const auto seconds = left.count() / 1'000'000;
    const auto micros = left.count() % 1'000'000;
#ifdef SO_RCVTIMEO_NEW
    // The newer option takes two 64-bit fields whatever the width of time_t. A kernel that does
    // not know it answers ENOPROTOOPT, and the older option below is used.
    struct {
        std::int64_t tv_sec;
        std::int64_t tv_usec;
    } wide{seconds, micros};
    if (::setsockopt(socket.fd.get(), SOL_SOCKET, receive ? SO_RCVTIMEO_NEW : SO_SNDTIMEO_NEW, &wide, sizeof(wide)) ==
        0)
        return {};
    if (errno != ENOPROTOOPT) return io_failure(errno);
#endif
    timeval old{static_cast<time_t>(seconds), static_cast<suseconds_t>(micros)};
    if (::setsockopt(socket.fd.get(), SOL_SOCKET, receive ? SO_RCVTIMEO : SO_SNDTIMEO, &old, sizeof(old)) != 0)
        return io_failure(errno);
    return {};
}

// The family header size of a message type we collect, or 0 for another type.
std::size_t family_header_size(std::uint16_t type) {
    switch (type) {
        case RTM_NEWRULE:
        case RTM_DELRULE: return sizeof(fib_rule_hdr);
        case RTM_NEWROUTE:
        case RTM_DELROUTE: return sizeof(rtmsg);
        case RTM_NEWLINK: return sizeof(ifinfomsg);
        default: return 0;
    }
}

int accept_attribute(const nlattr*, void*) {
    return MNL_CB_OK;
}

// Empty when the message holds its family header and well-formed attributes.
std::string_view decode_fault(const nlmsghdr& header) {
    const auto size = family_header_size(header.nlmsg_type);
    if (size == 0) return "unexpected rtnetlink message type";
    // The length includes the 16-byte netlink header: a route message with its 12-byte rtmsg needs
    // at least 28 bytes.
    if (header.nlmsg_len < NLMSG_LENGTH(size)) return "truncated rtnetlink message";
    if (mnl_attr_parse(&header, static_cast<unsigned>(size), accept_attribute, nullptr) < 0)
        return "malformed rtnetlink attribute";
    return {};
}

// Builds a zeroed header pair with only length, type and family set; flags and sequence number are
// filled in when it is sent.
RouteMessage dump_request(std::uint16_t type, std::uint8_t family) {
    RouteMessage message;
    const auto size = type == RTM_GETRULE ? sizeof(fib_rule_hdr) : sizeof(rtmsg);
    message.bytes.assign(NLMSG_LENGTH(size), 0);
    auto* header = reinterpret_cast<nlmsghdr*>(message.bytes.data());
    header->nlmsg_len = static_cast<std::uint32_t>(message.bytes.size());
    header->nlmsg_type = type;
    // Both family headers start with the family byte.
    message.bytes[NLMSG_HDRLEN] = family;
    return message;
}

// Each dump request names one family, so two are sent and the IPv4 answers come first. If either
// fails, nothing is returned.
std::expected<std::vector<RouteMessage>, ServiceError> dump_both(RouteSocket& socket, std::uint16_t type) {
    auto answers = send_route_request(socket, dump_request(type, AF_INET), NLM_F_DUMP);
    if (!answers) return answers;
    auto v6 = send_route_request(socket, dump_request(type, AF_INET6), NLM_F_DUMP);
    if (!v6) return v6;
    const auto wanted = type == RTM_GETRULE ? RTM_NEWRULE : RTM_NEWROUTE;
    std::vector<RouteMessage> kept;
    for (auto* part : {&*answers, &*v6})
        for (auto& answer : *part)
            if (answer.type() == wanted) kept.push_back(std::move(answer));
    return kept;
}

}  // namespace

std::unexpected<ServiceError> err_foreign_policy_rules() {
    return route_failure(kForeignPolicyRulesText);
}

std::unexpected<ServiceError> err_route_message_decode(std::string_view text) {
    return errors::protocol_error(std::string(text));
}

const nlmsghdr& RouteMessage::header() const {
    return *reinterpret_cast<const nlmsghdr*>(bytes.data());
}
std::uint16_t RouteMessage::type() const {
    return header().nlmsg_type;
}
// The span points into this message's bytes and ends where the header's length says, so the
// message must outlive it and hold at least that many bytes.
std::span<const std::uint8_t> RouteMessage::payload() const {
    return std::span(bytes).subspan(NLMSG_HDRLEN, header().nlmsg_len - NLMSG_HDRLEN);
}

// Appends 4 or 16 address bytes at the message's current end and raises its length. mnl_attr_put
// does not check for room, so the caller's buffer must have space left.
void put_address_attribute(nlmsghdr* header, std::uint16_t type, const platform::records::IpAddress& address) {
    if (address.is_v4()) {
        const auto octets = address.to_v4().to_bytes();
        mnl_attr_put(header, type, octets.size(), octets.data());
    } else {
        const auto octets = address.to_v6().to_bytes();
        mnl_attr_put(header, type, octets.size(), octets.data());
    }
}

// The length is checked first because the read takes four bytes whatever the attribute holds.
std::optional<std::uint32_t> u32_attribute(const nlattr* attribute) {
    if (attribute == nullptr || mnl_attr_get_payload_len(attribute) != 4) return std::nullopt;
    return mnl_attr_get_u32(attribute);
}

std::expected<RouteSocket, ServiceError> open_route_socket() {
    RouteSocket socket;
    socket.fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket.fd) return io_failure(errno);
    // The port id stays zero, which lets the kernel assign one at bind.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(socket.fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
        return io_failure(errno);
    // Acknowledgements then carry only the header of the failed request and not its whole payload.
    const int on = 1;
    if (::setsockopt(socket.fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof(on)) != 0) return io_failure(errno);
    // Set once and not renewed per request, so a caller doing several dumps and changes shares
    // this one allowance.
    socket.deadline = std::chrono::steady_clock::now() + kRouteSocketDeadline;
    return socket;
}

// The flags must include NLM_F_DUMP or NLM_F_ACK: without a closing message a successful request
// would wait until the deadline.
std::expected<std::vector<RouteMessage>, ServiceError> send_route_request(RouteSocket& socket, RouteMessage message,
                                                                          std::uint16_t flags) {
    // The number must not wrap, or a late answer to an old request could match a new one.
    if (socket.sequence == UINT32_MAX) return err_foreign_policy_rules();
    const auto sequence = ++socket.sequence;
    auto* header = reinterpret_cast<nlmsghdr*>(message.bytes.data());
    // The length is taken from the byte vector, so spare room behind the last attribute must be
    // cut off before the call.
    header->nlmsg_len = static_cast<std::uint32_t>(message.bytes.size());
    header->nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
    header->nlmsg_seq = sequence;
    header->nlmsg_pid = 0;
    if (auto timeout = set_timeout(socket, false); !timeout) return std::unexpected(std::move(timeout.error()));
    if (::send(socket.fd.get(), message.bytes.data(), message.bytes.size(), 0) < 0) return io_failure(errno);

    std::vector<RouteMessage> answers;
    std::vector<std::uint8_t> buffer(kRouteSocketBufferBytes);
    for (;;) {
        if (auto timeout = set_timeout(socket, true); !timeout) return std::unexpected(std::move(timeout.error()));
        const auto got = ::recv(socket.fd.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) return io_failure(errno);
        auto left = static_cast<std::size_t>(got);
        std::size_t offset = 0;
        while (left >= sizeof(nlmsghdr)) {
            const auto* answer = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
            // Checked before the length is used for stepping or copying; a length below the header
            // size could otherwise stall the loop or run past the data.
            if (answer->nlmsg_len < sizeof(nlmsghdr) || answer->nlmsg_len > left) return err_foreign_policy_rules();
            // The kernel sets this flag when the table changed during a dump, so the list may mix
            // old and new entries.
            if ((answer->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return err_foreign_policy_rules();
            // Messages start on 4-byte boundaries: a length of 30 steps 32. The last one may lack
            // its padding, and the limit keeps left from wrapping below zero.
            const auto step = std::min<std::size_t>(NLMSG_ALIGN(answer->nlmsg_len), left);
            // Answers with another number are stepped over without being decoded.
            if (answer->nlmsg_seq == sequence) {
                if (answer->nlmsg_type == NLMSG_ERROR) {
                    if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                        return err_route_message_decode("truncated rtnetlink error");
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
                    // An error message with code 0 is the acknowledgement; failures carry a
                    // negative errno, hence the sign change below.
                    if (error->error == 0) return answers;
                    return io_failure(-error->error);
                }
                if (answer->nlmsg_type == NLMSG_DONE) return answers;
                if (const auto fault = decode_fault(*answer); !fault.empty()) return err_route_message_decode(fault);
                RouteMessage kept;
                // Copied because the next receive overwrites the buffer; padding is left out.
                kept.bytes.assign(buffer.data() + offset, buffer.data() + offset + answer->nlmsg_len);
                answers.push_back(std::move(kept));
            }
            offset += step;
            left -= step;
        }
    }
}

std::expected<std::vector<RouteMessage>, ServiceError> dump_policy_rules(RouteSocket& socket) {
    return dump_both(socket, RTM_GETRULE);
}

std::expected<std::vector<RouteMessage>, ServiceError> dump_all_routes(RouteSocket& socket) {
    return dump_both(socket, RTM_GETROUTE);
}

std::expected<void, ServiceError> add_route_object(RouteSocket& socket, RouteMessage message) {
    // NLM_F_EXCL makes an object that already exists an error, so a success means this call
    // created it.
    auto answers = send_route_request(socket, std::move(message), NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
    if (!answers) return std::unexpected(std::move(answers.error()));
    return {};
}

std::expected<void, ServiceError> delete_route_object(RouteSocket& socket, RouteMessage message) {
    auto answers = send_route_request(socket, std::move(message), NLM_F_ACK);
    if (answers) return {};
    // The object being gone already counts as deleted, which lets a deletion be repeated. Only an
    // error without a further cause qualifies.
    if (const auto* io = errors::source(answers.error());
        io != nullptr && !io->cause && (io->code.value() == ENOENT || io->code.value() == ESRCH))
        return {};
    return std::unexpected(std::move(answers.error()));
}

}  // namespace korvane::mesh_vpn::native_home::linux
