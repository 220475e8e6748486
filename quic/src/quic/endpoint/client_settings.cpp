/*
 * Fills in a client's default settings; the first destination id is drawn from system randomness
 * whenever the source is called, so connections sharing one settings object do not share an id.
 */
#include "quic/endpoint/client_settings.hpp"

#include "quic/cid/id_generator.hpp"
#include "quic/random/random_source.hpp"

namespace korvane::quic {

ClientSettings::ClientSettings(std::shared_ptr<const QuicClientCryptoConfig> crypto)
    : transport(default_transport_configuration()),
      client_crypto(std::move(crypto)),
      client_token_store(std::make_shared<MemoryTokenCache>(MemoryTokenCache::kDefaultServers,
                                                            MemoryTokenCache::kDefaultTokensPerServer)),
      initial_dcid_source([] { return random_connection_id(20, system_random()); }) {}

}  // namespace korvane::quic
