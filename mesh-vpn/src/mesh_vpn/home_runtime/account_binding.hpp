// The Home host's account binding: the file "korvane-account.fb" in the host
// configuration folder ("RLHA"), which binds this host to one host entry of
// the user's account. The program only reads it. The file is opened without
// following a symbolic link and trusted only as a private regular file of
// the folder's owner, 8 to 2,048 bytes; its buffer must be verified, name
// this host's own public key and carry a 16-byte host identifier. The
// configuration changes only once every check passed.
//
// This reader is separate from the Home connection code's, which shares the
// file identifier but not the format.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "mesh_vpn/config/app_config.hpp"
#include "mesh_vpn/errors/service_error.hpp"
#include "relay/crypto/identity_key.hpp"
#include "wire/buffer_verifier.hpp"

namespace korvane::mesh_vpn::home_runtime {

inline constexpr std::string_view kAccountBindingFileName = "korvane-account.fb";
inline constexpr std::size_t kMinAccountBindingBytes = 8;
inline constexpr std::size_t kMaxAccountBindingBytes = 2'048;

// The account binding reader's refusal of a binding buffer that failed
// FlatBuffers verification: a service-state error with a fixed text, the
// verifier's own details deliberately left out.
errors::ServiceError invalid_account_binding_error(const korvane::wire::VerifyError& error);

// The bytes of a binding file, checked as a binding of the host whose
// public key is `host_key`: the configuration's account section on success.
std::expected<config::KorvaneHostConfig, errors::ServiceError> parse_account_binding(
    std::span<const std::uint8_t> bytes, const relay::crypto::PublicKeyBytes& host_key);

// Reads `folder`/korvane-account.fb into `config.kor_vane` and runs the
// configuration's start check (`validate_gateway_config`). A missing file
// is success with `config` untouched. This host's key comes from the
// identity file that `config.identity_path` names.
std::expected<void, errors::ServiceError> read_account_binding(const std::filesystem::path& folder,
                                                               config::AppConfig& config);

}  // namespace korvane::mesh_vpn::home_runtime
