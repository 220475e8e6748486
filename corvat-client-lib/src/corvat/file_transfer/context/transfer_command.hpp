// The commands the engine handle's operations queue for the engine task,
// each after checking and reserving what it needs in the transfer table.
// A command the task cannot apply releases what it carries (its file is
// closed).
#pragma once

#include "corvat/file_transfer/io/transfer_source.hpp"
#include "platform/io/owned_fd.hpp"
#include "relay/api/transfer_id.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace korvane::corvat::file_transfer::context {

using relay::api::TransferId;

inline constexpr std::size_t kCommandSlots = 16;

namespace command {
struct Offer {
    io::TransferSource source;
    std::string peer;
    TransferId transfer{};
};
struct Accept {
    std::string peer;
    TransferId transfer{};
    platform::io::OwnedFd file;
};
struct Refuse {
    std::string peer;
    TransferId transfer{};
    std::uint8_t code = 0;
};
struct Stop {
    std::string peer;
    TransferId transfer{};
};
// The application's verdict on a fully received file: saved or not.
struct Verdict {
    std::string peer;
    TransferId transfer{};
    bool accepted = false;
};
}  // namespace command

using TransferCommand = std::variant<command::Offer, command::Accept, command::Refuse, command::Stop, command::Verdict>;

}  // namespace korvane::corvat::file_transfer::context
