/*
 * Tests the file transfer frame reader and encoder with flatc as an outside judge, together with
 * the chunk arithmetic, name rules and error texts they rest on. frame() turns JSON into bytes
 * through flatc, so the reader can be fed frames that the encoder refuses to write, and
 * raw_frame() assembles by hand the half unions. The round trip runs the other way: it encodes a
 * message, reads it back and compares flatc's JSON of the same bytes. Some inputs carry two faults
 * at once, which pins the order in which the rules are applied.
 */
#include "relay/api/file_transfer_frame.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "relay/schema/generated/file_transfer_generated.h"
#include "support/flatc_tool.hpp"

namespace korvane::relay::api {
namespace {

using Error = FileTransferFrameError;
using test::flatc_decode;
using test::flatc_encode;
using test::schema_file;

// The JSON spelling of kTransfer. The two must change together, because frames are built from this
// text and the decoded id is compared with the array.
const std::string kId = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";
const TransferId kTransfer{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Passing another head replaces both the version and the transfer id, which is how tests drop the
// version or shorten the id. An empty payload_type leaves the union out of the JSON.
std::vector<std::uint8_t> frame(const std::string& payload_type, const std::string& payload,
                                const std::string& head = R"("version":1,"transfer_id":)" + kId) {
    std::string json = "{" + head;
    if (!payload_type.empty()) json += R"(,"payload_type":")" + payload_type + R"(","payload":)" + payload;
    json += "}";
    auto bytes = flatc_encode(schema_file("file_transfer"), json);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void. A failed flatc run
    // is reported with its JSON, and the empty vector still goes on to the caller.
    EXPECT_FALSE(bytes.empty()) << json;
    return bytes;
}

// The name and extra are pasted in unescaped, so they must already be valid JSON text: "a\\tb"
// reaches flatc as the escape \t and becomes a tab. A non-empty extra has to start with its own
// comma.
std::string offer_json(std::uint64_t size, std::uint64_t count, const std::string& name = "a.txt",
                       std::uint32_t chunk = kFileChunkBytes, const std::string& extra = "") {
    return R"({"name":")" + name + R"(","size":)" + std::to_string(size) + R"(,"chunk_bytes":)" +
           std::to_string(chunk) + R"(,"chunk_count":)" + std::to_string(count) + extra + "}";
}

std::expected<FileTransferMessage, Error> read(const std::vector<std::uint8_t>& bytes) {
    return read_file_transfer_frame(bytes);
}

TEST(FileTransferFrame, EveryStepRoundTripsAndFlatcAgrees) {
    const std::vector<std::uint8_t> chunk(1000, 0x42);
    std::array<std::uint8_t, 32> digest{};
    digest.fill(9);
    // Each payload stands beside the JSON flatc must print for it. Fields holding their default
    // are left out, so the empty offer shows neither size nor chunk_count. Reasons are zero-based
    // in the API and one higher on the wire: Refuse{0} prints 1, Stop{4} prints 5 and Verdict{8}
    // prints 9. The first offer needs three chunks because 100000 bytes are two chunks of 49152
    // and a rest.
    const std::vector<std::pair<TransferPayload, nlohmann::json>> rows = {
        {transfer::Offer{"report.pdf", "application/pdf", 100'000, 3},
         {{"name", "report.pdf"},
          {"media_type", "application/pdf"},
          {"size", 100000},
          {"chunk_bytes", 49152},
          {"chunk_count", 3}}},
        {transfer::Offer{"empty", std::nullopt, 0, 0}, {{"name", "empty"}, {"chunk_bytes", 49152}}},
        {transfer::OfferReceived{}, nlohmann::json::object()},
        {transfer::Accept{64}, {{"window_chunks", 64}}},
        {transfer::Refuse{0}, {{"reason", 1}}},
        {transfer::Chunk{7, chunk}, {{"index", 7}, {"data", test::json_bytes(chunk)}}},
        {transfer::Ack{3, {1, 2}, 8}, {{"next_index", 3}, {"received_after", {1, 2}}, {"window_chunks", 8}}},
        {transfer::Ack{0, {}, 1}, {{"window_chunks", 1}}},
        {transfer::Finish{digest}, {{"content_blake3", test::json_bytes(digest)}}},
        {transfer::Verdict{std::nullopt}, {{"committed", true}}},
        {transfer::Verdict{8}, {{"stop", 9}}},
        {transfer::Stop{4}, {{"reason", 5}}},
    };
    // Indexed by payload.index(), so the names must keep the order of the alternatives in
    // TransferPayload.
    const char* tags[] = {"Offer", "OfferReceived", "Accept", "Refuse", "Chunk", "Ack", "Finish", "Verdict", "Stop"};
    flatbuffers::FlatBufferBuilder builder;  // reused, as the engine does
    // With one builder for all rows, anything left from the previous frame would show up as a
    // mismatch in the next.
    for (const auto& [payload, json] : rows) {
        FileTransferMessage message{.transfer_id = kTransfer, .payload = payload};
        auto bytes = encode_file_transfer_frame(builder, message);
        ASSERT_TRUE(bytes) << debug_name(bytes.error());
        EXPECT_TRUE(has_rlft_identifier(*bytes));
        auto back = read(*bytes);
        ASSERT_TRUE(back) << debug_name(back.error());
        EXPECT_EQ(back->transfer_id, kTransfer);
        EXPECT_EQ(back->payload, payload);
        const nlohmann::json want = {{"version", 1},
                                     {"transfer_id", test::json_bytes(kTransfer)},
                                     {"payload_type", tags[payload.index()]},
                                     {"payload", json}};
        // Whole documents are compared, so a missing or additional field fails too. This also
        // catches a mistake that the encoder and the reader make alike, which the round trip alone
        // would let through.
        EXPECT_EQ(flatc_decode(schema_file("file_transfer"), *bytes), want);
    }
}

TEST(FileTransferFrame, DecoderRulesInOrder) {
    // A row without an error is a frame the reader must accept.
    struct Row {
        std::vector<std::uint8_t> bytes;
        std::optional<Error> error;
        const char* what;
    };
    // Sizes sit on both sides of each limit. 49153 bytes spill one byte into a second chunk, so a
    // count of 1 is inconsistent; 4294967296 / 49152 is 87381.33, hence 87382 chunks for 4 GiB.
    // The offer of 4294967297 bytes with count 0 breaks two rules and must report the size. Media
    // types stop at 127 bytes, which "a/" plus 125 letters reaches exactly.
    const std::vector<Row> rows = {
        {frame("Offer", offer_json(0, 0)), std::nullopt, "empty file"},
        {frame("Offer", offer_json(1, 1)), std::nullopt, "one byte"},
        {frame("Offer", offer_json(49152, 1)), std::nullopt, "one full chunk"},
        {frame("Offer", offer_json(49153, 2)), std::nullopt, "spills into a second chunk"},
        {frame("Offer", offer_json(49153, 1)), Error::InconsistentOffer, "chunk count"},
        {frame("Offer", offer_json(4294967297ULL, 0)), Error::OfferedFileTooLarge, "size first"},
        {frame("Offer", offer_json(4294967296ULL, 87382)), std::nullopt, "4 GiB"},
        {frame("Offer", offer_json(10, 1, "a", 65536)), Error::InconsistentOffer, "chunk size"},
        {frame("Offer", offer_json(10, 1, std::string(256, 'n'))), std::nullopt, "256-byte name"},
        {frame("Offer", offer_json(10, 1, std::string(257, 'n'))), Error::InvalidOfferName, "257"},
        {frame("Offer", offer_json(10, 1, "a\u200Eb")), Error::InvalidOfferName, "LRM"},
        {frame("Offer", offer_json(10, 1, "a\\tb")), Error::InvalidOfferName, "tab"},
        {frame("Offer", offer_json(10, 1, "a\u200Db")), std::nullopt, "ZWJ"},
        {frame("Offer", offer_json(10, 1, "a\u0085b")), Error::InvalidOfferName, "C1 control"},
        {frame("Offer", offer_json(10, 1, "a", kFileChunkBytes, R"(,"media_type":"text/plain")")), std::nullopt,
         "media type"},
        {frame("Offer", offer_json(10, 1, "a", kFileChunkBytes, R"(,"media_type":"textplain")")), Error::MalformedFrame,
         "no slash"},
        {frame("Offer", offer_json(10, 1, "a", kFileChunkBytes, R"(,"media_type":"/plain")")), Error::MalformedFrame,
         "empty type"},
        {frame("Offer", offer_json(10, 1, "a", kFileChunkBytes, R"(,"media_type":"text/")")), Error::MalformedFrame,
         "empty subtype"},
        {frame("Offer", offer_json(10, 1, "a", kFileChunkBytes, R"(,"media_type":"text/plain/x")")),
         Error::MalformedFrame, "second slash"},
        {frame("Offer", offer_json(10, 1, "a", kFileChunkBytes, R"(,"media_type":"t\u00e9xt/plain")")),
         Error::MalformedFrame, "non-ASCII"},
        {frame("Offer", offer_json(10, 1, "a", kFileChunkBytes, R"(,"media_type":"a/)" + std::string(125, 'b') + "\"")),
         std::nullopt, "127-byte media type"},
        {frame("Offer", offer_json(10, 1, "a", kFileChunkBytes, R"(,"media_type":"a/)" + std::string(126, 'b') + "\"")),
         Error::MalformedFrame, "128-byte media type"},
        {frame("Offer", offer_json(10, 1), R"("version":2,"transfer_id":)" + kId), Error::UnsupportedVersion,
         "version 2"},
        {frame("Offer", offer_json(10, 1), R"("transfer_id":)" + kId), Error::UnsupportedVersion, "no version"},
        {frame("OfferReceived", "{}", R"("version":1,"transfer_id":[1,2,3])"), Error::MalformedFrame,
         "short transfer id"},
        {frame("Accept", "{}"), Error::MalformedFrame, "window absent"},
        {frame("Accept", R"({"window_chunks":65})"), Error::MalformedFrame, "window 65"},
        {frame("Refuse", R"({"reason":10})"), Error::MalformedFrame, "reason 10"},
        {frame("Stop", "{}"), Error::MalformedFrame, "reason absent"},
        {frame("Chunk", R"({"data":[]})"), Error::MalformedFrame, "empty chunk"},
        {frame("Ack", R"({"window_chunks":2,"received_after":[1,2,3,4,5,6,7,8,9]})"), Error::MalformedFrame,
         "9-byte received_after"},
        {frame("Finish", R"({"content_blake3":[1]})"), Error::MalformedFrame, "short digest"},
        {frame("Verdict", R"({"committed":true,"stop":3})"), Error::MalformedFrame, "committed + stop"},
        {frame("Verdict", R"({"committed":false})"), Error::MalformedFrame, "neither"},
    };
    for (const auto& row : rows) {
        auto result = read(row.bytes);
        if (row.error) {
            // ASSERT, because error() may not be called on a result that holds a value.
            ASSERT_FALSE(result) << row.what;
            EXPECT_EQ(result.error(), *row.error) << row.what << ": " << debug_name(result.error());
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is read
            // only if there is one.
            EXPECT_TRUE(result) << row.what << ": " << debug_name(result.error());
        }
    }
    // A verdict carries either committed or a stop reason. Wire value 3 comes back as index 2, the
    // reverse of the shift in the round trip table.
    auto uncommitted = read(frame("Verdict", R"({"stop":3})"));
    ASSERT_TRUE(uncommitted);
    EXPECT_EQ(std::get<transfer::Verdict>(uncommitted->payload).stop_reason, 2);
}

// Unions below flatc: half a union and an unknown tag.
std::vector<std::uint8_t> raw_frame(std::uint8_t tag, bool with_value) {
    // The vector and the value table have to be finished before StartTable, since FlatBuffers does
    // not allow building one object inside another. The value is created even when with_value is
    // false; it then lies in the buffer with nothing pointing to it.
    flatbuffers::FlatBufferBuilder b;
    const auto id = b.CreateVector(kTransfer.data(), kTransfer.size());
    const auto value = schema::file_transfer::CreateOfferReceived(b);
    const auto start = b.StartTable();
    b.AddElement<std::uint16_t>(schema::file_transfer::FileTransferFrame::VT_VERSION, 1, 0);
    b.AddOffset(schema::file_transfer::FileTransferFrame::VT_TRANSFER_ID, id);
    // AddElement skips a field equal to its default, so tag 0 leaves the type field out
    // altogether.
    b.AddElement<std::uint8_t>(schema::file_transfer::FileTransferFrame::VT_PAYLOAD_TYPE, tag, 0);
    if (with_value) b.AddOffset(schema::file_transfer::FileTransferFrame::VT_PAYLOAD, value);
    // The table was assembled field by field and has no typed offset, hence Offset<void>. Finish
    // also writes the identifier that the reader looks for.
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)), "RLFT");
    // Copied out, because the builder frees its buffer on return.
    return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

