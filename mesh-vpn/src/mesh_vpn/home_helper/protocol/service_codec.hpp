// The privileged service's side of the helper protocol: one received record
// becomes a checked request, and one reply becomes the bytes of one record.
// Pure functions of their input, without input or output; the service's
// session receives and sends the records. Errors are ServiceErrors of the
// Protocol, Config or Security kind with fixed texts; the service answers a
// refused request with a Failed reply carrying the error's text.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "wire/finished_buffer.hpp"

namespace korvane::mesh_vpn::home_helper::protocol {

// At most this many virtual DNS addresses travel in one Activate.
inline constexpr std::size_t kMaxVirtualDnsEntries = 2;
// At most this many prefixes travel in each prefix list of an Activate.
inline constexpr std::size_t kMaxActivatePrefixes = 64;

// Verifies one record and reads the request it carries. Every fault of form
// is "malformed Korvane VPN service message"; a Prepare of another version
// is "Korvane VPN and its service use different protocol versions;
// reinstall Korvane VPN"; an Activate with policy generation 0 is the
// Config error "Home policy generation must be nonzero"; a relay that is
// not a unicast underlay address is Security; an Activate whose policy the
// shared Activate checks refuse gets their error unchanged. Relay lists come
// back sorted (IPv4 first, then by their bytes) without duplicates.
std::expected<HelperRequest, errors::ServiceError> read_helper_message(std::span<const std::uint8_t> bytes);

// The record of one reply: kinds and states one above their in-memory
// value, an interface index of 0 and an absent data channel left out. A
// record longer than 32,768 bytes is "Korvane VPN service message exceeds
// its size limit".
std::expected<wire::FinishedBuffer, errors::ServiceError> encode_helper_reply(const HelperReply& reply);

}  // namespace korvane::mesh_vpn::home_helper::protocol
