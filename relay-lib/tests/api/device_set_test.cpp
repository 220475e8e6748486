/*
 * Checks the writer and the reader of device sets, each against flatc as well as against the
 * other. The helpers make valid sets whose identities and ids all follow from small seeds, and a
 * test then alters just what its case needs. The writer is tested on the order and limits of its
 * checks, and the reader on damaged buffers and on sets that flatc encodes but the rules forbid.
 */
#include "relay/api/device_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crypto/test_peers.hpp"
#include "relay/schema/generated/host_pairing_generated.h"
#include "support/flatc_tool.hpp"

namespace korvane::relay::api {
namespace {

std::string identity(std::uint8_t n) {
    return crypto::testing::seeded_identity(n).text();
}

std::array<std::uint8_t, 16> id16(std::uint8_t b) {
    std::array<std::uint8_t, 16> out;
    out.fill(b);
    return out;
}

// The sum n + 100 is an int and is narrowed back to a byte. For n = 129, the largest used here, it
// gives 229. At n = 156 it would wrap to 0 and make an all-zero id, which the writer refuses.
DeviceEntry device(std::uint8_t n) {
    return {.client_identity = identity(n),
            .display_name = "Device " + std::to_string(n),
            .pairing_id = id16(n),
            .confirmation_request_id = id16(static_cast<std::uint8_t>(n + 100)),
            .marker = 0};
}

DeviceSetRecord set_of(std::size_t count) {
    DeviceSetRecord set{.host_identity = identity(200), .devices = {}};
    // Counting starts at 1 because device 0 would get an all-zero pairing id. The host's seed of
    // 200 stays clear of the device seeds as long as a set has fewer than 200 devices.
    for (std::size_t i = 1; i <= count; ++i)
        set.devices.push_back(device(static_cast<std::uint8_t>(i)));
    return set;
}

TEST(DeviceSet, FlatcReadsWhatWeWrite) {
    auto set = set_of(2);
    // One device has marker 0 and the other marker 1, so both encodings can be examined below.
    set.devices[1].marker = 1;
    auto bytes = encode_device_set(set);
    ASSERT_TRUE(bytes);
    // A FlatBuffer's file identifier fills bytes 4 to 7, after the four-byte root offset.
    EXPECT_EQ(std::memcmp(bytes->data() + 4, "RLDS", 4), 0);
    const auto json = test::flatc_decode(test::schema_file("host_pairing"), *bytes);
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["payload_type"], "DeviceSet");
    // The buffer holds an identity as raw bytes, not as text, so the text is parsed before
    // comparing.
    const auto host = *parse_canonical_identity(set.host_identity);
    EXPECT_EQ(json["payload"]["host_identity"], test::json_bytes(host));
    ASSERT_EQ(json["payload"]["devices"].size(), 2u);
    const auto& second = json["payload"]["devices"][1];
    EXPECT_EQ(second["display_name"], "Device 2");
    EXPECT_EQ(second["pairing_id"], test::json_bytes(id16(2)));
    EXPECT_EQ(second["client_identity"], test::json_bytes(*parse_canonical_identity(identity(2))));
    EXPECT_EQ(second["marker"], 1);

    // marker 0 leaves no vtable entry, marker 1 has one.
    const auto* file = schema::host_pairing::GetDeviceSetFile(bytes->data());
    const auto* devices = file->payload_as_DeviceSet()->devices();
    // The generated accessor returns 0 both for an absent marker and for a stored zero, so the
    // vtable is asked directly. The generated type inherits privately from flatbuffers::Table,
    // hence the cast.
    auto has_marker = [](const schema::host_pairing::PairedDevice* d) {
        return reinterpret_cast<const flatbuffers::Table*>(d)->CheckField(
            schema::host_pairing::PairedDevice::VT_MARKER);
    };
    EXPECT_FALSE(has_marker(devices->Get(0)));
    EXPECT_TRUE(has_marker(devices->Get(1)));

