/*
 * Fills buffers with operating system randomness, using one loop for both the getrandom call and
 * the device. fill_pairing_random tries the call first and opens the device only if the kernel
 * reports the call missing. The two fixed-size functions go through it with the system source and
 * return a full array or an error, never a partly filled one.
 */
#include "mesh_vpn/pairing/pairing_random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::mesh_vpn::pairing {

namespace {

std::unexpected<errors::ServiceError> unavailable() {
    return std::unexpected(errors::ServiceError{errors::ServiceError::State{"pairing randomness unavailable"}});
}

// Reads until `out` is full; `read_some` returns what read(2) would.
template <class ReadSome>
bool fill_from(std::span<std::uint8_t> out, ReadSome read_some) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t wanted = out.size() - filled;
        const ssize_t got = read_some(out.data() + filled, wanted);
        // An interrupted call delivered nothing, so the same range is requested again.
        if (got < 0 && errno == EINTR) continue;
        // Zero means end of input and would loop forever. A count above the request would push
        // filled past the end of the buffer.
        if (got <= 0 || static_cast<std::size_t>(got) > wanted) return false;
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

bool fill_from_device(std::span<std::uint8_t> out, const char* device) {
    // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread
    // meanwhile.
    const int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool filled = fill_from(out, [fd](std::uint8_t* at, std::size_t length) { return ::read(fd, at, length); });
    ::close(fd);
    return filled;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, errors::ServiceError> random_bytes() {
    std::array<std::uint8_t, N> out{};
    if (auto filled = fill_pairing_random(out, system_pairing_random_source()); !filled) {
        return std::unexpected(std::move(filled.error()));
    }
    return out;
}

}  // namespace

PairingRandomSource system_pairing_random_source() {
    return {[](void* buffer, std::size_t length, unsigned flags) { return ::getrandom(buffer, length, flags); },
            "/dev/urandom"};
}

std::expected<void, errors::ServiceError> fill_pairing_random(std::span<std::uint8_t> out,
                                                              const PairingRandomSource& source) {
    bool missing_call = false;
    const bool filled = fill_from(out, [&](std::uint8_t* at, std::size_t length) {
        const ssize_t got = source.getrandom(at, length, 0);
        // Noted at once, while errno still belongs to this call; the loop then stops, since ENOSYS
        // is not retried.
        if (got < 0 && errno == ENOSYS) missing_call = true;
        return got;
    });
    if (filled) return {};
    // Only a kernel without the call falls back to the device, and then
    // for the whole buffer.
    if (missing_call && fill_from_device(out, source.device)) return {};
    return unavailable();
}

std::expected<PairingId, errors::ServiceError> pairing_random_16() {
    return random_bytes<16>();
}

std::expected<PairingKey, errors::ServiceError> pairing_random_32() {
    return random_bytes<32>();
}

}  // namespace korvane::mesh_vpn::pairing
