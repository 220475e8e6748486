#include "mesh_vpn/management/apply/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include "mesh_vpn/storage/atomic_file.hpp"
#include "relay/crypto/blake3_hasher.hpp"

namespace korvane::mesh_vpn::management::apply {

namespace {

using platform::io::OwnedFd;
using platform::runtime::Task;

constexpr std::size_t kChunk = 65'536;
constexpr std::size_t kDecoderInput = 8'192;

std::unexpected<ManagementRejection> refuse(ManagementRejection code) {
    return std::unexpected(code);
}

// One read that a signal does not cut short.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

// A single-member gzip decoder over a descriptor, reading it through an
// 8 KiB buffer; it knows how many archive bytes it has consumed.
class GzipMember {
public:
    explicit GzipMember(OwnedFd archive) : archive_(std::move(archive)) {
        // 16 + window bits: the gzip wrapper only, header and trailer checked.
        ready_ = ::inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    }
    GzipMember(const GzipMember&) = delete;
    GzipMember& operator=(const GzipMember&) = delete;
    ~GzipMember() {
        if (ready_) ::inflateEnd(&stream_);
    }

    bool ready() const { return ready_; }

    enum class Outcome : std::uint8_t { Data, End, Corrupt, ReadFailed };

    // Fills `out` with up to `room` decompressed bytes; `produced` says how
    // many. End once the member's trailer has been checked.
    Outcome read(std::uint8_t* out, std::size_t room, std::size_t& produced) {
        produced = 0;
        first_out_ = out;
        if (finished_) return Outcome::End;
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(room);
        while (stream_.avail_out > 0) {
            if (stream_.avail_in == 0) {
                const ssize_t got = read_some(archive_.get(), input_.data(), input_.size());
                if (got < 0) return Outcome::ReadFailed;
                if (got == 0) return produced_now() > 0 ? Outcome::Data : Outcome::Corrupt;  // truncated
                consumed_ += static_cast<std::uint64_t>(got);
                stream_.next_in = input_.data();
                stream_.avail_in = static_cast<uInt>(got);
            }
            const int status = ::inflate(&stream_, Z_NO_FLUSH);
            produced = produced_now();
            if (status == Z_STREAM_END) {
                finished_ = true;
                return produced > 0 ? Outcome::Data : Outcome::End;
            }
            if (status != Z_OK && status != Z_BUF_ERROR) return Outcome::Corrupt;
        }
        produced = produced_now();
        return Outcome::Data;
    }

    // Archive bytes read so far less those still buffered: where the
    // member ended once End was seen.
    std::uint64_t position() const { return consumed_ - stream_.avail_in; }

private:
    std::size_t produced_now() const { return static_cast<std::size_t>(stream_.next_out - first_out_); }

    OwnedFd archive_;
    z_stream stream_{};
    bool ready_ = false;
    bool finished_ = false;
    std::uint64_t consumed_ = 0;
    std::array<std::uint8_t, kDecoderInput> input_{};
    const std::uint8_t* first_out_ = nullptr;
};

StagingResult<void> decompress_into(GzipMember& decoder, int candidate, const ArtifactManifestRecord& manifest) {
    const std::uint64_t limit = manifest.uncompressed_size + 1;  // one byte more shows an over-long stream
    std::vector<std::uint8_t> buffer(kChunk, 0);
    relay::crypto::Blake3Hasher hasher;
    std::uint64_t total = 0;
    for (;;) {
        const std::uint64_t allowed = limit - total;
        const std::size_t room = allowed < kChunk ? static_cast<std::size_t>(allowed) : kChunk;
        if (room == 0) break;
        std::size_t produced = 0;
        const auto outcome = decoder.read(buffer.data(), room, produced);
        if (outcome == GzipMember::Outcome::Corrupt) return refuse(ManagementRejection::CompressionInvalid);
        if (outcome == GzipMember::Outcome::ReadFailed) return refuse(ManagementRejection::StorageFailure);
        if (outcome == GzipMember::Outcome::End) break;
        if (total + produced > manifest.uncompressed_size) return refuse(ManagementRejection::SizeMismatch);
        hasher.update(std::span<const std::uint8_t>(buffer.data(), produced));
        if (!write_all(candidate, buffer.data(), produced)) return refuse(ManagementRejection::StorageFailure);
        total += produced;
    }
    if (total != manifest.uncompressed_size) return refuse(ManagementRejection::SizeMismatch);
    if (hasher.finalize() != manifest.executable_blake3) return refuse(ManagementRejection::ArtifactHashMismatch);
    if (decoder.position() != manifest.compressed_size) return refuse(ManagementRejection::CompressionInvalid);
    return {};
}

}  // namespace

StagingResult<Bytes32> hash_file_exact(OwnedFd file, std::uint64_t expected_length) {
    if (expected_length > kHashLimit) return refuse(ManagementRejection::Oversized);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return refuse(ManagementRejection::StorageFailure);
    if (static_cast<std::uint64_t>(status.st_size) != expected_length) return refuse(ManagementRejection::SizeMismatch);
    std::vector<std::uint8_t> buffer(kChunk, 0);
    relay::crypto::Blake3Hasher hasher;
    std::uint64_t left = expected_length;
    while (left > 0) {
        const std::size_t want = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
        const ssize_t got = read_some(file.get(), buffer.data(), want);
        if (got < 0) return refuse(ManagementRejection::StorageFailure);
        if (got == 0) return refuse(ManagementRejection::SizeMismatch);
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
        left -= static_cast<std::uint64_t>(got);
    }
    const ssize_t past = read_some(file.get(), buffer.data(), 1);
    if (past < 0) return refuse(ManagementRejection::StorageFailure);
    if (past > 0) return refuse(ManagementRejection::SizeMismatch);  // the file grew
    return hasher.finalize();
}

StagingResult<Bytes32> hash_running_executable() {
    OwnedFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!file) return refuse(ManagementRejection::StorageFailure);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return refuse(ManagementRejection::StorageFailure);
    return hash_file_exact(std::move(file), static_cast<std::uint64_t>(status.st_size));
}

