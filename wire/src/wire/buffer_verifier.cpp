/*
 * Compiles the binary form of a FlatBuffers schema into field plans and walks buffers against
 * them. The BufferFormat constructor builds the plans once, with table_for and plan_field calling
 * each other until the tables reachable from the root are covered. verify_buffer makes the cheap
 * size and alignment checks, then hands the bytes to a Walker made for that one buffer. The Walker
 * recurses from table to field to string, vector or nested table, carrying its counters and its
 * path along; the first fault ends the walk and the path becomes the trace. AlignedBytes stands
 * apart and places bytes for readers that need more alignment than the walk does.
 */
#include "wire/buffer_verifier.hpp"

#include <flatbuffers/flatbuffers.h>
#include <flatbuffers/reflection.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/diagnostic/debug_form.hpp"
#include "platform/text/utf8.hpp"

namespace korvane::wire {

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// fault added without its text. The return after it serves values outside the enumeration.
std::string_view to_string(VerifyFault fault) {
    switch (fault) {
        case VerifyFault::BufferTooShort: return "buffer is too short";
        case VerifyFault::BufferTooLarge: return "buffer exceeds the largest verifiable size";
        case VerifyFault::BufferMisaligned: return "buffer is not aligned for its format";
        case VerifyFault::RootOffsetInvalid: return "root offset points outside the buffer";
        case VerifyFault::TableOutOfBounds: return "table or its vtable lies outside the buffer or is misaligned";
        case VerifyFault::FieldOutOfBounds: return "field lies outside the buffer or is misaligned";
        case VerifyFault::OffsetOutOfBounds: return "offset points outside the buffer";
        case VerifyFault::VectorOutOfBounds: return "vector lies outside the buffer or is misaligned";
        case VerifyFault::StringOutOfBounds: return "string lies outside the buffer or is misaligned";
        case VerifyFault::StringNotTerminated: return "string lacks its zero terminator";
        case VerifyFault::InvalidUtf8: return "string is not valid UTF-8";
        case VerifyFault::MissingRequiredField: return "required field is missing";
        case VerifyFault::DepthLimitExceeded: return "table nesting exceeds the depth limit";
        case VerifyFault::TableLimitExceeded: return "table count exceeds the limit";
        case VerifyFault::ApparentSizeLimitExceeded: return "apparent size exceeds the limit";
        case VerifyFault::UnionTypeWithoutValue: return "union type is set but its value is absent";
        case VerifyFault::UnionValueWithoutType: return "union value is present but its type is absent";
        case VerifyFault::TrailingBytes: return "buffer has bytes past its last object";
    }
    return "unknown verification failure";
}

namespace {

// Enumerator spelling for diagnostic(), kept apart from the sentences of to_string. A new
// VerifyFault needs an entry in both switches, or it shows up here as "Unknown".
std::string_view fault_name(VerifyFault fault) {
    switch (fault) {
        case VerifyFault::BufferTooShort: return "BufferTooShort";
        case VerifyFault::BufferTooLarge: return "BufferTooLarge";
        case VerifyFault::BufferMisaligned: return "BufferMisaligned";
        case VerifyFault::RootOffsetInvalid: return "RootOffsetInvalid";
        case VerifyFault::TableOutOfBounds: return "TableOutOfBounds";
        case VerifyFault::FieldOutOfBounds: return "FieldOutOfBounds";
        case VerifyFault::OffsetOutOfBounds: return "OffsetOutOfBounds";
        case VerifyFault::VectorOutOfBounds: return "VectorOutOfBounds";
        case VerifyFault::StringOutOfBounds: return "StringOutOfBounds";
        case VerifyFault::StringNotTerminated: return "StringNotTerminated";
        case VerifyFault::InvalidUtf8: return "InvalidUtf8";
        case VerifyFault::MissingRequiredField: return "MissingRequiredField";
        case VerifyFault::DepthLimitExceeded: return "DepthLimitExceeded";
        case VerifyFault::TableLimitExceeded: return "TableLimitExceeded";
        case VerifyFault::ApparentSizeLimitExceeded: return "ApparentSizeLimitExceeded";
        case VerifyFault::UnionTypeWithoutValue: return "UnionTypeWithoutValue";
        case VerifyFault::UnionValueWithoutType: return "UnionValueWithoutType";
        case VerifyFault::TrailingBytes: return "TrailingBytes";
    }
    return "Unknown";
}

}  // namespace

// An empty trace leaves out the " at " too, so the text is then just the sentence of the fault.
std::string VerifyError::message() const {
    std::string text(to_string(fault));
    if (!trace.empty()) {
        text += " at ";
        text += trace;
    }
    return text;
}

std::string VerifyError::diagnostic() const {
    return platform::diag::Record(fault_name(fault)).field("trace", platform::diag::quoted(trace)).str();
}

// ---------------------------------------------------------------------------
// Field plans compiled from the binary schema.

namespace {

// Scalars and structs lie inline in their table or vector; the other kinds are reached through a
// 4-byte offset that has to be followed.
enum class Kind : std::uint8_t { Scalar, Struct, String, Table, Vector, Union };

// What the verifier needs to know of one field. `kind` decides which members carry meaning; the
// rest keep their defaults.
struct FieldPlan {
    std::string name;
    std::uint16_t id = 0;
    Kind kind = Kind::Scalar;
    bool required = false;
    std::uint32_t size = 0;   // inline size (scalars, structs)
    std::uint32_t align = 1;  // inline alignment (scalars, structs)
    // Table plans are referred to by index, not by pointer, because Plan::tables grows and may
    // reallocate while fields are still being compiled.
    int table = -1;           // Kind::Table: index of the table plan
    // Kind::Vector: element description.
    Kind element = Kind::Scalar;
    // For strings and tables this is 4, the width of the offset stored in the vector, not the size
    // of what it points to.
    std::uint32_t element_size = 0;
    std::uint32_t element_align = 1;
    int element_table = -1;
    // Kind::Union: id of the tag field and the table plan of each tag value.
    int union_tag_id = -1;
    struct UnionMember {
        std::int64_t tag;
        int table;
        std::string label;  // "ManagementPayload::ArtifactChunk", for traces
    };
    std::vector<UnionMember> union_tables;
};

// Slot order matters to the walk: the tag of a union has the slot before its value, so it is
// verified first.
struct TablePlan {
    std::string short_name;
    std::vector<FieldPlan> fields;  // in slot order
};

// Ends the process, so callers need no fallback value after it. The lengths are passed to fprintf
// because a string_view need not end in a zero.
[[noreturn]] void schema_fault(std::string_view what, std::string_view where) {
    (void)std::fprintf(stderr, "buffer verifier: unsupported schema (%.*s: %.*s)\n", static_cast<int>(what.size()),
                       what.data(), static_cast<int>(where.size()), where.data());
    std::abort();
}

}  // namespace

// The compiled schema. `schema` points into the bytes given to the constructor, and a -1 in
// table_of_object marks an object that has no plan yet.
struct BufferFormat::Plan {
    const reflection::Schema* schema = nullptr;
    std::vector<TablePlan> tables;
    std::vector<int> table_of_object;  // reflection object index -> table plan index
    int root = -1;
    std::size_t alignment = 1;

