#include "mesh_vpn/service/home/home_request_hold.hpp"

#include <openssl/crypto.h>

#include <string>
#include <utility>
#include <vector>

namespace korvane::mesh_vpn::service::home {

namespace {

void wipe(std::string& text) {
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

}  // namespace

HeldHomeRequest::HeldHomeRequest(vpn_messages::HomeAdmissionRequest record,
                                 const std::optional<config::SecretText>& password)
    : record_(std::move(record)) {
    if (record_.access_password) wipe(*record_.access_password);
    record_.access_password.reset();
    if (password) {
        // Reserved first, so the text never moves to a buffer left unwiped.
        std::string copy;
        copy.reserve(password->size());
        copy.append(password->view());
        record_.access_password.emplace(std::move(copy));
    }
}

HeldHomeRequest::HeldHomeRequest(HeldHomeRequest&& other) noexcept
    : record_(std::move(other.record_)), encoded_(std::move(other.encoded_)) {
    // A short text is copied by the move, so the source is wiped too.
    if (other.record_.access_password) wipe(*other.record_.access_password);
    other.record_.access_password.reset();
}

HeldHomeRequest::~HeldHomeRequest() {
    if (record_.access_password) wipe(*record_.access_password);
}

std::expected<void, errors::ServiceError> HeldHomeRequest::encode() {
    if (encoded_.size() > 0) return {};
    auto encoded = vpn_messages::encode_home_request(record_);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    encoded_ = relay::crypto::SecretByteString(*encoded);
    OPENSSL_cleanse(encoded->data(), encoded->capacity());
    return {};
}

}  // namespace korvane::mesh_vpn::service::home
