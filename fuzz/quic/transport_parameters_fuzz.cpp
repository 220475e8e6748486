// The peer's QUIC transport parameters, read as a client or as a server
// (low bit of the first byte): what reads must write out and read back
// equal.
#include <cstdlib>

#include "harness/fuzz_seeds.hpp"
#include "quic/cid/id_generator.hpp"
#include "quic/config/transport_config.hpp"
#include "quic/params/transport_parameters.hpp"
#include "support/endpoint_settings_fixture.hpp"
#include "support/seeded_random.hpp"

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using namespace korvane::quic;
    std::vector<Input> out;
    for (std::uint8_t reader : {0, 1}) {
        test::SeededRandom rng(reader + 1);
        DefaultIdGenerator generator(rng);
        const auto params =
            new_transport_parameters(*default_transport_configuration(), *test::endpoint_test_settings(), &generator,
                                     ConnectionId(std::vector<std::uint8_t>(8, 0x01)),
                                     reader == 1 ? std::optional<bool>(false) : std::nullopt, rng);
        OutputBuffer encoded;
        write_transport_parameters(params, encoded);
        Input one{reader};  // read by the other side: 1 = a client reads the server's
        one.insert(one.end(), encoded.begin(), encoded.end());
        out.push_back(one);
    }
    return out;
}

}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvane::quic;
    if (size == 0) return 0;
    const ParameterReader reader = (data[0] & 1) != 0 ? ParameterReader::Client : ParameterReader::Server;
    auto params = read_transport_parameters(reader, std::span(data + 1, size - 1));
    if (!params) {
        (void)reason_text(params.error());
        return 0;
    }
    OutputBuffer again;
    write_transport_parameters(*params, again);
    auto back = read_transport_parameters(reader, again);
    if (!back || *back != *params) std::abort();
    return 0;
}