    // Returns the index of the object's table plan, compiling it on first use. The slot is filled
    // before the fields are planned, which is what ends the recursion for schemas that refer to
    // themselves: if Node has a field of type Node, the inner call finds the slot set and returns
    // its index at once.
    int table_for(int object_index) {
        // This reference stays valid through the recursion because the constructor sizes
        // table_of_object once, before the first call.
        auto& slot = table_of_object.at(static_cast<std::size_t>(object_index));
        if (slot >= 0) return slot;
        const auto* object = schema->objects()->Get(static_cast<flatbuffers::uoffset_t>(object_index));
        if (object->is_struct()) schema_fault("struct used as a table", object->name()->str());
        slot = static_cast<int>(tables.size());
        tables.emplace_back();
        // Held as a number, since a nested table_for may reallocate `tables` and invalidate a
        // reference to this plan.
        const int self = slot;
        std::string full = object->name()->str();
        // Traces use the last part of the name: "korvane.relay.schema.StreamBatch" becomes
        // "StreamBatch". A name without a dot is kept whole.
        auto dot = full.rfind('.');
        tables[self].short_name = dot == std::string::npos ? full : full.substr(dot + 1);

        // Collected in a local vector and moved in at the end, because plan_field can add to
        // `tables` in the meantime.
        std::vector<FieldPlan> fields;
        for (const auto* field : *object->fields()) {
            // A deprecated field gets no plan, so the walk does not look at what a buffer stores
            // in its slot.
            if (field->deprecated()) continue;
            fields.push_back(plan_field(*field, full));
        }
        // The order in the schema's field list is not relied on. union_field reads the tag byte
        // without a check of its own, which holds because sorting by id puts the tag's plan ahead
        // of its union's.
        std::sort(fields.begin(), fields.end(), [](const FieldPlan& a, const FieldPlan& b) { return a.id < b.id; });
        tables[self].fields = std::move(fields);
        return self;
    }

