// Small wire codes of file transfers: the 16-byte transfer identifier and its
// text form (32 hexadecimal digits in byte order, written lowercase, read in
// either case; names of unfinished downloads carry it, so the reader is
// strict), and the text of a frame error code as a peer reports it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::relay::api {

using TransferId = std::array<std::uint8_t, 16>;

enum class TransferIdError : std::uint8_t { Invalid };
std::string_view to_string(TransferIdError error);

void format_transfer_id(const TransferId& id, std::string& sink);
std::string format_transfer_id(const TransferId& id);

std::expected<TransferId, TransferIdError> parse_transfer_id(std::string_view text);

// Codes 1 to 6 name their error; 0 and unknown codes read as "not a file
// transfer frame".
std::string_view file_transfer_error_text(std::uint8_t code);

}  // namespace korvane::relay::api
