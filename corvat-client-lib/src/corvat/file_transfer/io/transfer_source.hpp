// A file prepared to be offered to a peer: a regular file no larger than the
// transfer limit whose name and media type pass the offer checks both peers
// apply. Only `open_transfer_source` makes one, so every offer the engine
// sends describes a file it can read.
#pragma once

#include "corvat/file_transfer/io/file_transfer_error.hpp"
#include "platform/io/owned_fd.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace korvane::corvat::file_transfer::io {

class TransferSource {
public:
    const std::string& name() const { return name_; }
    const std::optional<std::string>& media_type() const { return media_type_; }
    std::uint64_t size() const { return size_; }
    // The open file; the source owns it until an offer takes it.
    platform::io::OwnedFd take_file() { return std::move(file_); }

private:
    friend std::expected<TransferSource, FileTransferError> open_transfer_source(platform::io::OwnedFd, std::string,
                                                                                 std::optional<std::string>);
    TransferSource(std::string name, std::optional<std::string> media_type, std::uint64_t size,
                   platform::io::OwnedFd file)
        : name_(std::move(name)), media_type_(std::move(media_type)), size_(size), file_(std::move(file)) {}

    std::string name_;
    std::optional<std::string> media_type_;
    std::uint64_t size_ = 0;
    platform::io::OwnedFd file_;
};

// Checks an open file for an offer: `Io` when its status cannot be read,
// `NotSeekable` unless it is a regular file, `TooLarge` above 4 GiB,
// `InvalidName` when the offer checks refuse its name or media type. The
// descriptor is closed on every failure.
std::expected<TransferSource, FileTransferError> open_transfer_source(platform::io::OwnedFd file, std::string name,
                                                                      std::optional<std::string> media_type);

}  // namespace korvane::corvat::file_transfer::io