    // Keeps the running maximum: 4, then 8, then 2 leaves 8. Every inline size that is planned has
    // to pass through here, or alignment() would report too little.
    void note_alignment(std::size_t align) { alignment = std::max(alignment, align); }

    // The limit of 8 matches AlignedBytes, whose private copy is made of 64-bit words and promises
    // no more alignment than those have.
    const reflection::Object& struct_object(int index, std::string_view where) {
        const auto* object = schema->objects()->Get(static_cast<flatbuffers::uoffset_t>(index));
        if (!object->is_struct()) schema_fault("expected a struct", where);
        if (object->minalign() > 8) schema_fault("struct alignment above 8", where);
        return *object;
    }

    // Turns one reflected field into a plan. A table, or a union with table members, pulls in the
    // plans of those tables through table_for, so this call can add many plans before it returns.
    FieldPlan plan_field(const reflection::Field& field, const std::string& owner) {
        FieldPlan plan;
        plan.name = field.name()->str();
        plan.id = field.id();
        plan.required = field.required();
        const auto* type = field.type();
        const std::string where = owner + "." + plan.name;
        switch (type->base_type()) {
            case reflection::String: plan.kind = Kind::String; break;
            case reflection::Obj: {
                const auto* object = schema->objects()->Get(static_cast<flatbuffers::uoffset_t>(type->index()));
                if (object->is_struct()) {
                    const auto& s = struct_object(type->index(), where);
                    plan.kind = Kind::Struct;
                    plan.size = static_cast<std::uint32_t>(s.bytesize());
                    plan.align = static_cast<std::uint32_t>(s.minalign());
                    note_alignment(plan.align);
                } else {
                    plan.kind = Kind::Table;
                    plan.table = table_for(type->index());
                }
                break;
            }
            case reflection::Vector:
                plan.kind = Kind::Vector;
                plan_element(plan, *type, where);
                break;
            case reflection::Union: {
                plan.kind = Kind::Union;
                // FlatBuffers gives a union two neighbouring slots, the tag first: a union value
                // with id 5 has its tag at id 4. The tag is also a field of its own in the schema
                // and gets a scalar plan.
                plan.union_tag_id = static_cast<int>(plan.id) - 1;
                const auto* enumeration = schema->enums()->Get(static_cast<flatbuffers::uoffset_t>(type->index()));
                std::string union_name = enumeration->name()->str();
                // Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole name is
                // kept.
                union_name = union_name.substr(union_name.rfind('.') + 1);
                for (const auto* value : *enumeration->values()) {
                    // Value 0 is NONE, which has no table behind it. A stored tag of 0 therefore
                    // matches no member during the walk.
                    if (value->value() == 0) continue;
                    const auto* member = value->union_type();
                    // Strings and structs as union members are refused here, so the walk may treat
                    // each known member as a table.
                    if (member == nullptr || member->base_type() != reflection::Obj)
                        schema_fault("union member that is not a table", where);
                    plan.union_tables.push_back(
                        {value->value(), table_for(member->index()), union_name + "::" + value->name()->str()});
                }
                break;
            }
            case reflection::Array:
            case reflection::None:
            case reflection::MaxBaseType: schema_fault("unsupported field type", where);
            // Scalars end up here, a union's one-byte tag among them. Their alignment equals their
            // size, so a 64-bit number gets 8 for both.
            default: {
                plan.kind = Kind::Scalar;
                plan.size = static_cast<std::uint32_t>(flatbuffers::GetTypeSize(type->base_type()));
                plan.align = plan.size;
                note_alignment(plan.align);
                break;
            }
        }
        return plan;
    }

