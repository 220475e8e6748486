/*
 * Carries one update from its signed manifest to the request that has it applied, keeping its
 * progress in context.transfer. begin_update checks the manifest, the administrators, the versions
 * and the updater's challenge, then creates the archive; artifact_chunk appends to it and, on the
 * last byte, has it unpacked and self-tested. commit_update then writes the apply request, while
 * abort_update and expire_transfer drop the transfer and its files. Requests after the first pass
 * through current_transfer, and the state moves from Receiving to Staged to ApplyRequested, or to
 * Failed or Aborted. File work is handed to blocking jobs and awaited.
 */
#include "mesh_vpn/management/update/update_requests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <span>
#include <vector>

#include "mesh_vpn/management/signed_record.hpp"
#include "mesh_vpn/storage/atomic_file.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/crypto/blake3_hasher.hpp"

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::mesh_vpn::management {

namespace {

namespace rt = platform::runtime;
using R = ManagementRejection;
using platform::io::OwnedFd;

std::unexpected<R> refuse(R code) {
    return std::unexpected(code);
}

ManagementResponse ack_of(const UpdateTransfer& transfer) {
    return payload::UpdateAck{update_ack(transfer)};
}

rt::Instant now_of(const ManagementHostContext& context) {
    return context.env.clock->now();
}

// The follow-up check: the transfer this request names, still within its
// deadlines and from the administrator who began it.
std::expected<UpdateTransfer*, R> current_transfer(ManagementHostContext& context, const Bytes32& sender,
                                                   const UpdateTransferRef& ref) {
    // With no transfer the record is null, which the check answers with Restarted.
    UpdateTransferRecord* record = context.transfer ? &context.transfer->record : nullptr;
    auto matched =
        management_request_matches_record(record, sender, ref.transfer_id, ref.manifest_digest, now_of(context));
    if (!matched) return refuse(matched.error());
    return &*context.transfer;
}

// How a manifest the record reader refused is answered.
R code_of_reader_error(const ManagementTransportError& error) {
    switch (error.kind) {
        case ManagementTransportError::Kind::Oversized: return R::Oversized;
        case ManagementTransportError::Kind::InvalidSignature: return R::InvalidSignature;
        default: return R::Malformed;
    }
}

// Both identities must stand in the same entry: one administrator's signing identity with
// another's transport identity does not match.
bool is_administrator(const config::ManagementSettings& settings, const Bytes32& signing, const Bytes32& transport) {
    return std::ranges::any_of(settings.administrators, [&](const config::ManagementAdministrator& administrator) {
        return administrator.signing_identity == signing && administrator.transport_identity == transport;
    });
}

// Creates "update.gz" exclusively (mode 0600) in the staging folder, which
// is made first when missing, and syncs the folder. A file it created is
// removed again when a later step fails, so a failed begin leaves nothing
// that would block the next one.
std::expected<OwnedFd, R> create_archive(const std::filesystem::path& update_dir) {
    if (!updater_ipc::prepare_staging_folder(update_dir)) return refuse(R::StorageFailure);
    const auto path = update_dir / apply::kUpdateArchiveName;
    OwnedFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) return refuse(R::StorageFailure);
    // The umask can clear bits from the mode given to open, so the mode is set again; the folder
    // sync makes the new name last through a crash.
    if (::fchmod(file.get(), 0600) != 0 || !storage::sync_directory(update_dir)) {
        file.reset();
        (void)::unlink(path.c_str());
        return refuse(R::StorageFailure);
    }
    return file;
}

// write may take fewer bytes than asked: of 1,000 bytes, a return of 600 leaves 400 for the next
// round. An interrupted call is repeated, and a return of 0 counts as failure so the loop cannot
// spin.
std::expected<void, R> append_durably(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return refuse(R::StorageFailure);
        data = data.subspan(static_cast<std::size_t>(wrote));
    }
    // Flushed before success is reported, so a chunk is counted and acknowledged only after its
    // bytes were synced.
    if (::fdatasync(fd) != 0) return refuse(R::StorageFailure);
    return {};
}

// The failures after which the received archive cannot become a candidate.
bool is_fatal_chunk_failure(R code) {
    return code == R::ArtifactHashMismatch || code == R::CompressionInvalid || code == R::StorageFailure ||
           code == R::SelfTestFailed || code == R::SizeMismatch || code == R::Oversized;
}

