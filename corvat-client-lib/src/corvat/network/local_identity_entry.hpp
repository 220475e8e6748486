// One registered local identity of the network manager
// (`LocalIdentityEntry`): the key pair, its peer sessions, its download and
// upload pacing, the watch that turns false when the registration ends, the
// listener of its events, the access lists that apply to it and its
// receive handler once attached. Its peer-session manager also names the
// registration: whatever was made for an older registration of the same
// identity holds another one and is refused.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <memory>

#include "corvat/client/download_pacing/download_pacing.hpp"
#include "corvat/client/upload_pacing/upload_pacing.hpp"
#include "corvat/events/network_event_listener.hpp"
#include "platform/runtime/watch.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/circuit/peer_session_manager.hpp"
#include "relay/crypto/identity_key.hpp"

namespace korvane::corvat::network {

struct LocalIdentityEntry {
    std::shared_ptr<const relay::crypto::IdentityKey> identity;
    std::shared_ptr<relay::circuit::PeerSessionManager> peer_sessions;
    std::shared_ptr<client::DownloadPacing> download_pacing;
    std::shared_ptr<client::UploadPacing> upload_pacing;
    // True while this registration is current; the identity's tasks watch it.
    platform::runtime::watch::Sender<bool> active;
    std::shared_ptr<events::NetworkEventListener> event_listener;
    std::shared_ptr<const relay::access_control::AccessControl> access_control;
    std::shared_ptr<events::IdentityReceiver> receiver;  // none until attached
    // Set once the registration's own tasks were started.
    bool receive_task_started = false;
};

}  // namespace korvane::corvat::network