    // Fills in the element part of a vector's plan. Vectors of unions and vectors of vectors
    // abort, so the walk meets scalar, struct, string and table elements.
    void plan_element(FieldPlan& plan, const reflection::Type& type, const std::string& where) {
        switch (type.element()) {
            case reflection::String:
                plan.element = Kind::String;
                // The element is a 4-byte offset. Its alignment is not noted here since the
                // constructor raises the format to 4 in any case.
                plan.element_size = 4;
                plan.element_align = 4;
                break;
            case reflection::Obj: {
                const auto* object = schema->objects()->Get(static_cast<flatbuffers::uoffset_t>(type.index()));
                if (object->is_struct()) {
                    const auto& s = struct_object(type.index(), where);
                    plan.element = Kind::Struct;
                    plan.element_size = static_cast<std::uint32_t>(s.bytesize());
                    plan.element_align = static_cast<std::uint32_t>(s.minalign());
                    note_alignment(plan.element_align);
                } else {
                    plan.element = Kind::Table;
                    plan.element_size = 4;
                    plan.element_align = 4;
                    plan.element_table = table_for(type.index());
                }
                break;
            }
            case reflection::Union:
            case reflection::Vector:
            case reflection::Array:
            case reflection::None:
            case reflection::MaxBaseType: schema_fault("unsupported vector element type", where);
            default:
                plan.element = Kind::Scalar;
                plan.element_size = static_cast<std::uint32_t>(flatbuffers::GetTypeSize(type.element()));
                plan.element_align = plan.element_size;
                note_alignment(plan.element_align);
                break;
        }
    }
};

// Compiles the plan for the root and what it reaches; tables of the schema that the root does not
// lead to get none.
BufferFormat::BufferFormat(std::span<const std::uint8_t> binary_schema, std::string_view root_table)
    : plan_(std::make_unique<Plan>()) {
    // The schema is itself a FlatBuffer, so it is verified before any of its pointers are
    // followed.
    flatbuffers::Verifier schema_check(binary_schema.data(), binary_schema.size());
    if (!reflection::VerifySchemaBuffer(schema_check)) schema_fault("invalid binary schema", root_table);
    plan_->schema = reflection::GetSchema(binary_schema.data());
    // Has to come before table_for, which indexes this vector by object and takes -1 as "not
    // planned".
    plan_->table_of_object.assign(plan_->schema->objects()->size(), -1);
    int index = -1;
    for (flatbuffers::uoffset_t i = 0; i < plan_->schema->objects()->size(); ++i) {
        if (plan_->schema->objects()->Get(i)->name()->string_view() == root_table) index = static_cast<int>(i);
    }
    // The comparison is with the full name, so a root given without its namespace ends here when
    // the schema has one.
    if (index < 0) schema_fault("root table not found", root_table);
    plan_->root = plan_->table_for(index);
    // Offsets, vector lengths and vtable entries need 4 bytes at least.
    plan_->note_alignment(4);
}

// Defined here, where Plan is complete: the unique_ptr needs the whole type to delete it.
BufferFormat::~BufferFormat() = default;

std::size_t BufferFormat::alignment() const {
    return plan_->alignment;
}

// ---------------------------------------------------------------------------
// The walk.

namespace {

// One walk over one buffer. The counters, end_ and the path build up during run() and are not
// reset, so each buffer takes a new Walker. The bytes and the plan are borrowed and have to
// outlive it.
class Walker {
public:
    Walker(const BufferFormat::Plan& plan, std::span<const std::uint8_t> bytes, const VerifyLimits& limits)
        : plan_(plan),
          buf_(bytes.data()),
          size_(bytes.size()),
          limits_(limits),
          verifier_(bytes.data(), bytes.size(),
                    flatbuffers::Verifier::Options{
                        .max_depth = limits.max_depth,
                        .max_tables = limits.max_tables,
                        .check_alignment = true,
                        .check_nested_flatbuffers = false,
                    }) {}

