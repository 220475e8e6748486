/*
 * Hashes one fixed label once and hands out the same digest by reference.
 */
#include "relay/crypto/domain_labels.hpp"

namespace korvane::relay::crypto::labels {

const Blake3Digest& peer_session_context() {
    static const Blake3Digest value = Blake3Hasher().update(kPeerSessionContext).finalize();
    return value;
}

}  // namespace korvane::relay::crypto::labels