// The last byte arrived: the archive made durable, unpacked and checked,
// and the candidate self-tested.
rt::Task<std::expected<void, R>> finish_transfer(ManagementHostContext& context, UpdateTransfer& transfer) {
    const int fd = transfer.archive.get();
    auto syncing = apply::on_blocking_pool([fd]() -> std::expected<void, R> {
        if (::fsync(fd) != 0) return refuse(R::StorageFailure);
        return {};
    });
    if (auto synced = co_await std::move(syncing); !synced) co_return synced;
    // The job gets its own copies of the folder and manifest, so it does not reach into the
    // transfer from another thread.
    auto unpacking = apply::on_blocking_pool([dir = transfer.update_dir, manifest = transfer.manifest] {
        return apply::unpack_candidate_job(dir, manifest);
    });
    if (auto unpacked = co_await std::move(unpacking); !unpacked) co_return unpacked;
    auto testing =
        run_self_test(context.env, transfer.update_dir / apply::kCandidateName, transfer.manifest.desired_version);
    auto tested = co_await std::move(testing);
    if (!tested) co_return refuse(R::SelfTestFailed);
    // Set only after every step succeeded; artifact_chunk turns it into Staged, the state
    // commit_update requires.
    transfer.verified = true;
    co_return std::expected<void, R>{};
}

}  // namespace

rt::Task<ManagementResponse> begin_update(ManagementHostContext& context, const AcceptedManagementRequest& request,
                                          const Bytes32& boot_nonce) {
    // One transfer at a time: even a failed one blocks a new begin until context.transfer is
    // emptied.
    if (context.transfer) co_return refuse(R::Busy);
    const auto* begin = std::get_if<payload::BeginUpdate>(&request.record.request.payload);
    if (begin == nullptr) co_return refuse(R::Malformed);
    const Bytes32& sender = request.sender;
    const Bytes32& host_identity = context.host.settings.host_identity;

    // The manifest is a complete signed record nested in the request, so it goes through the full
    // reader for its own signature and signer role.
    auto read = read_signed_management_record(begin->signed_manifest);
    if (!read) co_return refuse(code_of_reader_error(read.error()));
    const ManagementRequestRecord& body = read->request;
    if (body.domain != ManagementDomain::SignedManifest) co_return refuse(R::Malformed);
    if (body.host_identity != host_identity) co_return refuse(R::WrongTarget);
    if (body.transport_identity != sender) co_return refuse(R::WrongTarget);
    const auto* carried = std::get_if<payload::ArtifactManifest>(&body.payload);
    // Platform values other than 1 and 2 are malformed; 2 is well formed and gets its own refusal
    // only after the signer has been checked.
    if (carried == nullptr || (carried->manifest.platform != 1 && carried->manifest.platform != 2))
        co_return refuse(R::Malformed);
    const ArtifactManifestRecord& manifest = carried->manifest;
    if (manifest.admin_signing_identity != read->signer_identity) co_return refuse(R::UnauthorizedSigner);
    // The manifest must name the nonce the caller passes for the session, so one signed for an
    // earlier session cannot start an update.
    if (!body.boot_nonce || *body.boot_nonce != boot_nonce) co_return refuse(R::StaleBoot);
    if (!is_administrator(context.host.settings, manifest.admin_signing_identity, sender))
        co_return refuse(R::UnauthorizedSigner);
    if (manifest.platform != 1) co_return refuse(R::UnsupportedPlatform);

    // The policy may have changed since the service started: the
    // administrator must still be one.
    if (!context.env.reload_settings) co_return refuse(R::ManagementDisabled);
    auto reloading = rt::spawn_blocking(context.env.reload_settings);
    auto reloaded = co_await reloading.join();
    if (!reloaded) co_return refuse(R::StorageFailure);
    if (!*reloaded) co_return refuse(R::ManagementDisabled);
    if ((*reloaded)->host_identity != host_identity ||
        !is_administrator(**reloaded, manifest.admin_signing_identity, sender))
        co_return refuse(R::UnauthorizedSigner);

    const auto own = parse_release_version(context.env.own_version);
    if (!own) co_return refuse(R::Malformed);
    // Newer first: the record reader already demands desired > expected, so
    // with the running version expected a not-newer build could never be
    // told apart from a wrong expectation.
    if (!(manifest.desired_version > *own)) co_return refuse(R::DowngradeRejected);
    if (manifest.expected_version != *own) co_return refuse(R::VersionConflict);

    auto reading = read_updater_status_at(context.env.updater);
    auto status_read = co_await std::move(reading);
    const auto* status = status_read ? std::get_if<lifecycle::RootStatus>(&*status_read) : nullptr;
    if (status == nullptr || !status->challenge) co_return refuse(R::HelperUnavailable);
    // The signed manifest must quote the helper's present generation and challenge, so it is good
    // for this one challenge and not for a later one.
    if (status->generation != manifest.helper_generation || status->challenge_remaining_seconds == 0 ||
        *status->challenge != manifest.helper_challenge)
        co_return refuse(R::ChallengeExpired);
    const rt::Instant now = now_of(context);
    // Whichever is shorter counts, the time the helper reports or kChallengeLimit, so a large
    // reported value cannot stretch the transfer's life.
    const auto remaining = std::min<std::uint64_t>(status->challenge_remaining_seconds, kChallengeLimit.count());
    const rt::Instant challenge_deadline = now + std::chrono::seconds(remaining);

    // The file is made last, after every refusal above, so a refused begin leaves no archive
    // behind.
    auto creating = apply::on_blocking_pool([dir = context.update_dir] { return create_archive(dir); });
    auto archive = co_await std::move(creating);
    if (!archive) co_return refuse(archive.error());

    UpdateTransfer transfer{
        .manifest_record = std::move(*read),
        .manifest = manifest,
        .record = {},
        .update_dir = context.update_dir,
        .archive = std::move(*archive),
        .received_bytes = 0,
        .next_sequence = 0,
        .verified = false,
        .state = UpdateState::Receiving,
    };
    // manifest_bytes holds the signed body, not the whole record, so the digest that later
    // requests quote is the one the administrator signed.
    transfer.record = UpdateTransferRecord{.transfer_id = transfer.manifest.transfer_id,
                                           .administrator = sender,
                                           .manifest_bytes = transfer.manifest_record.body_bytes,
                                           .idle_deadline = now + kTransferIdleLimit,
                                           .challenge_deadline = challenge_deadline};
    context.transfer.emplace(std::move(transfer));
    co_return ack_of(*context.transfer);
}

