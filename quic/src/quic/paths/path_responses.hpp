// The PATH_RESPONSE frames owed to peers, at most one per remote address
// and at most 16 in all, so that a flood of challenges from many addresses
// cannot grow the connection's state.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>

namespace korvane::quic {

class PathResponseQueue {
public:
    static constexpr std::size_t kMaxEntries = 16;

    struct Entry {
        asio::ip::udp::endpoint remote;
        std::uint64_t packet_number = 0;
        std::uint64_t token = 0;
    };

    void queue_path_response(std::uint64_t packet_number, std::uint64_t token, const asio::ip::udp::endpoint& remote);
    // The most recently queued response when it is owed to `remote`.
    std::optional<Entry> take_for(const asio::ip::udp::endpoint& remote);
    // The most recently queued response when it is owed to another address.
    std::optional<Entry> take_off_path(const asio::ip::udp::endpoint& current_remote);
    // A response is owed to an address other than `current_remote`.
    bool owes_off_path(const asio::ip::udp::endpoint& current_remote) const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace korvane::quic
