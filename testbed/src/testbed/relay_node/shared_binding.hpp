// A connection's TLS session as both of its ends see it, for a relay and a
// client in one process with no TLS between them: the same exporter on
// either side, different from every other connection's (the salt), and the
// session batch protocol negotiated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/api/channel_binding.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/protocol/constants.hpp"

namespace korvane::testbed::relay_node {

class SharedBinding final : public korvane::relay::api::ChannelBindingSource {
public:
    explicit SharedBinding(std::uint8_t salt) : salt_(salt) {}
    std::optional<std::string> negotiated_alpn() const override {
        return std::string(korvane::relay::protocol::kSessionBatchAlpn);
    }
    bool export_keying_material(std::string_view label, std::span<const std::uint8_t> context,
                                std::span<std::uint8_t> out) const override {
        std::vector<std::uint8_t> input(label.begin(), label.end());
        input.insert(input.end(), context.begin(), context.end());
        input.push_back(salt_);
        const auto digest = korvane::relay::crypto::blake3_hash(input);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = digest[i % digest.size()];
        return true;
    }

private:
    std::uint8_t salt_;
};

}  // namespace korvane::testbed::relay_node