    // Follows the root offset and verifies the table there, which takes in all the rest. The
    // root's path segment is not popped, so each trace starts with the root's name.
    std::expected<void, VerifyError> run() {
        const auto& root = plan_.tables[static_cast<std::size_t>(plan_.root)];
        path_.push_back({root.short_name, kField});
        // The runtime returns 0 for an offset it refuses, which cannot be mistaken for a good one
        // because a root at byte 0 would overlap its own offset.
        const auto offset = verifier_.VerifyOffset(0);
        if (offset == 0) return fail(VerifyFault::RootOffsetInvalid);
        if (!add_apparent(4)) return fail(VerifyFault::ApparentSizeLimitExceeded);
        if (auto ok = table(offset, root); !ok) return ok;
        // Can be judged only after the whole walk: until then end_ may still grow, and the objects
        // may lie in any order in the buffer.
        if (limits_.refuse_trailing_bytes && !only_padding_after(end_)) return fail(VerifyFault::TrailingBytes);
        return {};
    }

private:
    // A field name, a vector index (index >= 0) or a union member (kVariant).
    static constexpr std::int64_t kField = -1;
    // Both markers are negative so that they cannot collide with a vector index, which starts at
    // 0.
    static constexpr std::int64_t kVariant = -2;
    // The name is a view into the plan's strings, so pushing a segment copies no text.
    struct Segment {
        std::string_view name;
        std::int64_t index;
    };

    // The path to the field being verified, for the trace of a refusal. Kept
    // inline up to kInlineSegments segments (nesting depth 4 needs at most
    // 12), so that verifying a buffer of ordinary depth allocates nothing;
    // deeper paths spill to the heap.
    class Path {
    public:
        // The first 32 segments go inline and the 33rd becomes spill_[0]; operator[] undoes the
        // same split.
        void push_back(Segment segment) {
            if (size_ < inline_.size()) {
                inline_[size_] = segment;
            } else {
                spill_.push_back(segment);
            }
            ++size_;
        }
        // The size drops first, so the test looks at the position being removed. Going from 33 to
        // 32 pops spill_, going from 32 to 31 leaves it alone. The path must not be empty.
        void pop_back() {
            --size_;
            if (size_ >= inline_.size()) spill_.pop_back();
        }
        std::size_t size() const { return size_; }
        const Segment& operator[](std::size_t i) const {
            return i < inline_.size() ? inline_[i] : spill_[i - inline_.size()];
        }

    private:
        static constexpr std::size_t kInlineSegments = 32;
        std::array<Segment, kInlineSegments> inline_{};
        std::vector<Segment> spill_;
        std::size_t size_ = 0;
    };

    // Builds the trace from the path as it stands, so the error returns in the walk leave their
    // segments in place. Segments StreamBatch, messages, index 1 and payload give
    // "StreamBatch.messages[1].payload"; a union member adds its label in brackets after the
    // field.
    std::unexpected<VerifyError> fail(VerifyFault fault) const {
        std::string trace;
        for (std::size_t i = 0; i < path_.size(); ++i) {
            if (path_[i].index == kVariant) {
                trace += '(';
                trace += path_[i].name;
                trace += ')';
            } else if (path_[i].index == kField) {
                if (i > 0) trace += '.';
                trace += path_[i].name;
            } else {
                trace += '[';
                trace += std::to_string(path_[i].index);
                trace += ']';
            }
        }
        return std::unexpected(VerifyError{fault, std::move(trace)});
    }

    // Every object the walk reaches ends at or before end_.
    void reach(std::size_t end) { end_ = std::max(end_, end); }

    // What follows the last object is the builder's zero padding: fewer
    // bytes than the format's alignment, all zero.
    bool only_padding_after(std::size_t end) const {
        // With an alignment of 8, up to 7 zero bytes pass and 8 are refused. If a table states a
        // size that runs past the buffer, `end` exceeds size_, the unsigned difference wraps to a
        // huge number and the result is still false.
        if (size_ - end >= plan_.alignment) return false;
        return std::all_of(buf_ + end, buf_ + size_, [](std::uint8_t byte) { return byte == 0; });
    }

