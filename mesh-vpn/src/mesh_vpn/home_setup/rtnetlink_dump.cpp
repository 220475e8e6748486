/*
 * Asks the kernel for its links, addresses or routes over a netlink socket and hands the reply
 * messages to the caller's visitor. rtnetlink_dump sends one request, then receives batches that
 * libmnl splits and passes to on_message. VisitState carries the visitor in and its wish to stop
 * back out. Messages lie in a reused receive buffer, so a visitor must copy what it wants to keep.
 */
#include "mesh_vpn/home_setup/rtnetlink_dump.hpp"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace korvane::mesh_vpn::home_setup {

namespace {

struct SocketCloser {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

struct VisitState {
    const DumpVisitor* visit;
    bool stopped = false;
};

int on_message(const nlmsghdr* message, void* data) {
    auto* state = static_cast<VisitState*>(data);
    if (!(*state->visit)(*message)) {
        state->stopped = true;
        return MNL_CB_STOP;
    }
    return MNL_CB_OK;
}

// The request's family header, sized for the message type the kernel expects.
void put_family_header(nlmsghdr* request, DumpKind kind, std::uint8_t family) {
    // Each branch also adds the header's size to nlmsg_len, so this runs after
    // mnl_nlmsg_put_header and before the send.
    switch (kind) {
        case DumpKind::Links: {
            auto* header = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
            header->ifi_family = family;
            break;
        }
        case DumpKind::Addresses: {
            auto* header = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
            header->ifa_family = family;
            break;
        }
        case DumpKind::Routes: {
            auto* header = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
            header->rtm_family = family;
            break;
        }
    }
}

std::uint16_t request_type(DumpKind kind) {
    switch (kind) {
        case DumpKind::Links: return RTM_GETLINK;
        case DumpKind::Addresses: return RTM_GETADDR;
        case DumpKind::Routes: break;
    }
    return RTM_GETROUTE;
}

}  // namespace

std::optional<platform::records::IpAddress> rtnetlink_address(std::uint8_t family, const nlattr* attribute) {
    // Null stands for an attribute the message did not carry.
    if (attribute == nullptr) return std::nullopt;
    const auto length = mnl_attr_get_payload_len(attribute);
    const void* bytes = mnl_attr_get_payload(attribute);
    // The length test guards the fixed-size memcpy: AF_INET with 16 bytes gives nothing.
    if (family == AF_INET && length == 4) {
        asio::ip::address_v4::bytes_type v4;
        std::memcpy(v4.data(), bytes, v4.size());
        return platform::records::IpAddress(asio::ip::address_v4(v4));
    }
    if (family == AF_INET6 && length == 16) {
        asio::ip::address_v6::bytes_type v6;
        std::memcpy(v6.data(), bytes, v6.size());
        return platform::records::IpAddress(asio::ip::address_v6(v6));
    }
    return std::nullopt;
}

std::expected<void, int> rtnetlink_dump(DumpKind kind, std::uint8_t family, const DumpVisitor& visit) {
    std::unique_ptr<mnl_socket, SocketCloser> socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!socket) return std::unexpected(errno);
    // errno is copied into the result before the socket's destructor runs, so closing cannot
    // overwrite it.
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return std::unexpected(errno);

    // Room for the largest message batch the kernel sends in one dump reply.
    std::vector<char> buffer(65536);
    // The request is built in the buffer that the replies later overwrite, so it must not be read
    // after the first receive.
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = request_type(kind);
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    const auto sequence = static_cast<unsigned>(std::time(nullptr));
    // mnl_cb_run compares this number and the port with those of the replies and fails on a
    // mismatch.
    request->nlmsg_seq = sequence;
    put_family_header(request, kind, family);
    if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) return std::unexpected(errno);

    const unsigned port = mnl_socket_get_portid(socket.get());
    VisitState state{&visit};
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
        if (received < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (received == 0) return std::unexpected(EIO);
        const int outcome =
            mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), sequence, port, on_message, &state);
        // Covers an error reported by the kernel and a dump it marks as inconsistent. EIO replaces
        // an errno of 0, which would read as no error.
        if (outcome == MNL_CB_ERROR) return std::unexpected(errno == 0 ? EIO : errno);
        // MNL_CB_STOP comes from the end of the dump as well as from the visitor, and both are
        // success. Otherwise more batches follow.
        if (outcome == MNL_CB_STOP || state.stopped) return {};
    }
}

}  // namespace korvane::mesh_vpn::home_setup
