#include "config/transport_config.hpp"

namespace korvane::quic {

std::shared_ptr<const TransportConfig> default_transport_configuration()
{
    return std::make_shared<const TransportConfig>();
}

}  // namespace korvane::quic
