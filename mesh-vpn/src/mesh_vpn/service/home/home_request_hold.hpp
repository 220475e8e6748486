// A Home request record that may carry the access password, with its
// encoding: the record's copy of the password and the encoded bytes are
// overwritten with zeros when they go (released, replaced or dropped with
// the holder), so no freed buffer keeps the secret. One encoding serves
// every delivery until it is released. Moved, never copied.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "mesh_vpn/config/secret_text.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "mesh_vpn/vpn_messages/home_control.hpp"
#include "relay/crypto/secret_bytes.hpp"

namespace korvane::mesh_vpn::service::home {

class HeldHomeRequest {
public:
    // `record` without a password; `password` is copied into it.
    HeldHomeRequest(vpn_messages::HomeAdmissionRequest record, const std::optional<config::SecretText>& password);
    HeldHomeRequest(HeldHomeRequest&& other) noexcept;
    HeldHomeRequest& operator=(HeldHomeRequest&&) = delete;
    HeldHomeRequest(const HeldHomeRequest&) = delete;
    HeldHomeRequest& operator=(const HeldHomeRequest&) = delete;
    ~HeldHomeRequest();

    // The record; changing its password is not intended.
    vpn_messages::HomeAdmissionRequest& record() { return record_; }
    const vpn_messages::HomeAdmissionRequest& record() const { return record_; }

    // Encodes the record, unless an encoding is held already; the
    // encoder's error otherwise.
    std::expected<void, errors::ServiceError> encode();
    std::span<const std::uint8_t> encoded() const { return encoded_.span(); }
    void release_encoded() { encoded_ = relay::crypto::SecretByteString(); }

private:
    vpn_messages::HomeAdmissionRequest record_;
    relay::crypto::SecretByteString encoded_;
};

}  // namespace korvane::mesh_vpn::service::home
