// Random values of the pairing protocol (pair identifiers, nonces) straight
// from the operating system: the getrandom system call, or the system's
// random device where the call does not exist. A source that fails is an
// error the caller answers, never a weaker fallback.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <span>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/pairing/pairing_frame.hpp"

namespace korvane::mesh_vpn::pairing {

// Where the bytes come from; tests put stand-ins in place of the system's.
struct PairingRandomSource {
    ssize_t (*getrandom)(void* buffer, std::size_t length, unsigned flags);
    const char* device;
};

PairingRandomSource system_pairing_random_source();

// Fills `out` completely (retrying after a signal, continuing after a short
// read), or fails with the service-state error "pairing randomness
// unavailable".
std::expected<void, errors::ServiceError> fill_pairing_random(std::span<std::uint8_t> out,
                                                              const PairingRandomSource& source);

std::expected<PairingId, errors::ServiceError> pairing_random_16();
std::expected<PairingKey, errors::ServiceError> pairing_random_32();

}  // namespace korvane::mesh_vpn::pairing