    // Counts an object each time it is reached, not once per place in the buffer. A vector with
    // 100 offsets to the same 1000-byte string adds 1005 bytes for each of them, so a small buffer
    // that unfolds into a large one runs into the limit.
    bool add_apparent(std::uint64_t bytes) {
        apparent_ += bytes;
        return apparent_ <= limits_.max_apparent_size;
    }

    // Checks no bounds: the caller must have had these bytes verified. memcpy avoids reading
    // through a pointer of another type, and EndianScalar turns the little-endian form into the
    // host's.
    template <class T>
    T read(std::size_t pos) const {
        T value;
        std::memcpy(&value, buf_ + pos, sizeof(T));
        return flatbuffers::EndianScalar(value);
    }

    // Position of the object an offset field at `pos` points to, or 0.
    std::size_t follow(std::size_t pos) const {
        // Offsets count from where they are stored, so the target is pos + o. Since o is not 0 on
        // success, neither is the sum, which leaves 0 free to mean failure.
        const auto o = verifier_.VerifyOffset(pos);
        return o == 0 ? 0 : pos + o;
    }

    // Verifies one table and, through its fields, all below it. The path segment naming the table
    // is pushed by the caller.
    std::expected<void, VerifyError> table(std::size_t pos, const TablePlan& plan) {
        // The runtime keeps the same limits inside VerifyTableStart, where passing them would look
        // like a table out of bounds. Testing first gives each limit its own fault. With max_depth
        // 1 the root passes and a table inside it is refused.
        if (depth_ + 1 > limits_.max_depth) return fail(VerifyFault::DepthLimitExceeded);
        if (tables_ + 1 > limits_.max_tables) return fail(VerifyFault::TableLimitExceeded);
        if (!verifier_.VerifyTableStart(buf_ + pos)) return fail(VerifyFault::TableOutOfBounds);
        ++depth_;
        ++tables_;
        // The table stores a signed distance back to its vtable. At position 20 a stored 8 gives
        // 12, and a stored -8 gives 28: the cast wraps, and the unsigned subtraction brings it
        // back.
        const std::size_t vtable = pos - static_cast<std::size_t>(read<std::int32_t>(pos));
        const std::uint16_t vsize = read<std::uint16_t>(vtable);
        // The table's size is the second 16-bit entry, so a vtable shorter than 4 bytes has none
        // to read. VerifyTableStart has already checked that vsize bytes lie in the buffer.
        const std::uint16_t tsize = vsize >= 4 ? read<std::uint16_t>(vtable + 2) : 0;
        reach(vtable + vsize);
        // A table takes at least the 4 bytes of its vtable distance, whatever size it states.
        reach(pos + std::max<std::size_t>(tsize, 4));
        if (!add_apparent(std::uint64_t{vsize} + tsize)) return fail(VerifyFault::ApparentSizeLimitExceeded);

        // Place of a field within the table, 0 when absent. Field 3 has its entry at 4 + 2 * 3 =
        // 10 and needs a vtable of at least 12 bytes; a shorter one, as written with an older
        // schema that lacked the field, makes it absent.
        auto slot = [&](int id) -> std::uint16_t {
            const std::size_t entry = 4 + 2 * static_cast<std::size_t>(id);
            return entry + 2 <= vsize ? read<std::uint16_t>(vtable + entry) : 0;
        };

        for (const auto& field : plan.fields) {
            // Pushed before any check on the field, so that even a missing required field is named
            // in the trace.
            path_.push_back({field.name, kField});
            const std::uint16_t at = slot(field.id);
            if (field.kind == Kind::Union) {
                if (auto ok = union_field(pos, field, at, slot(field.union_tag_id)); !ok) return ok;
            } else if (at == 0) {
                if (field.required) return fail(VerifyFault::MissingRequiredField);
            } else if (auto ok = present_field(pos, field, at); !ok) {
                return ok;
            }
            path_.pop_back();
        }
        // Takes the runtime's depth count down together with depth_; without it, sibling tables
        // would add up as if nested. tables_ keeps its value because it counts the whole buffer.
        verifier_.EndTable();
        --depth_;
        return {};
    }

