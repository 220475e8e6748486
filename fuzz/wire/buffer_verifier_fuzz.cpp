// The shared FlatBuffers buffer verifier over every root table of the relay
// and VPN formats (the first byte picks the table and a depth limit). A
// buffer it accepts must also pass the FlatBuffers runtime's own verifier
// for that table, whose checks ours extends.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "relay/api/bandwidth_assignment.hpp"
#include "relay/api/chat_message.hpp"
#include "relay/schema/generated/bandwidth_assignment_bfbs_generated.h"
#include "relay/schema/generated/bandwidth_assignment_generated.h"
#include "relay/schema/generated/channel_handshake_bfbs_generated.h"
#include "relay/schema/generated/channel_handshake_generated.h"
#include "relay/schema/generated/chat_message_bfbs_generated.h"
#include "relay/schema/generated/chat_message_generated.h"
#include "relay/schema/generated/data_packet_bfbs_generated.h"
#include "relay/schema/generated/data_packet_generated.h"
#include "relay/schema/generated/file_transfer_bfbs_generated.h"
#include "relay/schema/generated/file_transfer_generated.h"
#include "relay/schema/generated/host_pairing_bfbs_generated.h"
#include "relay/schema/generated/host_pairing_generated.h"
#include "relay/schema/generated/peer_session_control_bfbs_generated.h"
#include "relay/schema/generated/peer_session_control_generated.h"
#include "relay/schema/generated/routed_block_bfbs_generated.h"
#include "relay/schema/generated/routed_block_generated.h"
#include "relay/schema/generated/session_authentication_bfbs_generated.h"
#include "relay/schema/generated/session_authentication_generated.h"
#include "relay/schema/generated/stream_batch_bfbs_generated.h"
#include "relay/schema/generated/stream_batch_generated.h"
#include "relay/schema/generated/vpn_management_bfbs_generated.h"
#include "relay/schema/generated/vpn_management_generated.h"
#include "relay/schema/generated/vpn_update_state_bfbs_generated.h"
#include "relay/schema/generated/vpn_update_state_generated.h"
#include "relay/schema/generated/wire_envelope_bfbs_generated.h"
#include "relay/schema/generated/wire_envelope_generated.h"
#include "relay/session/session_peer_control.hpp"
#include "relay/wire/routed_block.hpp"
#include "relay/wire/stream_batch.hpp"
#include "relay/wire/wire_envelope.hpp"
#include "wire/buffer_verifier.hpp"

namespace {

namespace schema = korvane::relay::schema;
using korvane::wire::BufferFormat;

// The reference is to a static made by the matching instantiation of root(), so it stays valid for
// the whole run. The function pointer hides the table type, which lets tables of unrelated types
// share one vector.
struct Root {
    const BufferFormat& format;
    bool (*runtime_accepts)(std::span<const std::uint8_t> bytes, const korvane::wire::VerifyLimits& limits);
};

// Runs the FlatBuffers runtime verifier for one table type. It takes the same depth and table
// limits as the project's verifier, because with different limits the two could disagree on a
// buffer for that reason alone.
template <class Table>
bool runtime_accepts(std::span<const std::uint8_t> bytes, const korvane::wire::VerifyLimits& limits) {
    flatbuffers::Verifier verifier(bytes.data(), bytes.size(), limits.max_depth, limits.max_tables);
    // A null identifier turns off the file identifier check, so the verdict rests on the structure
    // of the buffer.
    return verifier.VerifyBuffer<Table>(nullptr);
}

// The static belongs to the pair of Schema and Table, not to Schema alone. MessagePayload and
// ChatMessage share a binary schema and still get a format each. The name counts on the first call
// of an instantiation only, so one pair must not be used with two names.
template <class Schema, class Table>
Root root(std::string_view name) {
    static const auto format = BufferFormat::embedded<Schema>(name);
    return Root{format, &runtime_accepts<Table>};
}

// The order is part of the input format: the first input byte picks a position here, and seeds()
// writes these positions as plain numbers. With 16 entries, 0 is BandwidthAssignment, 3 is
// ChatMessage and 15 is WireEnvelope. Inserting or moving an entry means renumbering the seeds,
// and it also changes what stored inputs stand for.
const std::vector<Root>& roots() {
    static const std::vector<Root> all = {
        root<schema::BandwidthAssignmentBinarySchema, schema::BandwidthAssignment>(
            "korvane.relay.schema.BandwidthAssignment"),
        root<schema::ChannelHandshakeBinarySchema, schema::ChannelHandshake>("korvane.relay.schema.ChannelHandshake"),
        root<schema::MessagePayloadBinarySchema, schema::MessagePayload>("korvane.relay.schema.MessagePayload"),
        root<schema::MessagePayloadBinarySchema, schema::ChatMessage>("korvane.relay.schema.ChatMessage"),
        root<schema::DataPacketBinarySchema, schema::DataPacket>("korvane.relay.schema.DataPacket"),
        root<schema::file_transfer::FileTransferFrameBinarySchema, schema::file_transfer::FileTransferFrame>(
            "korvane.relay.schema.file_transfer.FileTransferFrame"),
        root<schema::host_pairing::DeviceSetFileBinarySchema, schema::host_pairing::DeviceSetFile>(
            "korvane.relay.schema.host_pairing.DeviceSetFile"),
        root<schema::PeerSessionControlBinarySchema, schema::PeerSessionControl>(
            "korvane.relay.schema.PeerSessionControl"),
        root<schema::BlockBinarySchema, schema::Block>("korvane.relay.schema.Block"),
        root<schema::SessionCertificateBinarySchema, schema::SessionCertificate>(
            "korvane.relay.schema.SessionCertificate"),
        root<schema::SessionCertificateBinarySchema, schema::SessionEstablishment>(
            "korvane.relay.schema.SessionEstablishment"),
        root<schema::StreamBatchBinarySchema, schema::StreamBatch>("korvane.relay.schema.StreamBatch"),
        root<schema::management::SignedManagementRecordBinarySchema, schema::management::SignedManagementRecord>(
            "korvane.relay.schema.management.SignedManagementRecord"),
        root<schema::management::SignedManagementRecordBinarySchema, schema::management::ManagementRequest>(
            "korvane.relay.schema.management.ManagementRequest"),
        root<schema::update_state::UpdateHandoffBinarySchema, schema::update_state::UpdateHandoff>(
            "korvane.relay.schema.update_state.UpdateHandoff"),
        root<schema::WireEnvelopeBinarySchema, schema::WireEnvelope>("korvane.relay.schema.WireEnvelope"),
    };
    return all;
}

}  // namespace

