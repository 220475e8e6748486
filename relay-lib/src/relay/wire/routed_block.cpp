/*
 * Turns blocks into FlatBuffers bytes and back. Reading goes through `verify_envelope_block`,
 * which yields a BlockView over checked bytes; `Block::from_bytes` then copies that view into an
 * owned record. Writing has two routes that share `leading_fields` and `finish_block`, so both lay
 * a block out alike: `encode_block` works from a whole Block, while BlockInPlace first reserves
 * the data for its caller to fill and adds the table in a second step. Both writers ask
 * `block_builder_capacity` first and refuse a block whose size overflows or is too large.
 */
#include "relay/wire/routed_block.hpp"

#include <array>
#include <iterator>
#include <limits>
#include <vector>

#include "relay/schema/generated/routed_block_bfbs_generated.h"
#include "relay/schema/generated/routed_block_generated.h"
#include "relay/wire/block_in_place.hpp"
#include "wire/field_views.hpp"

namespace korvane::relay::wire {

namespace {

std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

// Generated tables hide their raw field access; the express flag must be read
// as its stored byte, since any value other than 0 or 1 is refused.
std::uint8_t express_byte(const schema::Block& block) {
    return reinterpret_cast<const flatbuffers::Table&>(block).GetField<std::uint8_t>(schema::Block::VT_EXPRESS, 0);
}

// Assembles the number byte by byte, so the result does not depend on the host's byte order or on
// alignment: 01 02 00 00 gives 1 + 2 * 256 = 513. Each byte is widened to 32 unsigned bits before
// its shift, which keeps a high top byte out of the sign bit of an int. The caller must pass at
// least four bytes.
std::uint32_t read_u32_le(std::span<const std::uint8_t> b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

}  // namespace

const korvane::wire::BufferFormat& routed_block_format() {
    // Built once, on the first call, and shared by every later one; initialization of a local
    // static is thread-safe.
    static const auto format =
        korvane::wire::BufferFormat::embedded<schema::BlockBinarySchema>("korvane.relay.schema.Block");
    return format;
}

std::int64_t block_timestamp(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    // A clock set before the epoch gives 0 instead of a negative timestamp.
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

// Takes its byte strings by value and moves them into the record, so a caller that moves its
// arguments in pays for no copy. The nonce stays 0 and the signature stays absent.
Block Block::create(std::uint64_t index, std::vector<std::uint8_t> prev_hash, Difficulty difficulty,
                    std::vector<std::vector<std::uint8_t>> route, std::vector<std::uint8_t> data, std::string pub_key,
                    std::chrono::system_clock::time_point now) {
    Block block;
    block.route = std::move(route);
    block.pub_key = std::move(pub_key);
    block.index = index;
    block.difficulty = difficulty;
    block.prev_hash = std::move(prev_hash);
    block.timestamp = block_timestamp(now);
    block.data = std::move(data);
    return block;
}

Block Block::create(std::uint64_t index, std::vector<std::uint8_t> prev_hash, Difficulty difficulty,
                    std::vector<std::vector<std::uint8_t>> route, std::vector<std::uint8_t> data, std::string pub_key) {
    return create(index, std::move(prev_hash), difficulty, std::move(route), std::move(data), std::move(pub_key),
                  std::chrono::system_clock::now());
}

// The packed layout is two little-endian 32-bit numbers at bytes 0 and 4, then five single bytes
// at 8 to 12. The express mode is not among them: it comes from the block's own express field,
// which is why it is a separate argument.
std::expected<Difficulty, std::string> parse_block_difficulty(std::span<const std::uint8_t> diff_bytes,
                                                              std::uint8_t express) {
    // Must come before the fixed offsets below, which are read without further bounds checks.
    if (diff_bytes.size() < pow::difficulty_bytes_len)
        return std::unexpected(std::string("Insufficient bytes for difficulty"));
    const auto mode = pow::pow_mode_from_code(express);
    if (!mode) return std::unexpected(std::string(pow::to_string(mode.error())));
    const Difficulty difficulty{
        .express = *mode,
        .t_cost = read_u32_le(diff_bytes.subspan(0, 4)),
        .m_cost = read_u32_le(diff_bytes.subspan(4, 4)),
        .p_cost = diff_bytes[8],
        .n_bits = diff_bytes[9],
        .hash_len_chars = diff_bytes[10],
        .compression_level = diff_bytes[11],
        .compression_type = diff_bytes[12],
    };
    // Well-formed bytes can still hold values out of bounds, so a Difficulty leaves this function
    // only after validation.
    if (auto ok = pow::validate_difficulty(difficulty); !ok)
        return std::unexpected(std::string(pow::to_string(ok.error())));
    return difficulty;
}

// Keeps the VerifyError as it is, so that a caller with its own limits can still tell the failures
// apart; `parse_block_view` flattens it to text.
std::expected<BlockView, korvane::wire::VerifyError> verify_envelope_block(std::span<const std::uint8_t> bytes,
                                                                           const korvane::wire::VerifyLimits& limits) {
    auto verified = korvane::wire::verify_root<schema::Block>(routed_block_format(), bytes, limits);
    if (!verified) return std::unexpected(std::move(verified.error()));
    BlockView view;
    view.buffer_ = std::move(*verified);
    return view;
}

std::expected<BlockView, std::string> parse_block_view(std::span<const std::uint8_t> bytes) {
    auto view = verify_envelope_block(bytes, {});
    if (!view) return std::unexpected("FlatBuffer block error: " + view.error().message());
    return std::move(*view);
}

std::expected<Difficulty, std::string> BlockView::difficulty() const {
    // An absent field is told apart from one that is too short, which `parse_block_difficulty`
    // reports as insufficient bytes.
    if (buffer_->diff() == nullptr) return std::unexpected(std::string("Missing difficulty"));
    return parse_block_difficulty(korvane::wire::bytes_or_empty(buffer_->diff()), express_byte(buffer_.root()));
}

std::uint64_t BlockView::index() const {
    return buffer_->index();
}

std::uint64_t BlockView::nonce() const {
    return buffer_->nonce();
}

std::int64_t BlockView::timestamp() const {
    return buffer_->timestamp();
}

// Tells an absent route from an empty one; `route_count` is 0 for both.
bool BlockView::has_route() const {
    return buffer_->route() != nullptr;
}

std::string_view BlockView::pub_key() const {
    return korvane::wire::text_or_empty(buffer_->pub_key());
}

std::span<const std::uint8_t> BlockView::prev_hash() const {
    return korvane::wire::bytes_or_empty(buffer_->prev_hash());
}

std::span<const std::uint8_t> BlockView::data() const {
    return korvane::wire::bytes_or_empty(buffer_->data());
}

std::optional<std::span<const std::uint8_t>> BlockView::signature() const {
    return korvane::wire::optional_bytes(buffer_->signature());
}

std::size_t BlockView::route_count() const {
    return buffer_->route() ? buffer_->route()->size() : 0;
}

// `i` must be below `route_count()`. That also ensures that there is a route at all, since the
// pointer is followed here without a null check.
std::span<const std::uint8_t> BlockView::route_entry(std::size_t i) const {
    return korvane::wire::bytes_or_empty(buffer_->route()->Get(static_cast<flatbuffers::uoffset_t>(i))->data());
}

std::expected<Block, std::string> Block::from_bytes(std::span<const std::uint8_t> bytes) {
    auto view = parse_block_view(bytes);
    if (!view) return std::unexpected(std::move(view.error()));
    // The difficulty is the last thing that can be refused, so it is parsed before any field is
    // copied out.
    auto difficulty = view->difficulty();
    if (!difficulty) return std::unexpected(std::move(difficulty.error()));
    Block block;
    block.route.reserve(view->route_count());
    for (std::size_t i = 0; i < view->route_count(); ++i)
        block.route.push_back(copy_of(view->route_entry(i)));
    block.pub_key = std::string(view->pub_key());
    block.index = view->index();
    block.difficulty = *difficulty;
    block.prev_hash = copy_of(view->prev_hash());
    block.nonce = view->nonce();
    block.timestamp = view->timestamp();
    block.data = copy_of(view->data());
    // An absent signature stays `nullopt` instead of becoming an empty vector, so the two remain
    // distinct in the record.
    if (auto signature = view->signature()) block.signature = copy_of(*signature);
    return block;
}

std::optional<std::uint64_t> block_builder_capacity(std::uint64_t pub_key, std::uint64_t prev_hash, std::uint64_t data,
                                                    std::uint64_t signature, std::uint64_t route_bytes,
                                                    std::uint64_t route_entries) {
    // With a 50-byte key, a 32-byte previous hash, 100 bytes of data, a 64-byte signature and two
    // route entries of 100 bytes together, the total is 269 + 50 + 32 + 100 + 64 + 100 + 2 * 64 =
    // 743.
    std::uint64_t total = 269;
    std::uint64_t overhead = 0;
    bool overflow = __builtin_mul_overflow(route_entries, std::uint64_t{64}, &overhead);
    // Once one step overflows, the short circuit skips the remaining additions, and the wrapped
    // total is never returned.
    for (std::uint64_t term : {pub_key, prev_hash, data, signature, route_bytes, overhead})
        overflow = overflow || __builtin_add_overflow(total, term, &total);
    if (overflow || total > korvane::wire::kMaxBufferBytes) return std::nullopt;
    return total;
}

namespace {

// The offsets of a block's byte strings, written in the one order every
// encoder of a block uses: the route, the author, the difficulty, the
// previous hash, then the data and the signature.
struct BlockFields {
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<schema::RouteEntry>>> route;
    flatbuffers::Offset<flatbuffers::String> pub_key;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> diff;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> prev_hash;
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> data;
    // Remains a null offset when a block is unsigned; `finish_block` is told separately whether to
    // add it.
    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> signature;
};

// The fields before the data; `entries` has room for one offset per route
// entry.
template <typename Entries>
BlockFields leading_fields(flatbuffers::FlatBufferBuilder& builder, const Entries& route,
                           std::span<flatbuffers::Offset<schema::RouteEntry>> entries, std::string_view pub_key,
                           const Difficulty& difficulty, std::span<const std::uint8_t> prev_hash) {
    std::size_t n = 0;
    // Each entry's byte vector must be complete before its table is begun, because FlatBuffers
    // does not allow one object to be built inside another. The offsets are collected for the
    // route vector, which can be written only when all the entries exist.
    for (const auto& entry : route) {
        const auto data = builder.CreateVector(std::data(entry), std::size(entry));
        entries[n++] = schema::CreateRouteEntry(builder, data);
    }
    BlockFields fields;
    // Written even when there are no entries, so a block encoded here has a route field, if an
    // empty one.
    fields.route = builder.CreateVector(entries.data(), n);
    fields.pub_key = builder.CreateString(pub_key.data(), pub_key.size());
    const auto packed = pow::difficulty_bytes(difficulty);
    fields.diff = builder.CreateVector(packed.data(), packed.size());
    fields.prev_hash = builder.CreateVector(prev_hash.data(), prev_hash.size());
    return fields;
}

std::span<const std::uint8_t> finish_block(flatbuffers::FlatBufferBuilder& builder, const BlockFields& fields,
                                           bool has_signature, std::uint64_t index, std::uint64_t nonce,
                                           std::int64_t timestamp, bool express) {
    // Zero scalars and a false express flag equal their defaults and are left out.
    schema::BlockBuilder table(builder);
    // The eight-byte numbers go first, then the four-byte offsets, then the single express byte,
    // which keeps alignment padding low. Another order would still be readable but would change
    // the encoded bytes, and with them any digest taken over them.
    table.add_timestamp(timestamp);
    table.add_nonce(nonce);
    table.add_index(index);
    if (has_signature) table.add_signature(fields.signature);
    table.add_data(fields.data);
    table.add_prev_hash(fields.prev_hash);
    table.add_diff(fields.diff);
    table.add_pub_key(fields.pub_key);
    table.add_route(fields.route);
    table.add_express(express);
    // Finished without a file identifier, so nothing in the bytes marks them as a block; a reader
    // must know what it expects.
    builder.Finish(table.Finish());
    // The span points into the builder's storage and is good only until the builder is cleared,
    // reused or destroyed.
    return {builder.GetBufferPointer(), builder.GetSize()};
}

}  // namespace

std::expected<korvane::wire::FinishedBuffer, std::string> encode_block(const Block& block) {
    std::uint64_t route_bytes = 0;
    bool overflow = false;
    // The entry sizes are summed with an overflow check here, because `block_builder_capacity`
    // sees only their total.
    for (const auto& entry : block.route)
        overflow = overflow || __builtin_add_overflow(route_bytes, std::uint64_t{entry.size()}, &route_bytes);
    const auto capacity =
        overflow
            ? std::nullopt
            : block_builder_capacity(block.pub_key.size(), block.prev_hash.size(), block.data.size(),
                                     block.signature ? block.signature->size() : 0, route_bytes, block.route.size());
    if (!capacity) return std::unexpected(std::string("block builder capacity overflow"));

    flatbuffers::FlatBufferBuilder builder(static_cast<std::size_t>(*capacity));
    std::vector<flatbuffers::Offset<schema::RouteEntry>> entries(block.route.size());
    BlockFields fields =
        leading_fields(builder, block.route, entries, block.pub_key, block.difficulty, block.prev_hash);
    // Data and signature follow the leading fields, and all of them must be written before
    // `finish_block` opens the table.
    fields.data = builder.CreateVector(block.data);
    if (block.signature) fields.signature = builder.CreateVector(*block.signature);
    finish_block(builder, fields, block.signature.has_value(), block.index, block.nonce, block.timestamp,
                 block.difficulty.express);
    // The span returned by `finish_block` is not needed: the finished bytes are taken from the
    // builder itself.
    return korvane::wire::FinishedBuffer::take(builder);
}

// First of two steps: writes everything ahead of the table and leaves `data_size` bytes open for
// the caller. The caller fills them through the block's data span and then calls `finish`. The
// builder is borrowed by pointer and must outlive the block.
std::expected<BlockInPlace, std::string> BlockInPlace::start(flatbuffers::FlatBufferBuilder& builder,
                                                             std::span<const std::span<const std::uint8_t>> route,
                                                             std::string_view pub_key, const Difficulty& difficulty,
                                                             std::span<const std::uint8_t> prev_hash,
                                                             std::size_t data_size) {
    std::uint64_t route_bytes = 0;
    bool overflow = false;
    for (const auto& entry : route)
        overflow = overflow || __builtin_add_overflow(route_bytes, std::uint64_t{entry.size()}, &route_bytes);
    std::array<flatbuffers::Offset<schema::RouteEntry>, kInPlaceRouteEntries> entries;
    // The offsets live in a fixed array, so a route with more than `kInPlaceRouteEntries` entries
    // is refused, with the same text as a size overflow. The signature counts as 0 because a block
    // built in place carries none.
    if (overflow || route.size() > entries.size() ||
        !block_builder_capacity(pub_key.size(), prev_hash.size(), data_size, 0, route_bytes, route.size())) {
        return std::unexpected(std::string("block builder capacity overflow"));
    }
    // Drops whatever the builder held, so a span from an earlier `finish` on it is no longer
    // valid. All refusals come before this point and leave the builder untouched.
    builder.Clear();
    const BlockFields fields = leading_fields(builder, route, entries, pub_key, difficulty, prev_hash);
    std::uint8_t* data = nullptr;
    BlockInPlace block;
    // The reserved bytes are not initialized: the caller has to write every one of them before
    // `finish`, or leftover memory ends up in the block.
    block.data_offset_ = builder.CreateUninitializedVector(data_size, 1, &data);
    block.builder_ = &builder;
    // Offsets are kept as bare integers and wrapped in their typed form again by `finish`.
    block.route_ = fields.route.o;
    block.pub_key_ = fields.pub_key.o;
    block.diff_ = fields.diff.o;
    block.prev_hash_ = fields.prev_hash.o;
    block.express_ = difficulty.express;
    // The data is the last thing written before the table: nothing moves
    // the builder's storage until `finish`.
    block.data_ = {data, data_size};
    return block;
}

std::span<const std::uint8_t> BlockInPlace::finish(std::uint64_t index, std::uint64_t nonce, std::int64_t timestamp) {
    BlockFields fields;
    fields.route.o = route_;
    fields.pub_key.o = pub_key_;
    fields.diff.o = diff_;
    fields.prev_hash.o = prev_hash_;
    fields.data.o = data_offset_;
    // Writing the table may make the builder grow and move its storage, so the span into the data
    // is given up first.
    data_ = {};
    return finish_block(*builder_, fields, false, index, nonce, timestamp, express_);
}

}  // namespace korvane::relay::wire