TEST(FileTransferFrame, SizeIdentifierAndUnionShapes) {
    auto good = frame("Stop", R"({"reason":1})");
    auto padded = good;
    // Zero bytes after the FlatBuffer are tolerated up to and including the limit.
    padded.resize(kFileTransferFrameLimit, 0);
    EXPECT_TRUE(read(padded));
    padded.push_back(0);
    // The identifier occupies bytes 4 to 7, after the root offset. The frame is now both one byte
    // too long and wrongly labelled, and the size must be reported first.
    std::memcpy(padded.data() + 4, "XXXX", 4);
    EXPECT_EQ(read(padded).error(), Error::FrameTooLarge);

    // Seven bytes cannot hold the four-byte root offset and the four-byte identifier.
    EXPECT_EQ(read(std::vector<std::uint8_t>(good.begin(), good.begin() + 7)).error(), Error::NotFileTransferFrame);
    // The identifier is right, but the root offset of 255 points far beyond the eight bytes, so
    // this fails as malformed and not as a foreign frame.
    std::vector<std::uint8_t> eight{0xFF, 0, 0, 0, 'R', 'L', 'F', 'T'};
    EXPECT_EQ(read(eight).error(), Error::MalformedFrame);

    // Tag 2 is OfferReceived, the kind of value raw_frame stores; Offer is 1 and 0 means no
    // payload.
    EXPECT_TRUE(read(raw_frame(2, true)));
    EXPECT_EQ(read(raw_frame(0, false)).error(), Error::MalformedFrame);  // required union absent
    EXPECT_EQ(read(raw_frame(2, false)).error(), Error::MalformedFrame);  // tag without value
    EXPECT_EQ(read(raw_frame(0, true)).error(), Error::MalformedFrame);   // value without tag
    EXPECT_EQ(read(raw_frame(10, true)).error(), Error::MalformedFrame);  // unknown tag
}