    // Verifies a field that has a non-zero place in its table. Inline fields are checked on the
    // spot, the others at the end of their offset.
    std::expected<void, VerifyError> present_field(std::size_t pos, const FieldPlan& field, std::uint16_t at) {
        switch (field.kind) {
            case Kind::Scalar:
            case Kind::Struct:
                // A struct is checked as one block: its size and alignment cover its members,
                // which hold no offsets.
                if (!verifier_.VerifyFieldStruct(buf_ + pos, at, field.size, field.align))
                    return fail(VerifyFault::FieldOutOfBounds);
                return {};
            case Kind::String:
            case Kind::Table:
            case Kind::Vector: {
                const std::size_t target = follow(pos + at);
                if (target == 0) return fail(VerifyFault::OffsetOutOfBounds);
                if (field.kind == Kind::String) return string(target);
                if (field.kind == Kind::Table)
                    return table(target, plan_.tables[static_cast<std::size_t>(field.table)]);
                return vector(target, field);
            }
            // table() sends unions to union_field, so this case just completes the switch.
            case Kind::Union: break;
        }
        return {};
    }

    // Takes the places of value and tag together, because each decides whether the other is
    // allowed to be absent.
    std::expected<void, VerifyError> union_field(std::size_t pos, const FieldPlan& field, std::uint16_t value_at,
                                                 std::uint16_t tag_at) {
        // Consistency is a matter of presence: a tag stored as 0 (NONE) is still
        // a stored tag, so with a value it passes here and is left to the reader
        // (which refuses tags it does not know), and without one it is half a
        // union.
        if (value_at == 0) {
            if (tag_at != 0) return fail(VerifyFault::UnionTypeWithoutValue);
            if (field.required) return fail(VerifyFault::MissingRequiredField);
            return {};
        }
        if (tag_at == 0) return fail(VerifyFault::UnionValueWithoutType);
        // The tag field itself was verified just before (it has the lower slot).
        const std::uint8_t tag = buf_[pos + tag_at];
        const std::size_t target = follow(pos + value_at);
        if (target == 0) return fail(VerifyFault::OffsetOutOfBounds);
        // The target has been bounds-checked at this point; the tag alone tells which table plan
        // applies to it.
        for (const auto& member : field.union_tables) {
            if (member.tag != tag) continue;
            path_.push_back({member.label, kVariant});
            if (auto ok = table(target, plan_.tables[static_cast<std::size_t>(member.table)]); !ok) return ok;
            path_.pop_back();
            return {};
        }
        // A tag this schema does not know: its value cannot be checked further;
        // readers refuse unknown tags.
        return {};
    }

    // Checks the length, the terminator and then the text, in that order, since each step reads
    // bytes that the one before has shown to be there.
    std::expected<void, VerifyError> string(std::size_t pos) {
        std::size_t end = 0;
        if (!verifier_.VerifyVectorOrString(buf_ + pos, 1, &end)) return fail(VerifyFault::StringOutOfBounds);
        // The stored length leaves out the terminator, so `end` is one byte past what was checked
        // and could be the end of the buffer. Verify has to run before buf_[end] is read.
        if (!verifier_.Verify(end, 1) || buf_[end] != 0) return fail(VerifyFault::StringNotTerminated);
        const std::size_t length = read<std::uint32_t>(pos);
        if (!platform::text::is_valid_utf8({buf_ + pos + 4, length})) return fail(VerifyFault::InvalidUtf8);
        reach(end + 1);
        // The 5 extra bytes are the 4-byte length and the terminator, so "abc" counts 8.
        if (!add_apparent(std::uint64_t{length} + 5)) return fail(VerifyFault::ApparentSizeLimitExceeded);
        return {};
    }