// Changes nothing, not even the idle deadline, and does not look at the state, so a failed
// transfer can still be queried.
ManagementResponse resume_update(ManagementHostContext& context, const Bytes32& sender,
                                 const UpdateTransferRef& transfer) {
    auto current = current_transfer(context, sender, transfer);
    if (!current) return refuse(current.error());
    return ack_of(**current);
}

rt::Task<ManagementResponse> artifact_chunk(ManagementHostContext& context, const Bytes32& sender,
                                            const ArtifactChunkRecord& chunk) {
    auto current = current_transfer(context, sender, UpdateTransferRef{chunk.transfer_id, chunk.manifest_digest});
    if (!current) co_return refuse(current.error());
    // The reference and the chunk's data are used across suspensions, so both must stay in place
    // until this coroutine ends.
    UpdateTransfer& transfer = **current;
    const ArtifactManifestRecord& manifest = transfer.manifest;
    // Staged passes too, so a repeated chunk can still be acknowledged after the last one
    // completed the archive.
    if (transfer.state != UpdateState::Receiving && transfer.state != UpdateState::Staged) co_return refuse(R::Busy);
    if (chunk.sequence > transfer.next_sequence) co_return refuse(R::OutOfOrder);
    if (chunk.offset != std::uint64_t{chunk.sequence} * manifest.chunk_size) co_return refuse(R::InvalidOffset);
    const auto digest = relay::crypto::blake3_hash(chunk.data);
    if (!std::ranges::equal(digest, chunk.chunk_blake3)) co_return refuse(R::ChunkHashMismatch);
    // With chunk size 1,000 and compressed size 2,500, chunk 2 starts at 2,000 and must hold
    // min(1,000, 500) = 500 bytes. The offset test comes before the subtraction, which would wrap
    // for an offset past the end.
    if (chunk.sequence >= manifest.total_chunks || chunk.offset > manifest.compressed_size ||
        chunk.data.size() != std::min<std::uint64_t>(manifest.chunk_size, manifest.compressed_size - chunk.offset))
        co_return refuse(R::SizeMismatch);

    // A lower sequence is a repeat: with 3 expected next, chunk 1 is checked again but not
    // written, and only the acknowledgement and idle deadline follow.
    if (chunk.sequence == transfer.next_sequence) {
        if (transfer.verified) co_return refuse(R::OutOfOrder);
        // Fatal failures from here on: what was received can no longer
        // become a candidate, so the transfer stays failed.
        auto fail = [&transfer](R code) {
            transfer.state = UpdateState::Failed;
            return refuse(code);
        };
        // The counters are checked before the write, so the file never
        // holds bytes they do not count.
        std::uint64_t received = 0;
        if (__builtin_add_overflow(transfer.received_bytes, chunk.data.size(), &received))
            co_return refuse(R::SizeMismatch);
        if (transfer.next_sequence == std::numeric_limits<std::uint32_t>::max()) co_return refuse(R::OutOfOrder);
        auto appending =
            apply::on_blocking_pool([fd = transfer.archive.get(), data = std::span<const std::uint8_t>(chunk.data)] {
                return append_durably(fd, data);
            });
        if (auto appended = co_await std::move(appending); !appended) co_return fail(appended.error());
        transfer.received_bytes = received;
        transfer.next_sequence += 1;
        if (transfer.received_bytes == manifest.compressed_size) {
            auto finishing = finish_transfer(context, transfer);
            auto finished = co_await std::move(finishing);
            if (!finished) {
                if (is_fatal_chunk_failure(finished.error())) co_return fail(finished.error());
                co_return refuse(finished.error());
            }
        }
    }
    // Counted from the end of the work, so a slow write or self-test does not eat into the idle
    // time; the challenge deadline stays as it was.
    transfer.record.idle_deadline = now_of(context) + kTransferIdleLimit;
    if (transfer.verified) transfer.state = UpdateState::Staged;
    co_return ack_of(transfer);
}

