/*
 * Turns a routed block into finished envelope bytes. Both public builders go through `build`,
 * which settles the options, encodes the block once, then checks, hashes and signs those same
 * bytes and bounds the total size before assembling the envelope. With a mining result the bytes
 * are compared to it field by field; without one their proof of work is verified. Unsigned
 * envelopes branch off before that check. The size calculation skips all of this and measures an
 * envelope made with a blank signature.
 */
#include "relay/api/block_envelope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>

#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/command_signature.hpp"
#include "relay/pow/size_bounds.hpp"
#include "relay/protocol/constants.hpp"
#include "relay/schema/generated/routed_block_generated.h"
#include "relay/wire/block_proof.hpp"
#include "relay/wire/wire_envelope.hpp"

namespace korvane::relay::api {

namespace {

using Kind = BlockEnvelopeError::Kind;
using Bytes = std::span<const std::uint8_t>;

std::unexpected<BlockEnvelopeError> refuse(Kind kind, std::string detail = {}) {
    return std::unexpected(BlockEnvelopeError{.kind = kind, .detail = std::move(detail)});
}

bool same_bytes(Bytes a, Bytes b) {
    return std::ranges::equal(a, b);
}

// The serialized block must be the mined block, byte for byte where it
// matters: a proof is only worth sending for the block it was found for.
std::expected<void, BlockEnvelopeError> check_mined_block_bytes(const MinedBlock& mined, Bytes serialized) {
    // Verification has to come first: `GetRoot` below does no bounds checking of its own, and
    // `root` points into the bytes that `view` holds.
    const auto view = wire::verify_envelope_block(serialized, korvane::wire::VerifyLimits{});
    if (!view) {
        return refuse(Kind::MinedBlockRead, "FlatBuffer block error: " + view.error().message());
    }
    const wire::Block& block = mined.block;
    // The view keeps its bytes aligned for in-place reads.
    const auto& root = *flatbuffers::GetRoot<schema::Block>(view->bytes().data());
    // The serialized block carries its difficulty packed, so the block's own value is packed for
    // the field comparison. The proof's difficulty is compared in decoded form further down.
    const auto packed = pow::difficulty_bytes(block.difficulty);
    const auto* route = root.route();
    // The size comparison runs before any entry is read, so no index passes the end: three
    // serialized hops against two mined ones fail there. A missing route vector counts as a
    // difference even when the mined route is empty.
    const bool route_equal =
        route != nullptr && route->size() == block.route.size() &&
        std::ranges::all_of(std::views::iota(std::size_t{0}, block.route.size()), [&](std::size_t i) {
            const auto* entry = route->Get(static_cast<flatbuffers::uoffset_t>(i));
            const auto* data = entry ? entry->data() : nullptr;
            return data != nullptr && same_bytes({data->data(), data->size()}, block.route[i]);
        });
    // An absent vector is a mismatch even if the expected bytes are empty.
    const auto present_equal = [](const auto* vec, Bytes expected) {
        return vec != nullptr && same_bytes({vec->data(), vec->size()}, expected);
    };
    // Absence has to match too: a block mined without a signature must not have gained one in
    // serialization.
    const bool signature_equal =
        block.signature ? present_equal(root.signature(), *block.signature) : root.signature() == nullptr;
    const bool fields_equal =
        root.index() == block.index && root.timestamp() == block.timestamp && root.pub_key() != nullptr &&
        root.pub_key()->string_view() == block.pub_key && present_equal(root.prev_hash(), block.prev_hash) &&
        present_equal(root.data(), block.data) && present_equal(root.diff(), packed) && signature_equal && route_equal;
    if (!fields_equal) {
        return refuse(Kind::MinedFieldsDiffer);
    }
    const auto difficulty = view->difficulty();
    if (!difficulty) {
        return refuse(Kind::MinedBlockRead, difficulty.error());
    }
    // `mined.difficulty` and `mined.nonce` are held beside the mined block, so matching fields
    // alone do not show that the proof came through unchanged.
    if (*difficulty != mined.difficulty || root.nonce() != mined.nonce) {
        return refuse(Kind::MinedProofDiffers);
    }
    return {};
}

// Used when there is no mining result to compare with. An unreadable block and an invalid proof
// are reported as the same kind.
std::expected<void, BlockEnvelopeError> check_block_proof(Bytes serialized) {
    const auto view = wire::verify_envelope_block(serialized, korvane::wire::VerifyLimits{});
    if (!view || !wire::block_has_valid_proof(*view)) {
        return refuse(Kind::MissingProofOfWork);
    }
    return {};
}

// `mined` may be null and is consulted only for signed envelopes. The views taken here borrow from
// `block`, `options` and `encoded`, so these must stay alive until the envelope is built.
std::expected<korvane::wire::FinishedBuffer, BlockEnvelopeError> build(const crypto::IdentityKey& identity,
                                                                       const wire::Block& block,
                                                                       const MinedBlock* mined,
                                                                       const EnvelopeOptions& options) {
    // The unsigned branch writes no command fields, so without this refusal the command would be
    // dropped silently.
    if (options.command && options.skip_signing) {
        return refuse(Kind::CommandNeedsSigning);
    }
    // The minimum is taken before the cast, so the value fits a signed 32-bit integer:
    // 4,000,000,000 becomes 172,800, while 60 stays 60. An unset ttl stays unset.
    const std::optional<std::int32_t> ttl =
        options.ttl ? std::optional(static_cast<std::int32_t>(std::min(*options.ttl, max_envelope_ttl))) : std::nullopt;
    // Target and first hop exclude each other: a block with a route is addressed by its first
    // entry and a given target is ignored.
    const std::optional<std::string_view> target =
        block.route.empty() && options.target ? std::optional<std::string_view>(*options.target) : std::nullopt;
    const std::optional<Bytes> first_hop =
        block.route.empty() ? std::nullopt : std::optional<Bytes>(block.route.front());
    const std::size_t target_len = target ? target->size() : 0;
    const std::size_t first_hop_len = first_hop ? first_hop->size() : 0;

    // The author is compared with the local identity only when signing. An unsigned envelope
    // carries the block's own key instead.
    std::string signer;
    if (!options.skip_signing) {
        signer = identity.text();
        if (signer != block.pub_key) {
            return refuse(Kind::AuthorMismatch);
        }
    }
    auto encoded = wire::encode_block(block);
    if (!encoded) {
        return refuse(Kind::Encode, encoded.error());
    }
    const Bytes serialized = encoded->bytes();
    // A block of exactly the maximum size passes. The length is recorded because the message
    // prints it.
    if (serialized.size() > protocol::kMaxBlockBytes) {
        return std::unexpected(BlockEnvelopeError{.kind = Kind::BlockTooLarge, .length = serialized.size()});
    }

    // Signature and command lengths count as zero here, matching the fields this envelope leaves
    // empty.
    if (options.skip_signing) {
        const pow::EnvelopeLengths lengths{.signer_key = block.pub_key.size(),
                                           .signature = 0,
                                           .block = serialized.size(),
                                           .target = target_len,
                                           .command_signature = 0,
                                           .command_key = 0,
                                           .first_route_entry = first_hop_len};
        if (!pow::block_size_bound(lengths)) {
            return refuse(Kind::CapacityOverflow);
        }
        return wire::build_wire_envelope(wire::WireEnvelopeFields{.pub_key = block.pub_key,
                                                                  .sig = {},
                                                                  .data = serialized,
                                                                  .target = target,
                                                                  .ttl = ttl,
                                                                  .circuit_hop = first_hop});
    }

    // This runs before the hash and the signature, so nothing is signed for bytes that fail the
    // check.
    if (auto checked = mined ? check_mined_block_bytes(*mined, serialized) : check_block_proof(serialized); !checked) {
        return std::unexpected(checked.error());
    }
    // One digest serves both signatures, and it must be taken over the very bytes that go into
    // `.data`.
    const crypto::Blake3Digest digest = crypto::blake3_hash(serialized);
    const crypto::Ed25519Signature sig = identity.sign(digest);
    std::optional<crypto::Ed25519Signature> csig;
    if (options.command) {
        csig = crypto::sign_command(identity, digest, *options.command);
    }
    // A command adds its signature and a second copy of the signer text, because `.cpub` repeats
    // `.pub_key`. Without a command both lengths are zero.
    const pow::EnvelopeLengths lengths{.signer_key = signer.size(),
                                       .signature = sig.size(),
                                       .block = serialized.size(),
                                       .target = target_len,
                                       .command_signature = csig ? csig->size() : 0,
                                       .command_key = csig ? signer.size() : 0,
                                       .first_route_entry = first_hop_len};
    if (!pow::block_size_bound(lengths)) {
        return refuse(Kind::CapacityOverflow);
    }
    return wire::build_wire_envelope(wire::WireEnvelopeFields{
        .pub_key = signer,
        .sig = sig,
        .data = serialized,
        .target = target,
        .csig = csig ? std::optional<Bytes>(*csig) : std::nullopt,
        .cpub = csig ? std::optional<std::string_view>(signer) : std::nullopt,
        .cmd = options.command,
        .ttl = ttl,
        .circuit_hop = first_hop,
    });
}

}  // namespace

// Encoder and reader failures are passed on in their own words. The empty string at the end is
// reached only by a value outside the enumeration.
std::string message(const BlockEnvelopeError& error) {
    switch (error.kind) {
        case Kind::CommandNeedsSigning: return "command envelopes cannot skip signing";
        case Kind::AuthorMismatch: return "block author does not match envelope signer";
        case Kind::Encode:
        case Kind::MinedBlockRead: return error.detail;
        case Kind::BlockTooLarge:
            return fmt::format("Serialized block exceeds maximum size: {} > {} bytes", error.length,
                               protocol::kMaxBlockBytes);
        case Kind::CapacityOverflow: return std::string(pow::to_string(pow::SizeBoundError::EnvelopeCapacityOverflow));
        case Kind::MissingProofOfWork: return "signed block does not contain valid proof-of-work";
        case Kind::MinedFieldsDiffer: return "serialized fields do not match the immutable mined block";
        case Kind::MinedProofDiffers: return "serialized block does not match its mined proof";
    }
    return {};
}

std::expected<std::uint64_t, std::string> routed_block_wire_size(const wire::Block& block, std::uint32_t ttl) {
    // `front()` below needs at least one entry.
    if (block.route.empty()) return std::unexpected(std::string("signed routed packet has no outer hop"));
    auto encoded = wire::encode_block(block);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    // Only the signature's length counts towards the size, so a zeroed one stands in and no key is
    // needed.
    const crypto::Ed25519Signature sig{};
    const auto envelope = wire::build_wire_envelope(wire::WireEnvelopeFields{
        .pub_key = block.pub_key,
        .sig = sig,
        .data = encoded->bytes(),
        .ttl = static_cast<std::int32_t>(std::min(ttl, max_envelope_ttl)),
        .circuit_hop = Bytes(block.route.front()),
    });
    return envelope.bytes().size();
}

std::expected<korvane::wire::FinishedBuffer, BlockEnvelopeError> build_block_envelope(
    const crypto::IdentityKey& identity, const wire::Block& block, const EnvelopeOptions& options) {
    return build(identity, block, nullptr, options);
}

// `block` is what gets encoded and sent; `mined` serves only as the reference it must match.
std::expected<korvane::wire::FinishedBuffer, BlockEnvelopeError> build_mined_block_envelope(
    const crypto::IdentityKey& identity, const wire::Block& block, const MinedBlock& mined,
    const EnvelopeOptions& options) {
    return build(identity, block, &mined, options);
}

}  // namespace korvane::relay::api
