// The 16-byte identifier of a file transfer and its text form: 32 hexadecimal
// digits in byte order, written lowercase, read in either case. Names of
// unfinished downloads carry it, so the reader is strict.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::relay::circuit {

using TransferId = std::array<std::uint8_t, 16>;

enum class TransferIdError : std::uint8_t { Invalid };
std::string_view to_string(TransferIdError error);

void format_transfer_id(const TransferId& id, std::string& sink);
std::string format_transfer_id(const TransferId& id);

std::expected<TransferId, TransferIdError> parse_transfer_id(std::string_view text);

}  // namespace korvane::relay::circuit
