// The add-home text reader over any text, and the connection code reader
// over any bytes: each either gives a value or one of its listed errors,
// and a pairing code it accepts writes back to a code it reads the same.
// Seeds: a host identity, a connection code and a pairing code, as texts.
#include "harness/round_trip.hpp"
#include "mesh_vpn/pairing/home_code/home_code.hpp"
#include "mesh_vpn/pairing/pairing_code.hpp"
#include "pairing/pairing_fixtures.hpp"
#include "relay/crypto/base64_text.hpp"

namespace {

using namespace korvane::mesh_vpn::pairing;
using namespace korvane::mesh_vpn::pairing::home_code;

// A connection code as its writer (not part of the program) would lay it
// out: version 1, the identity, access 1.
korvane::fuzz::Input connection_code_bytes(const std::string& identity) {
    flatbuffers::FlatBufferBuilder builder(256);
    const auto text = builder.CreateString(identity);
    const auto start = builder.StartTable();
    builder.AddOffset(6, text);
    builder.AddElement<std::uint16_t>(4, 1, 0);
    builder.AddElement<std::uint8_t>(8, 1, 0);
    builder.Finish(flatbuffers::Offset<void>(builder.EndTable(start)), "RLHA");
    return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using korvane::relay::crypto::Base64Alphabet;
    const auto code = connection_code_bytes(test_support::host_identity());
    return {
        bytes_of(test_support::host_identity()),
        bytes_of(" " + korvane::relay::crypto::base64_encode(code, Base64Alphabet::UrlSafe) + "\n"),
        bytes_of(*write_pairing_code(test_support::sample_invitation())),
        code,
    };
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto input = parse_home_code(text);
    if (input) {
        if (const auto* pairing = std::get_if<HomeCodeInput::PairingCode>(&input->value)) {
            const auto again = write_pairing_code(pairing->invitation);
            korvane::fuzz::require(again.has_value() && parse_pairing_code(*again) == pairing->invitation);
        } else if (const auto* host = std::get_if<HomeCodeInput::HostIdentity>(&input->value)) {
            korvane::fuzz::require(validate_pairing_identity(host->identity).has_value());
        } else {
            const auto& code = std::get<HomeCodeInput::ConnectionCode>(input->value);
            korvane::fuzz::require(validate_pairing_identity(code.host_identity).has_value());
        }
    } else {
        korvane::fuzz::require(static_cast<std::uint8_t>(input.error()) <= 6);
        korvane::fuzz::require(!connection_code_error_text(input.error()).empty());
    }
    const auto identity = parse_connection_code({data, size});
    if (identity) korvane::fuzz::require(validate_pairing_identity(*identity).has_value());
    return 0;
}
