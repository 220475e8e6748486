// The update requests a Home host answers: BeginUpdate opens the one
// transfer with a signed artifact manifest, ArtifactChunk appends the
// compressed build in order (made durable before it is acknowledged; the
// last one unpacks and self-tests the candidate), ResumeUpdate tells where
// the transfer stands, CommitUpdate hands the staged build to the updater
// and AbortUpdate drops the transfer and its files. Each check answers its
// own rejection code, in a fixed order; file work runs on the blocking pool
// and is awaited by the management host task.
#pragma once

#include "mesh_vpn/management/host/context/management_host_context.hpp"
#include "mesh_vpn/management/receiver/management_intake.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::management {

// `request` passed the intake and the session check; `boot_nonce` is its
// session's.
platform::runtime::Task<ManagementResponse> begin_update(ManagementHostContext& context,
                                                         const AcceptedManagementRequest& request,
                                                         const Bytes32& boot_nonce);
platform::runtime::Task<ManagementResponse> artifact_chunk(ManagementHostContext& context, const Bytes32& sender,
                                                           const ArtifactChunkRecord& chunk);
ManagementResponse resume_update(ManagementHostContext& context, const Bytes32& sender,
                                 const UpdateTransferRef& transfer);
platform::runtime::Task<ManagementResponse> commit_update(ManagementHostContext& context, const Bytes32& sender,
                                                          const UpdateTransferRef& transfer);
platform::runtime::Task<ManagementResponse> abort_update(ManagementHostContext& context, const Bytes32& sender,
                                                         const UpdateTransferRef& transfer);

// Ends the transfer whose deadline passed: its files removed, the outcome
// failed with TimedOut. A removal failure is returned (the transfer is
// gone either way).
platform::runtime::Task<apply::StagingResult<void>> expire_transfer(ManagementHostContext& context);

}  // namespace korvane::mesh_vpn::management