    // Verifies the vector's own bytes first, then follows its offsets if it holds strings or
    // tables. An empty vector passes through the same bounds and alignment checks and skips the
    // loop.
    std::expected<void, VerifyError> vector(std::size_t pos, const FieldPlan& field) {
        if (!verifier_.VerifyVectorOrString(buf_ + pos, field.element_size))
            return fail(VerifyFault::VectorOutOfBounds);
        // The call above aligns the length, not the elements, which start 4 bytes later. Elements
        // of 8 bytes fit a vector at position 12, as they start at 16, but not one at 8.
        if (!verifier_.VerifyAlignment(pos + 4, field.element_align)) return fail(VerifyFault::VectorOutOfBounds);
        const std::uint32_t count = read<std::uint32_t>(pos);
        reach(pos + 4 + std::size_t{count} * field.element_size);
        // For strings and tables this counts the offsets alone; what they point to is added when
        // it is reached.
        if (!add_apparent(4 + std::uint64_t{count} * field.element_size))
            return fail(VerifyFault::ApparentSizeLimitExceeded);
        // Scalars and structs lie within the bytes just checked and lead nowhere else.
        if (field.element != Kind::String && field.element != Kind::Table) return {};
        for (std::uint32_t i = 0; i < count; ++i) {
            path_.push_back({{}, i});
            // Each offset is relative to its own entry, so entry 2 is followed from pos + 12, not
            // from the start of the vector.
            const std::size_t target = follow(pos + 4 + 4 * std::size_t{i});
            if (target == 0) return fail(VerifyFault::OffsetOutOfBounds);
            auto ok = field.element == Kind::String
                          ? string(target)
                          : table(target, plan_.tables[static_cast<std::size_t>(field.element_table)]);
            if (!ok) return ok;
            path_.pop_back();
        }
        return {};
    }

    const BufferFormat::Plan& plan_;
    const std::uint8_t* buf_;
    std::size_t size_;
    VerifyLimits limits_;
    flatbuffers::Verifier verifier_;
    Path path_;
    // Tables open at the moment, falling as each one ends, while tables_ only rises.
    std::uint32_t depth_ = 0;
    std::uint32_t tables_ = 0;
    std::uint64_t apparent_ = 0;
    // The root offset takes the first 4 bytes, so no end can lie before that.
    std::size_t end_ = 4;
};

}  // namespace

// Makes the checks that need no walk, from size to base alignment, and names the root table alone
// in their trace because no field has been reached.
std::expected<void, VerifyError> verify_buffer(const BufferFormat& format, std::span<const std::uint8_t> bytes,
                                               const VerifyLimits& limits) {
    const auto& root = format.plan().tables[static_cast<std::size_t>(format.plan().root)];
    auto refuse = [&](VerifyFault fault) { return std::unexpected(VerifyError{fault, root.short_name}); };
    // Root offset, vtable offset and the smallest vtable.
    constexpr std::size_t kMinBufferSize = 4 + 4 + 2 + 2;
    // The sum is 12, so 11 bytes are refused. An empty span stops here too, before its pointer is
    // looked at.
    if (bytes.size() < kMinBufferSize) return refuse(VerifyFault::BufferTooShort);
    if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return refuse(VerifyFault::BufferTooLarge);
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % kVerifyBaseAlignment != 0)
        return refuse(VerifyFault::BufferMisaligned);
    return Walker(format.plan(), bytes, limits).run();
}

// Borrowed bytes stay the caller's and have to outlive the result; a copy is owned by it.
// `alignment` must not be 0, and a copy guarantees no more than the alignment of a 64-bit word.
AlignedBytes AlignedBytes::borrow_or_copy(std::span<const std::uint8_t> bytes, std::size_t alignment) {
    AlignedBytes out;
    if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignment == 0) {
        out.bytes_ = bytes;
        return out;
    }
    // Rounds up to whole words: 13 bytes take 2. Zero bytes still get one word, so the copy has
    // real storage and is_copy() holds.
    const std::size_t words = (bytes.size() + 7) / 8;
    std::shared_ptr<std::uint64_t[]> copy = std::make_shared_for_overwrite<std::uint64_t[]>(words == 0 ? 1 : words);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    // The span has the original length, so the uninitialised rest of the last word stays out of
    // view. Moving the pointer into owned_ afterwards does not move the array, and the span
    // remains valid.
    out.bytes_ = {reinterpret_cast<const std::uint8_t*>(copy.get()), bytes.size()};
    out.owned_ = std::move(copy);
    return out;
}

}  // namespace korvane::wire
