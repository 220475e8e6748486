/*
 * Keeps the reservation counts and copies the table out for readers.
 */
#include "corvat/file_transfer/context/transfer_table.hpp"

namespace korvane::corvat::file_transfer::context {

void TransferTable::release_outgoing(const std::string& peer) {
    if (outgoing > 0) --outgoing;
    auto found = outgoing_by_peer.find(peer);
    if (found == outgoing_by_peer.end()) return;
    // The last reservation erases the peer, so the map holds no zero counts and outgoing_to reads
    // a missing peer as 0.
    if (found->second <= 1)
        outgoing_by_peer.erase(found);
    else
        --found->second;
}

void TransferTable::release_accepted() {
    if (accepted > 0) --accepted;
}

std::size_t TransferTable::outgoing_to(const std::string& peer) const {
    auto found = outgoing_by_peer.find(peer);
    return found == outgoing_by_peer.end() ? 0 : found->second;
}

TransferTableSnapshot TransferTable::snapshot() {
    // Locks by itself, unlike the functions above: a caller already holding the mutex must not
    // call it.
    std::lock_guard lock(mutex);
    return TransferTableSnapshot{entries, finishing};
}

}  // namespace korvane::corvat::file_transfer::context
