// The one verifier every reader of our FlatBuffers formats goes through: the
// relay library's wire formats and the VPN helper's own messages alike.
//
// It walks a buffer against the binary form of its schema, using the
// FlatBuffers runtime's bounds, alignment, depth and table-count checks, and
// adds what the runtime leaves out: an apparent-size bound, UTF-8 for every
// string, unions whose tag and value are both present or both absent, and a
// trace naming the field where verification failed. Nothing is read from a
// buffer before it passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvane::wire {

// The largest FlatBuffers buffer, 2 GiB (offsets are signed 32-bit numbers):
// no size of one of our buffers, bound or builder capacity goes beyond it.
inline constexpr std::uint64_t kMaxBufferBytes = std::uint64_t{1} << 31;

// Verification limits of one reader. The defaults are the runtime's.
struct VerifyLimits {
    std::uint32_t max_depth = 64;
    std::uint32_t max_tables = 1'000'000;
    std::uint64_t max_apparent_size = kMaxBufferBytes;
    // Refuse bytes past the last object the walk reaches, beyond the zero
    // padding a builder leaves after it (less than the format's alignment).
    // For readers whose buffer is the whole record: a message with anything
    // appended is malformed.
    bool refuse_trailing_bytes = false;
};

enum class VerifyFault : std::uint8_t {
    BufferTooShort,
    BufferTooLarge,
    BufferMisaligned,
    RootOffsetInvalid,
    TableOutOfBounds,
    FieldOutOfBounds,
    OffsetOutOfBounds,
    VectorOutOfBounds,
    StringOutOfBounds,
    StringNotTerminated,
    InvalidUtf8,
    MissingRequiredField,
    DepthLimitExceeded,
    TableLimitExceeded,
    ApparentSizeLimitExceeded,
    UnionTypeWithoutValue,
    UnionValueWithoutType,
    TrailingBytes,
};

std::string_view to_string(VerifyFault fault);

// A refused buffer: what failed and where ("StreamBatch.messages[1].payload").
struct VerifyError {
    VerifyFault fault;
    std::string trace;

    // "required field is missing at StreamBatch.messages[1].payload"
    std::string message() const;
    // MissingRequiredField { trace: "StreamBatch.messages[1].payload" }
    std::string diagnostic() const;

    friend bool operator==(const VerifyError&, const VerifyError&) = default;
};

// One root table of one schema, compiled once from the schema's binary form
// into a per-table field plan. Cheap to share; build one per format and keep
// it for the life of the process.
class BufferFormat {
public:
    // `binary_schema` must outlive the format (the generated *_bfbs headers
    // hold it in static storage). `root_table` is the fully qualified name,
    // e.g. "korvane.relay.schema.StreamBatch". A schema the verifier cannot
    // handle is a programming error and aborts.
    BufferFormat(std::span<const std::uint8_t> binary_schema, std::string_view root_table);
    ~BufferFormat();
    BufferFormat(const BufferFormat&) = delete;
    BufferFormat& operator=(const BufferFormat&) = delete;

    // The format of `root_table` in the schema a generated `*_bfbs_generated.h`
    // header embeds (its `...BinarySchema` class).
    template <typename EmbeddedSchema>
    static BufferFormat embedded(std::string_view root_table) {
        return BufferFormat({EmbeddedSchema::data(), EmbeddedSchema::size()}, root_table);
    }

    // The alignment the buffer's first byte needs so that every scalar in it
    // can be read in place (the largest scalar or struct alignment reachable
    // from the root). Verification itself needs only 4; a reader that reads
    // wider fields in place places the buffer with AlignedBytes first.
    std::size_t alignment() const;

    struct Plan;
    const Plan& plan() const { return *plan_; }

private:
    std::unique_ptr<Plan> plan_;
};

// Verifies `bytes` as a buffer of `format` (root offset at byte 0; a file
// identifier, if any, is the reader's to check). A buffer whose first byte is
// not 4-byte aligned is refused with BufferMisaligned: place it in aligned
// storage first (AlignedBytes). Alignment of every field is checked relative
// to the first byte, as FlatBuffers lays it out.
std::expected<void, VerifyError> verify_buffer(const BufferFormat& format, std::span<const std::uint8_t> bytes,
                                               const VerifyLimits& limits = {});

// Bytes borrowed in place when they are aligned well enough for a format, or
// an aligned private copy when they are not (a buffer nested inside another
// one is only 4-byte aligned, and reading its 8-byte fields in place would be
// a misaligned access). Copies share the private copy; the bytes never move.
inline constexpr std::size_t kVerifyBaseAlignment = 4;

class AlignedBytes {
public:
    AlignedBytes() = default;
    static AlignedBytes borrow_or_copy(std::span<const std::uint8_t> bytes, std::size_t alignment);

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    bool is_copy() const { return owned_ != nullptr; }

private:
    std::span<const std::uint8_t> bytes_;
    std::shared_ptr<const std::uint64_t[]> owned_;
};

}  // namespace korvane::wire