TEST(FileTransferFrame, OfferTransferIdIgnoresVersionAndOfferContents) {
    // The id is still found in offers that read() refuses: here the version is absent, and in the
    // next case 10 bytes claim 5 chunks.
    EXPECT_EQ(offer_transfer_id(frame("Offer", offer_json(10, 1), R"("transfer_id":)" + kId)), kTransfer);
    EXPECT_EQ(offer_transfer_id(frame("Offer", offer_json(10, 5))), kTransfer);
    // Another payload kind, or an id of the wrong length, gives no id.
    EXPECT_EQ(offer_transfer_id(frame("Stop", R"({"reason":1})")), std::nullopt);
    EXPECT_EQ(offer_transfer_id(frame("Offer", offer_json(10, 1), R"("version":1,"transfer_id":[1])")), std::nullopt);
}

TEST(FileTransferFrame, EncoderChecks) {
    flatbuffers::FlatBufferBuilder builder;
    // The builder is shared across calls, so a refused payload must leave it fit for the accepted
    // ones that follow.
    auto encode = [&](TransferPayload payload) {
        return encode_file_transfer_frame(builder, {.transfer_id = kTransfer, .payload = std::move(payload)});
    };
    const std::vector<std::uint8_t> big(kFileChunkBytes + 1, 1);
    // Ten bytes fit in one chunk, so a count of 2 contradicts the size.
    EXPECT_EQ(encode(transfer::Offer{"x", std::nullopt, 10, 2}).error(), Error::InconsistentOffer);
    EXPECT_EQ(encode(transfer::Accept{65}).error(), Error::MalformedFrame);
    EXPECT_TRUE(encode(transfer::Accept{0}));  // refused only when read
    // Reason indices past the last one would be written as another reason or none.
    EXPECT_TRUE(encode(transfer::Stop{8}));
    // Index 8 goes out as 9, the last reason. Index 255 plus one would wrap to 0 in eight bits.
    EXPECT_EQ(encode(transfer::Stop{9}).error(), Error::MalformedFrame);
    EXPECT_EQ(encode(transfer::Refuse{255}).error(), Error::MalformedFrame);
    EXPECT_EQ(encode(transfer::Verdict{255}).error(), Error::MalformedFrame);
    // A chunk must hold between 1 and kFileChunkBytes bytes; this and the next case lie just
    // outside either end.
    EXPECT_EQ(encode(transfer::Chunk{0, {}}).error(), Error::MalformedFrame);
    EXPECT_EQ(encode(transfer::Chunk{0, big}).error(), Error::MalformedFrame);
    EXPECT_EQ(encode(transfer::Ack{0, std::vector<std::uint8_t>(9, 1), 4}).error(), Error::MalformedFrame);
    EXPECT_EQ(encode(transfer::Ack{0, {}, 65}).error(), Error::MalformedFrame);
    // The byte 0xFF never occurs in UTF-8. Size and count are both 0, which is consistent, so only
    // the name can be at fault.
    EXPECT_EQ(encode(transfer::Offer{std::string("\xFF"), std::nullopt, 0, 0}).error(), Error::InvalidOfferName);
    // A full chunk fits the frame limit.
    const std::vector<std::uint8_t> full(kFileChunkBytes, 1);
    // The largest 32-bit index is accepted, as the encoder has no file size to hold it against.
    auto bytes = encode(transfer::Chunk{~0u, full});
    ASSERT_TRUE(bytes);
    EXPECT_LE(bytes->size(), kFileTransferFrameLimit);
}