std::expected<OwnedFd, errors::IoError> open_update_archive(const std::filesystem::path& path) {
    OwnedFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) return std::unexpected(errors::IoError::from_errno(errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(errors::IoError::from_errno(errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected(errors::IoError::invalid("update path is not a regular file"));
    return file;
}

StagingResult<void> unpack_candidate(const std::filesystem::path& archive, const std::filesystem::path& candidate,
                                     const ArtifactManifestRecord& manifest) {
    auto checked = open_update_archive(archive);
    if (!checked) return refuse(ManagementRejection::StorageFailure);
    auto digest = hash_file_exact(std::move(*checked), manifest.compressed_size);
    if (!digest) return refuse(digest.error());
    if (*digest != manifest.compressed_blake3) return refuse(ManagementRejection::ArtifactHashMismatch);

    auto reopened = open_update_archive(archive);
    if (!reopened) return refuse(ManagementRejection::StorageFailure);
    GzipMember decoder(std::move(*reopened));
    if (!decoder.ready()) return refuse(ManagementRejection::StorageFailure);
    if (manifest.uncompressed_size == std::numeric_limits<std::uint64_t>::max())
        return refuse(ManagementRejection::Oversized);

    OwnedFd output(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    if (!output) return refuse(ManagementRejection::StorageFailure);
    if (::fchmod(output.get(), 0755) != 0) return refuse(ManagementRejection::StorageFailure);

    if (auto written = decompress_into(decoder, output.get(), manifest); !written) return written;
    if (::fsync(output.get()) != 0) return refuse(ManagementRejection::StorageFailure);
    if (!candidate.has_parent_path()) return refuse(ManagementRejection::StorageFailure);
    if (!storage::sync_directory(candidate.parent_path())) return refuse(ManagementRejection::StorageFailure);
    if (::close(output.release()) != 0) return refuse(ManagementRejection::StorageFailure);
    return {};
}

StagingResult<void> unpack_candidate_job(const std::filesystem::path& update_directory,
                                         const ArtifactManifestRecord& manifest) {
    return unpack_candidate(update_directory / kUpdateArchiveName, update_directory / kCandidateName, manifest);
}

Task<StagingResult<void>> remove_file_if_present(std::filesystem::path path) {
    auto remove = [path = std::move(path)]() -> StagingResult<void> {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
        return refuse(ManagementRejection::StorageFailure);
    };
    auto removal = on_blocking_pool(std::move(remove));
    co_return co_await std::move(removal);
}

Task<StagingResult<void>> remove_staged_files(std::filesystem::path update_directory) {
    auto archive_removal = remove_file_if_present(update_directory / kUpdateArchiveName);
    auto archive = co_await std::move(archive_removal);
    if (!archive) co_return archive;
    auto candidate_removal = remove_file_if_present(update_directory / kCandidateName);
    co_return co_await std::move(candidate_removal);
}

}  // namespace korvane::mesh_vpn::management::apply
