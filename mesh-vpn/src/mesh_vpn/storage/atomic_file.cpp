/*
 * Replaces files through one shared chain: create_private opens a new file, write_sync_close
 * fills, flushes and closes it, rename_over puts it in place, and sync_directory flushes the
 * folder entry. The writers differ in the pending name. write_file_atomically and
 * write_files_atomically take a fresh random name for each target, while persist_record_atomically
 * uses one fixed name per folder, so a second writer there fails at the open instead of sharing
 * the file. Errors are captured as IoError values before any cleanup runs, because cleanup may
 * change errno.
 */
#include "mesh_vpn/storage/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "mesh_vpn/storage/random_uuid.hpp"

namespace korvane::mesh_vpn::storage {
namespace {

using errors::IoError;

// Reads errno, so it must be called straight after the failing system call, with no other library
// call in between.
std::unexpected<IoError> last_error() {
    return std::unexpected(IoError::from_errno(errno));
}

// Closes a descriptor once; a failing close is reported because it can be
// the first sign of lost data on some file systems.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    std::expected<void, IoError> close() {
        const int fd = fd_;
        // Cleared before the call, so the destructor does not close the same number again, even
        // after a failed close. By then another thread could have been given that number for a
        // different file.
        fd_ = -1;
        if (::close(fd) != 0) {
            return last_error();
        }
        return {};
    }

private:
    int fd_;
};

// Leaves the loop only when nothing remains or a write fails. An empty span succeeds without a
// write call.
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal arrived before any byte was written, so the same span is simply tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        // write may accept less than it was offered: if 4096 of 10000 bytes are taken, the next
        // round starts at byte 4096 with 5904 left.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

// rename swaps the name in one step but works only within one file system, which is why the
// pending files here are placed in the target's own folder.
std::expected<void, IoError> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return last_error();
    }
    return {};
}

// Creates `path` new (mode 0600 before umask) for writing.
Descriptor create_private(const std::filesystem::path& path) {
    // O_EXCL makes an existing name, even a dangling link, fail with EEXIST, so the bytes cannot
    // land in a file that was already there. The result may hold -1; callers test valid() and read
    // errno at once.
    return Descriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
}

// Writes every byte, syncs the file and closes it.
std::expected<void, IoError> write_sync_close(Descriptor& file, std::span<const std::uint8_t> bytes) {
    if (auto written = write_all(file.get(), bytes); !written) {
        return written;
    }
    // Must come before the caller's rename. Otherwise a crash could leave the new name pointing at
    // a file whose content had not reached the disk.
    if (::fsync(file.get()) != 0) {
        return last_error();
    }
    return file.close();
}

// The folder holding `path` ("." for a bare file name).
std::filesystem::path folder_of(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// "cannot <stage> <subject> <path>: <I/O text>" as a Config error.
errors::ServiceError atomic_write_error(std::string_view stage, std::string_view subject,
                                        const std::filesystem::path& path, const IoError& error) {
    std::string text = "cannot ";
    text += stage;
    text += ' ';
    text += subject;
    text += ' ';
    text += path.string();
    text += ": ";
    text += errors::to_string(error);
    return errors::ServiceError{errors::ServiceError::Config{std::move(text)}};
}

}  // namespace

// A failure after the open leaves the partly written file behind; removing it is up to the caller,
// as write_file_atomically does in its fail step.
std::expected<void, IoError> write_new_private_file(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes) {
    Descriptor file = create_private(path);
    if (!file.valid()) {
        return last_error();
    }
    return write_sync_close(file, bytes);
}

std::filesystem::path pending_path_for(const std::filesystem::path& target) {
    std::filesystem::path pending = target;
    // Only the last extension is exchanged, so "home.toml" becomes "home.tmp-<uuid>" in the same
    // folder. The random part keeps concurrent writers of one target from meeting in the same
    // pending file.
    pending.replace_extension("tmp-" + random_uuid_v4_text());
    return pending;
}

