#include "relay/wire/owned_envelope.hpp"

namespace korvane::relay::wire {

namespace {

using Bytes = std::span<const std::uint8_t>;

std::vector<std::uint8_t> copy(Bytes bytes) {
    return {bytes.begin(), bytes.end()};
}

template <typename T, typename F>
auto copy_optional(const std::optional<T>& value, F&& convert) {
    using Out = decltype(convert(*value));
    return value ? std::optional<Out>(convert(*value)) : std::nullopt;
}

std::unexpected<OwnedEnvelopeError> serializer_error(std::string detail) {
    return std::unexpected(
        OwnedEnvelopeError{.kind = OwnedEnvelopeError::Kind::Serializer, .detail = std::move(detail)});
}

OwnedEnvelope own(const EnvelopeView& view, Block block, CommandState state) {
    const auto text = [](std::string_view s) { return std::string(s); };
    return OwnedEnvelope{
        .pub_key = std::string(view.pub_key),
        .sig = copy(view.sig),
        .data = copy(view.data),
        .target = copy_optional(view.target, text),
        .cmd = view.cmd,
        .csig = copy_optional(view.csig, copy),
        .cpub = copy_optional(view.cpub, text),
        .ttl = view.ttl,
        .circuit_hop = copy_optional(view.circuit_hop, copy),
        .circuit_proof = copy_optional(view.circuit_proof, copy),
        .block = std::move(block),
        .verified = true,
        .command_state = state,
    };
}

}  // namespace

std::string message(const OwnedEnvelopeError& error) {
    if (error.kind == OwnedEnvelopeError::Kind::Verification && error.verification) {
        return message(*error.verification);
    }
    return "Serializer error: " + error.detail;
}

std::expected<OwnedEnvelope, OwnedEnvelopeError> decode_owned_envelope(std::span<const std::uint8_t> bytes,
                                                                       bool skip_checks) {
    if (skip_checks) {
        auto view = read_envelope_view(bytes);
        if (!view) {
            return serializer_error(std::move(view.error()));
        }
        auto block = Block::from_bytes(view->data);
        if (!block) {
            return serializer_error(std::move(block.error()));
        }
        return own(*view, std::move(*block), CommandState::NoCommand);
    }
    auto verified = verify_signed_envelope(bytes);
    if (!verified) {
        return std::unexpected(
            OwnedEnvelopeError{.kind = OwnedEnvelopeError::Kind::Verification, .verification = verified.error()});
    }
    // The block already passed its reader inside the verification.
    auto block = Block::from_bytes(verified->envelope.data);
    if (!block) {
        return serializer_error(std::move(block.error()));
    }
    return own(verified->envelope, std::move(*block), verified->command_state);
}

}  // namespace korvane::relay::wire