rt::Task<ManagementResponse> commit_update(ManagementHostContext& context, const Bytes32& sender,
                                           const UpdateTransferRef& ref) {
    auto current = current_transfer(context, sender, ref);
    if (!current) co_return refuse(current.error());
    UpdateTransfer& transfer = **current;
    if (transfer.state != UpdateState::Staged) co_return refuse(R::Busy);
    auto writing = rt::spawn_blocking(
        [record = LifecycleRecord{lifecycle::ApplyRequest{transfer.manifest_record.record_bytes}},
         inbox = context.env.updater.inbox] { return updater_ipc::write_apply_request(record, inbox); });
    auto written = co_await writing.join();
    // The state is still Staged here, so a failed write can be followed by another commit.
    if (!written || !*written) co_return refuse(R::StorageFailure);
    transfer.state = UpdateState::ApplyRequested;
    // Both deadlines restart together, so resume goes on answering for kChallengeLimit after the
    // commit, while chunks, commits and aborts get Busy.
    const rt::Instant until = now_of(context) + kChallengeLimit;
    transfer.record.challenge_deadline = until;
    transfer.record.idle_deadline = until;
    co_return ack_of(transfer);
}

rt::Task<ManagementResponse> abort_update(ManagementHostContext& context, const Bytes32& sender,
                                          const UpdateTransferRef& ref) {
    auto current = current_transfer(context, sender, ref);
    if (!current) co_return refuse(current.error());
    if ((*current)->state == UpdateState::ApplyRequested) co_return refuse(R::Busy);
    // Moved out before the first suspension, so other requests find no transfer while the files
    // are being removed. From the reset on, current points at nothing usable.
    UpdateTransfer transfer = std::move(*context.transfer);
    context.transfer.reset();
    transfer.state = UpdateState::Aborted;
    const UpdateAckRecord ack = update_ack(transfer);
    transfer.archive.reset();
    auto removing = apply::remove_staged_files(transfer.update_dir);
    if (auto removed = co_await std::move(removing); !removed) co_return refuse(removed.error());
    context.last_outcome = TerminalOutcome{UpdateState::Aborted, transfer.record.transfer_id, std::nullopt};
    co_return payload::UpdateAck{ack};
}

// The deadlines are not tested here; the caller decides that the transfer has run out. No transfer
// counts as success.
rt::Task<apply::StagingResult<void>> expire_transfer(ManagementHostContext& context) {
    if (!context.transfer) co_return apply::StagingResult<void>{};
    UpdateTransfer transfer = std::move(*context.transfer);
    context.transfer.reset();
    transfer.archive.reset();
    // Recorded before the removal, so the timeout is remembered even when deleting the files
    // fails; that failure goes back to the caller.
    context.last_outcome = TerminalOutcome{UpdateState::Failed, transfer.record.transfer_id, R::TimedOut};
    auto removing = apply::remove_staged_files(transfer.update_dir);
    co_return co_await std::move(removing);
}

}  // namespace korvane::mesh_vpn::management