namespace korvane::fuzz {

// Builds well-formed starting inputs with the project's own encoders, for seven of the table
// positions. The numbers passed to `with` must match the order in roots(), or a seed is checked
// against another table's schema.
std::vector<Input> seeds() {
    using namespace korvane::relay;
    // Puts the table position in front of the encoded bytes, the layout the fuzz entry point takes
    // apart. Positions below 128 leave the top bit clear, so the seeds run under the default depth
    // limit.
    const auto with = [](std::size_t root, std::span<const std::uint8_t> bytes) {
        Input out{static_cast<std::uint8_t>(root)};
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    };
    const std::vector<std::uint8_t> a(10, 0x61), b(3, 0x62);
    // The spans borrow from the two vectors above, which therefore have to live until the batch is
    // encoded. The items differ in length, 10 and 3 bytes.
    const std::vector<std::span<const std::uint8_t>> batch{a, b};
    auto block = korvane::relay::wire::Block::create(9, {1, 2}, {.express = true, .n_bits = 4, .hash_len_chars = 32},
                                                     {{1}, {2, 3}}, {4, 5, 6}, "author",
                                                     std::chrono::system_clock::time_point{});
    const std::vector<std::uint8_t> sig(64, 1);
    const auto chat = api::encode_chat_message({.id = "id", .sender = "s", .body = std::string("hello")});
    session::Bytes32 id{};
    return {
        with(0, api::encode_bandwidth_assignment({.difficulty = {}, .total_bytes_per_second = 10, .generation = 1})),
        with(2, api::encode_message_payload(chat, true, std::nullopt)),
        with(3, chat),
        with(7, session::encode_peer_session_control(id, session::PeerSessionRequest{})),
        with(8, korvane::relay::wire::encode_block(block)->bytes()),
        with(11, korvane::relay::wire::encode_stream_batch(batch)->bytes()),
        with(15, korvane::relay::wire::build_wire_envelope({.pub_key = "signer", .sig = sig, .data = a, .target = "t"})
                     .bytes()),
    };
}

}  // namespace korvane::fuzz

// The first byte is control data and the rest is the buffer. For 0x83, 131 % 16 = 3 picks
// ChatMessage, and the set top bit lowers the depth limit to 4. As 16 divides 128, the top bit has
// no influence on the table picked; with a table count that does not divide 128, it would have.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no table to pick, and size - 1 below would wrap around.
    if (size == 0) return 0;
    const Root& root = roots()[data[0] % roots().size()];
    korvane::wire::VerifyLimits limits;
    if ((data[0] & 0x80) != 0) limits.max_depth = 4;
    // The buffer starts one byte into the input, so its address need not meet the alignment the
    // format asks for. Both verifiers read these same placed bytes, and `placed` has to outlive
    // both calls.
    const auto placed =
        korvane::wire::AlignedBytes::borrow_or_copy(std::span(data + 1, size - 1), root.format.alignment());
    auto verified = korvane::wire::verify_buffer(root.format, placed.bytes(), limits);
    // Rejection is a normal outcome. Both error texts are still built, so that the formatting code
    // runs on odd input too.
    if (!verified) {
        (void)verified.error().message();
        (void)verified.error().diagnostic();
        return 0;
    }
    // The comparison goes one way: a buffer accepted above but refused by the runtime aborts,
    // which the fuzzer records as a crash. The opposite case returned earlier, since the project's
    // verifier may be the stricter one.
    if (!root.runtime_accepts(placed.bytes(), limits)) std::abort();
    return 0;
}