    // A host without devices is a valid set, and its device list is still written.
    auto empty = encode_device_set(set_of(0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(test::flatc_decode(test::schema_file("host_pairing"), *empty)["payload"]["devices"].size(), 0u);
}

TEST(DeviceSet, ChecksInOrder) {
    // Takes the set by value, so every row changes a copy of its own.
    auto with = [](DeviceSetRecord set, auto change) {
        change(set);
        return set;
    };
    const std::string host = identity(200);
    // Both variants spell the host's key differently from its canonical text, one with padding and
    // one in the standard base64 alphabet. The writer accepts neither spelling.
    std::string padded = host + "=";
    std::string standard = host;
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    struct Row {
        DeviceSetRecord set;
        std::optional<DeviceSetError> error;
        const char* what;
    };
    // A row without an error must encode. The device limit is inclusive, so 128 pass and 129 do
    // not.
    const std::vector<Row> rows = {
        {set_of(128), std::nullopt, "128 devices"},
        {set_of(129), DeviceSetError::TooManyDevices, "129 devices"},
        {with(set_of(1), [&](auto& s) { s.host_identity = padded; }), DeviceSetError::InvalidIdentity, "padded"},
        {with(set_of(1),
              [](auto& s) {
                  // Two rules are broken at once. Getting MissingIds shows that the ids are
                  // checked before the display name.
                  s.devices[0].pairing_id = {};
                  s.devices[0].display_name = "";
              }),
         DeviceSetError::MissingIds, "zero pairing id first"},
        {with(set_of(1), [](auto& s) { s.devices[0].confirmation_request_id = {}; }), DeviceSetError::MissingIds,
         "zero confirmation id"},
        {with(set_of(1), [&](auto& s) { s.devices[0].client_identity = standard; }), DeviceSetError::InvalidIdentity,
         "standard alphabet client"},
        {with(set_of(1), [](auto& s) { s.devices[0].display_name = " padded"; }), DeviceSetError::InvalidDisplayName,
         "name"},
        {with(set_of(2),
              [](auto& s) {
                  // The pairing ids still differ, so the shared client identity alone causes the
                  // refusal.
                  s.devices[1].client_identity = s.devices[0].client_identity;
                  s.devices[1].pairing_id = id16(99);
              }),
         DeviceSetError::DuplicateClient, "same client"},
        {with(set_of(2), [](auto& s) { s.devices[1].pairing_id = s.devices[0].pairing_id; }),
         DeviceSetError::DuplicatePairing, "same pairing"},
        {with(set_of(2),
              [](auto& s) {
                  // Confirmation ids and display names may repeat within a set, unlike client
                  // identities and pairing ids.
                  s.devices[1].confirmation_request_id = s.devices[0].confirmation_request_id;
                  s.devices[1].display_name = s.devices[0].display_name;
              }),
         std::nullopt, "shared confirmation id and name"},
    };
    // Without a '-' or '_' in the host's text the replacements would change nothing, and the
    // standard alphabet row would hold a valid identity.
    ASSERT_NE(host.find_first_of("-_"), std::string::npos)
        << "pick a host key whose text differs in the standard alphabet";
    for (const auto& row : rows) {
        auto result = encode_device_set(row.set);
        if (row.error) {
            ASSERT_FALSE(result) << row.what;
            EXPECT_EQ(result.error(), *row.error) << row.what << ": " << debug_name(result.error());
        } else {
            ASSERT_TRUE(result) << row.what << ": " << debug_name(result.error());
            // The size limit must hold for the fullest accepted set too, the one with 128 devices.
            EXPECT_LE(result->size(), kDeviceSetLimit);
        }
    }
}

// What flatc builds is read back the same; the reader holds a buffer to
// the writer's rules and refuses anything else.
TEST(DeviceSet, ReadsBackWhatWasWrittenAndRefusesTheRest) {
    auto set = set_of(3);
    set.devices[2].marker = 1;
    const auto bytes = encode_device_set(set);
    ASSERT_TRUE(bytes);
    const auto read = decode_device_set(*bytes);
    ASSERT_TRUE(read) << debug_name(read.error());
    EXPECT_EQ(read->host_identity, set.host_identity);
    ASSERT_EQ(read->devices.size(), 3u);
    EXPECT_EQ(read->devices[2].client_identity, set.devices[2].client_identity);
    EXPECT_EQ(read->devices[2].display_name, "Device 3");
    EXPECT_EQ(read->devices[2].pairing_id, id16(3));
    EXPECT_EQ(read->devices[2].confirmation_request_id, id16(103));
    EXPECT_EQ(read->devices[2].marker, 1);

    const auto host = test::json_bytes(*parse_canonical_identity(identity(200)));
    const auto client = test::json_bytes(*parse_canonical_identity(identity(1)));
    // Wraps ready-made device JSON in a complete file, so a row can pass one device or several
    // joined by commas.
    const auto built = [&](std::string_view device) {
        const std::string json = R"({"version": 1, "payload_type": "DeviceSet", "payload": {"host_identity": )" +
                                 host.dump() + R"(, "devices": [)" + std::string(device) + "]}}";
        return test::flatc_encode(test::schema_file("host_pairing"), json);
    };
    // The pairing id is spliced in as raw JSON and the marker is a plain number, which allows a
    // wrong length or an undefined marker. The client identity is the same in every entry, so two
    // entries always clash on it.
    const auto entry = [&](std::string_view pairing, int marker, std::string_view name) {
        return R"({"pairing_id": )" + std::string(pairing) + R"(, "confirmation_request_id": )" +
               test::json_bytes(id16(9)).dump() + R"(, "client_identity": )" + client.dump() +
               R"(, "display_name": ")" + std::string(name) + R"(", "marker": )" + std::to_string(marker) + "}";
    };
    const auto pairing = test::json_bytes(id16(8)).dump();
    // The plain entry is accepted, so the refusals of its variants below come from what each one
    // changes.
    ASSERT_TRUE(decode_device_set(built(entry(pairing, 1, "Phone"))));
    auto wrong_identifier = *bytes;
    // Byte 4 is the first letter of the file identifier.
    wrong_identifier[4] = 'X';
    // The oversized buffer is all zeros and no valid file, yet it must give TooLarge, so the size
    // is checked before the structure. In the last row the pairing ids differ, which leaves the
    // repeated client as the only clash.
    const struct {
        std::vector<std::uint8_t> bytes;
        DeviceSetError error;
        const char* what;
    } rows[] = {
        {wrong_identifier, DeviceSetError::Malformed, "identifier"},
        {std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + 40), DeviceSetError::Malformed, "truncated"},
        {std::vector<std::uint8_t>(kDeviceSetLimit + 1, 0), DeviceSetError::TooLarge, "too large"},
        {built(entry(pairing, 2, "Phone")), DeviceSetError::Malformed, "marker 2"},
        {built(entry("[1, 2, 3]", 0, "Phone")), DeviceSetError::Malformed, "short pairing id"},
        {built(entry(test::json_bytes(id16(0)).dump(), 0, "Phone")), DeviceSetError::MissingIds, "zero pairing id"},
        {built(entry(pairing, 0, " Phone")), DeviceSetError::InvalidDisplayName, "display name"},
        {built(entry(pairing, 0, "Phone") + ", " + entry(test::json_bytes(id16(7)).dump(), 0, "Tablet")),
         DeviceSetError::DuplicateClient, "same client twice"},
    };
    for (const auto& row : rows) {
        // An empty buffer could be refused for the wrong reason, so the row stops here if flatc
        // produced nothing.
        ASSERT_FALSE(row.bytes.empty()) << row.what;
        const auto refused = decode_device_set(row.bytes);
        ASSERT_FALSE(refused) << row.what;
        EXPECT_EQ(refused.error(), row.error) << row.what << ": " << debug_name(refused.error());
    }
}

}  // namespace
}  // namespace korvane::relay::api
