/*
 * Starts from the struct's defaults, where the controller factory is null, and sets a BBRv3
 * factory before sharing the result as const.
 */
#include "quic/config/transport_config.hpp"

#include "quic/congestion/bbr3_config.hpp"

namespace korvane::quic {

std::shared_ptr<const TransportConfig> default_transport_configuration() {
    auto config = std::make_shared<TransportConfig>();
    config->congestion_controller_factory = std::make_shared<const congestion::Bbr3Config>();
    return config;
}

}  // namespace korvane::quic
