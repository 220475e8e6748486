/*
 * Checks an open descriptor step by step and builds a TransferSource only once every check passes.
 * The function owns the descriptor from the start, so an early return closes it.
 */
#include "corvat/file_transfer/io/transfer_source.hpp"

#include "relay/api/file_transfer_frame.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace korvane::corvat::file_transfer::io {

std::expected<TransferSource, FileTransferError> open_transfer_source(platform::io::OwnedFd file, std::string name,
                                                                      std::optional<std::string> media_type) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::unexpected(FileTransferError::io_failure(io_error_kind_from_errno(errno)));
    if (!S_ISREG(status.st_mode)) return std::unexpected(FileTransferError{FileTransferErrorKind::NotSeekable});
    // Read only after the type check, because st_size gives the content length for a regular file
    // but not for every other type.
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > relay::api::kLargestTransferFile)
        return std::unexpected(FileTransferError{FileTransferErrorKind::TooLarge});
    // The chunk count rounds up: one byte more than a full chunk gives 2, and an empty file gives
    // 0. The strings are not moved here, as the return still needs them.
    const relay::api::transfer::Offer offer{
        name, media_type, size,
        static_cast<std::uint32_t>((size + relay::api::kFileChunkBytes - 1) / relay::api::kFileChunkBytes)};
    if (!relay::api::validate_offer(offer))
        return std::unexpected(FileTransferError{FileTransferErrorKind::InvalidName});
    return TransferSource(std::move(name), std::move(media_type), size, std::move(file));
}

}  // namespace korvane::corvat::file_transfer::io