TEST(FileTransferFrame, ChunkSpans) {
    EXPECT_EQ(file_chunk_span(49152, 0), (ChunkSpan{true, 49152}));
    // A file that ends exactly on a chunk boundary has no empty chunk after it.
    EXPECT_FALSE(file_chunk_span(49152, 1).exists);
    // 100000 - 2 * 49152 = 1696 bytes remain for the third chunk.
    EXPECT_EQ(file_chunk_span(100000, 2), (ChunkSpan{true, 1696}));
    EXPECT_FALSE(file_chunk_span(0, 0).exists);
    // Index 87381 is the last of 87382 chunks and holds 16384 bytes. The ULL operands keep the
    // product in 64 bits.
    EXPECT_EQ(file_chunk_span(kLargestTransferFile, 87381), (ChunkSpan{true, 4294967296ULL - 87381ULL * 49152}));
}

// The ranges equal ICU's general category Cf, less ZWNJ and ZWJ.
TEST(FileTransferFrame, FormatCharactersMatchUnicodeCategoryCf) {
    // The expected set comes from the linked ICU, so an ICU whose Unicode data has a different Cf
    // set makes this fail without any change to the ranges.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool cf = u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR && c != 0x200C && c != 0x200D;
        // ASSERT stops at the first wrong code point instead of reporting up to a million of them.
        ASSERT_EQ(is_format_character(c), cf) << std::hex << static_cast<std::uint32_t>(c);
    }
}

TEST(FileTransferFrameError, TextsAndCodes) {
    // The numbers are pinned as well as the texts, because file_transfer_error_text looks texts up
    // by the same codes; renumbering an enumerator changes what a stored or passed code means.
    const std::vector<std::tuple<Error, std::uint8_t, const char*>> rows = {
        {Error::NotFileTransferFrame, 0, "frame is not a file transfer frame"},
        {Error::FrameTooLarge, 1, "file transfer frame exceeds its size limit"},
        {Error::MalformedFrame, 2, "malformed file transfer frame"},
        {Error::UnsupportedVersion, 3, "unsupported file transfer protocol version"},
        {Error::InconsistentOffer, 4, "file transfer offer is inconsistent"},
        {Error::InvalidOfferName, 5, "file transfer offer has an invalid name"},
        {Error::OfferedFileTooLarge, 6, "offered file exceeds the transfer size limit"},
    };
    for (const auto& [error, code, text] : rows) {
        EXPECT_EQ(static_cast<std::uint8_t>(error), code);
        EXPECT_EQ(to_string(error), text);
    }
}

}  // namespace
}  // namespace korvane::relay::api
