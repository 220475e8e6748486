// The record layer under the helper protocol: korvane-host's connection to
// the Korvane VPN service's sequenced-packet Unix socket (with the check of
// who serves it), and sending and receiving one record, which may carry one
// file descriptor. One record is one protocol message; the socket keeps
// record boundaries. The helper client and the status query connect with
// it; the privileged service sends and receives its own records with the
// same two record operations.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::home_helper::records {

// The service's runtime folder; the socket lies beside it, its name being
// this path with "helper.sock" appended directly (no separator).
inline constexpr std::string_view kHelperRuntimeDirectory = "/run/korvane-vpn";
inline constexpr std::string_view kHelperSocketPath = "/run/korvane-vpnhelper.sock";

// The receive error of a record that came with descriptors nobody expected.
inline constexpr std::string_view kUnexpectedDescriptorsText = "Korvane VPN service sent unexpected descriptors";

// Control space for the descriptor of one record, in both directions: one
// SCM_RIGHTS message of up to four descriptors fits, more do not.
inline constexpr std::size_t kHelperControlBytes = 32;

// A Unix socket path as connect and bind take it.
struct UnixSocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// The address of `path`, byte for byte (it may fill the whole path field);
// ENAMETOOLONG when it does not fit, EINVAL when it holds a zero byte.
std::expected<UnixSocketAddress, int> unix_socket_address(std::string_view path);

// Where the service listens and which user must own the listening process.
struct HelperEndpoint {
    std::string socket_path;
    std::uint32_t expected_owner = 0;

    // The system service: kHelperSocketPath, owned by root.
    static HelperEndpoint system();
};

// A connected helper socket registered with the runtime's reactor for
// readable and writable readiness. Owns its descriptor; dropping it
// deregisters and closes it. One task uses it at a time, though a send and a
// receive may wait at once.
class HelperSocket {
public:
    HelperSocket(HelperSocket&&) = default;
    HelperSocket& operator=(HelperSocket&&) = default;

    int native_handle() { return descriptor_.native_handle(); }

private:
    friend std::expected<HelperSocket, errors::ServiceError> adopt_helper_socket(platform::io::OwnedFd descriptor);
    explicit HelperSocket(asio::posix::stream_descriptor descriptor) : descriptor_(std::move(descriptor)) {}

    friend platform::runtime::Task<std::expected<void, errors::ServiceError>> send_helper_record(
        HelperSocket& socket, std::span<const std::uint8_t> bytes, std::optional<int> descriptor);
    friend platform::runtime::Task<std::expected<std::size_t, errors::ServiceError>> receive_helper_record(
        HelperSocket& socket, std::span<std::uint8_t> buffer, platform::io::OwnedFd* slot);
    friend void discard_unread_records(HelperSocket& socket);

    asio::posix::stream_descriptor descriptor_;
};

// Registers a connected non-blocking SOCK_SEQPACKET descriptor (one end of a
// socket pair, or a connection the service accepted) with the calling
// runtime's reactor. On failure the descriptor is closed and the error is Io.
std::expected<HelperSocket, errors::ServiceError> adopt_helper_socket(platform::io::OwnedFd descriptor);

// Opens a non-blocking, close-on-exec SOCK_SEQPACKET socket, connects it to
// the endpoint's path and checks that the listening process runs as the
// expected owner. Never waits: a missing path, a refused connection or a
// full backlog fail at once with Io; another owner fails with Security "The
// Korvane VPN service socket is not owned by the system service". Nothing
// stays open on failure.
platform::runtime::Task<std::expected<HelperSocket, errors::ServiceError>> connect_helper_socket(
    HelperEndpoint endpoint);

// Sends `bytes` as one record, with `descriptor` (kept by the caller; the
// kernel passes a duplicate) as its only SCM_RIGHTS control message when
// given and no control data otherwise. A closed peer gives Io (EPIPE), never
// SIGPIPE.
platform::runtime::Task<std::expected<void, errors::ServiceError>> send_helper_record(
    HelperSocket& socket, std::span<const std::uint8_t> bytes, std::optional<int> descriptor = std::nullopt);

// Receives one record into `buffer` and returns its length; 0 means the peer
// closed the connection. With a slot (empty on entry), a descriptor that
// came with the record is placed there, close-on-exec, and belongs to the
// caller; without one no control space is offered. A record or control data
// that did not fit is Protocol "Korvane VPN service message exceeds its size
// limit"; more than one descriptor is Protocol "Korvane VPN service sent
// unexpected descriptors". On any failure every descriptor that arrived is
// closed and the slot stays empty.
platform::runtime::Task<std::expected<std::size_t, errors::ServiceError>> receive_helper_record(
    HelperSocket& socket, std::span<std::uint8_t> buffer, platform::io::OwnedFd* slot);

// Before a close: shuts the socket's read direction (the peer's further
// sends fail) and drops the records that arrived unread, closing any
// descriptor they carried. A socket closed with unread records resets the
// connection, and the peer's next receive fails before it reads the replies
// still queued for it; after this it reads them all, then the end.
void discard_unread_records(HelperSocket& socket);

}  // namespace korvane::mesh_vpn::home_helper::records