std::expected<void, errors::ServiceError> write_file_atomically(const std::filesystem::path& target,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::string_view subject) {
    const std::filesystem::path pending = pending_path_for(target);
    // Shared by the steps up to the rename, while the pending file may still exist. The removal
    // result is dropped so that the caller sees the first error.
    auto fail = [&](std::string_view stage, const std::filesystem::path& path, const IoError& error) {
        std::error_code ignored;
        std::filesystem::remove(pending, ignored);
        return std::unexpected(atomic_write_error(stage, subject, path, error));
    };
    if (auto written = write_new_private_file(pending, bytes); !written) {
        return fail("write", pending, written.error());
    }
    if (auto renamed = rename_over(pending, target); !renamed) {
        return fail("install", target, renamed.error());
    }
    // Without this the rename may be lost in a crash, leaving the old file.
    if (auto synced = sync_directory(folder_of(target)); !synced) {
        // The rename has already happened, so there is no pending file to remove. The target holds
        // the new content here although the call reports an error.
        return std::unexpected(atomic_write_error("install", subject, target, synced.error()));
    }
    return {};
}

std::expected<void, errors::ServiceError> write_files_atomically(std::span<const StagedFile> files,
                                                                 const std::function<void()>& between_renames) {
    std::vector<std::filesystem::path> pending;
    pending.reserve(files.size());
    // Removes the pending files from index `from` on; the ones before it have already been renamed
    // away.
    auto remove_pending = [&](std::size_t from) {
        for (std::size_t i = from; i < pending.size(); ++i) {
            std::error_code ignored;
            std::filesystem::remove(pending[i], ignored);
        }
    };
    for (const auto& file : files) {
        // Recorded before the write, so that a file whose write fails halfway is also covered by
        // remove_pending(0).
        pending.push_back(pending_path_for(file.target));
        if (auto written = write_new_private_file(pending.back(), file.bytes); !written) {
            remove_pending(0);
            return std::unexpected(atomic_write_error("write", file.subject, pending.back(), written.error()));
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Skipped at i = 0: with three files it runs twice, before the second and before the third
        // rename.
        if (i > 0 && between_renames) between_renames();
        const auto& file = files[i];
        if (auto renamed = rename_over(pending[i], file.target); !renamed) {
            // Starts at i because this rename failed and its pending file is still there. With
            // three files and a failure at i = 1, the pending files 1 and 2 go and target 0 keeps
            // its new content.
            remove_pending(i);
            return std::unexpected(atomic_write_error("install", file.subject, file.target, renamed.error()));
        }
        // Each rename is made durable before the next, so that a crash
        // leaves a prefix of the order, never a later file without an
        // earlier one.
        if (auto synced = sync_directory(folder_of(file.target)); !synced) {
            // File i is already in place, so only the pending files after it are left to remove.
            remove_pending(i + 1);
            return std::unexpected(atomic_write_error("install", file.subject, file.target, synced.error()));
        }
    }
    return {};
}

std::expected<void, IoError> persist_record_atomically(const std::filesystem::path& folder, std::string_view final_name,
                                                       std::span<const std::uint8_t> record) {
    const std::filesystem::path pending = folder / "record.pending";
    const std::filesystem::path target = folder / final_name;
    // The fixed name also acts as a guard: while one writer's pending file exists, another call
    // for the same folder stops at this open, whatever its final_name.
    Descriptor file = create_private(pending);
    if (!file.valid()) {
        // Either a leftover of an earlier failure or a concurrent writer's
        // file: not ours to remove.
        return last_error();
    }
    // Used only after the open succeeded, which proves that this call made the pending file.
    auto remove_ours = [&](IoError error) {
        std::error_code ignored;
        std::filesystem::remove(pending, ignored);
        return std::unexpected(std::move(error));
    };
    if (auto written = write_sync_close(file, record); !written) {
        return remove_ours(written.error());
    }
    if (auto renamed = rename_over(pending, target); !renamed) {
        return remove_ours(renamed.error());
    }
    // A failure here is returned without cleanup, since the record already stands under its final
    // name.
    return sync_directory(folder);
}

namespace {

// fsync works on a read-only descriptor, so no write access is requested. The caller's extra flags
// narrow what may be opened: with O_DIRECTORY, a path that is not a folder fails at the open.
std::expected<void, IoError> sync_opened(const std::filesystem::path& path, int flags) {
    Descriptor dir(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags, 0666));
    if (!dir.valid()) {
        return last_error();
    }
    if (::fsync(dir.get()) != 0) {
        return last_error();
    }
    return dir.close();
}

}  // namespace

std::expected<void, IoError> sync_directory(const std::filesystem::path& folder) {
    return sync_opened(folder, O_DIRECTORY);
}

std::expected<void, IoError> sync_path(const std::filesystem::path& path) {
    return sync_opened(path, 0);
}

}  // namespace korvane::mesh_vpn::storage
