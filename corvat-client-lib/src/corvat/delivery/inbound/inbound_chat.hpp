// Taking in one end-to-end encrypted chat payload for a local identity, as
// a routed message or a relay's mailbox carried it: opened with the
// recipient's key, read as a MessagePayload, an acknowledgement-only
// payload settled through the acknowledgement bookkeeping, a chat message
// checked against the inbound dedup ledger, handed to the application once
// and acknowledged when the sender asked and the application kept it.
// Every refusal is a network event with its fixed text; nothing answers the
// sender.
//
// The answer says whether the message is done with: the relay may forget a
// stored copy (it was delivered, is a repeat, or can never be read), or
// must keep it for another try (no key yet, the application did not keep
// it, another copy is still being delivered, the ledger is full).
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.hpp"
#include "relay/api/chat_block.hpp"

namespace korvane::corvat::network {
struct NetworkManager;
}

namespace korvane::corvat::delivery {

// The dedup ledger's kind for chat messages.
inline constexpr std::uint8_t kChatDedupKind = 1;

// The token of a payload's `ack` field: the 36-character UUID text our
// senders write, or the 16 bytes themselves; none for anything else.
std::optional<relay::api::AckToken> read_ack_token(std::optional<std::string_view> ack);

// The chat intake for `ciphertext` from `sender` (its verified signer) to
// the local identity `recipient`. With `always_dedup` every chat message
// goes through the dedup ledger; without it only those whose sender asked
// for an acknowledgement. True when the message is done with (see above).
platform::runtime::Task<bool> accept_chat_payload(std::shared_ptr<network::NetworkManager> manager, std::string sender,
                                                  std::string recipient, std::vector<std::uint8_t> ciphertext,
                                                  bool always_dedup);

}  // namespace korvane::corvat::delivery
