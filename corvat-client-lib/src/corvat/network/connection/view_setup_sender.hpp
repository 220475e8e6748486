// The circuit set-up rounds' sender of one relay identity view: a circuit
// verification started before a send over a circuit whose first hop is the
// view's relay sends its rounds on the view's own connection, at the
// difficulty that relay assigned the view's channel (else the one the
// circuit manager holds for it). A round for any other relay fails with
// "Not connected".
#pragma once

#include <memory>

#include "corvat/network/connection/relay_identity_view.hpp"
#include "relay/circuit/setup_sender_context.hpp"

namespace korvane::corvat::network::connection {

std::shared_ptr<relay::circuit::SetupSenderContext> view_setup_sender(const RelayIdentityView& view);

}  // namespace korvane::corvat::network::connection
