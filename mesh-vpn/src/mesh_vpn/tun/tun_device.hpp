// The TUN device korvane-host moves IP packets through: a descriptor of an
// existing TUN interface (handed over by the Korvane VPN service), made
// non-blocking and registered with the runtime's reactor, read and written
// one packet per call; and the packet device of a Home connection that
// holds it with the interface's name and index. The VPN service reads and
// writes the device; the last handle to go closes the descriptor.
#pragma once

#include <asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "mesh_vpn/errors/io_error.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/descriptor_source.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::tun {

class TunDevice {
public:
    // Switches `descriptor` to non-blocking mode and registers it with the
    // calling runtime's reactor. On failure the descriptor is closed.
    static std::expected<std::shared_ptr<TunDevice>, errors::IoError> adopt(platform::io::OwnedFd descriptor);

    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    // Waits for one packet and copies it into `buffer`; gives its length (a
    // packet longer than the buffer is cut to the buffer's size).
    platform::runtime::Task<std::expected<std::size_t, errors::IoError>> read_packet(std::span<std::uint8_t> buffer);

    // Writes `packet` as one packet, waiting while the device cannot take it.
    platform::runtime::Task<std::expected<void, errors::IoError>> write_packet(std::span<const std::uint8_t> packet);

    int native_handle() { return descriptor_.native_handle(); }

    // One system read or write of one packet, without waiting: the count,
    // or -1 with errno set (EAGAIN when the device is not ready).
    long read_once(std::span<std::uint8_t> buffer);
    long write_once(std::span<const std::uint8_t> packet);
    // Wait until the reactor reports the descriptor readable or writable.
    platform::runtime::Task<void> wait_readable();
    platform::runtime::Task<void> wait_writable();
    // The device becoming readable, as a source of `first_of`.
    platform::runtime::detail::DescriptorSource readable_source() {
        return platform::runtime::descriptor_source(descriptor_, asio::posix::descriptor_base::wait_read);
    }

private:
    explicit TunDevice(asio::posix::stream_descriptor descriptor) : descriptor_(std::move(descriptor)) {}

    asio::posix::stream_descriptor descriptor_;
};

// The packet device of a Home connection: the TUN interface the service
// made, by name and index, and the shared device.
struct TunPacketDevice {
    std::string interface_name;
    std::shared_ptr<TunDevice> device;
    std::uint32_t interface_index = 0;
};

}  // namespace korvane::mesh_vpn::tun
