/*
 * Seals one password per saved connection with AES-256-GCM and keeps it as a text record of
 * version, nonce and ciphertext, the last two in Base64. Saving and loading both start from
 * home_access_secret_paths, whose label is passed as associated data, so a record opens only for
 * the connection path it was sealed for. Saving may create the shared key, while loading only
 * reads it. Loading checks the record's size, version and field lengths before decrypting, and the
 * password itself afterwards.
 */
#include "mesh_vpn/storage/home_access_password.hpp"

#include "mesh_vpn/config/config_loading.hpp"
#include "mesh_vpn/config/stored_records.hpp"
#include "mesh_vpn/storage/atomic_file.hpp"
#include "mesh_vpn/storage/file_reading.hpp"
#include "mesh_vpn/storage/home_access_key.hpp"
#include "mesh_vpn/text/text_rules.hpp"
#include "platform/records/document.hpp"
#include "relay/crypto/aes_gcm.hpp"
#include "relay/crypto/base64_text.hpp"
#include "relay/crypto/secure_random.hpp"

namespace korvane::mesh_vpn::storage {
namespace {

using E = HomeAccessSecretError;
using relay::crypto::Base64Alphabet;
using relay::crypto::GcmNonce;

// GCM output is as long as its input plus the tag, so this limit admits a password of the greatest
// allowed length and nothing longer.
static_assert(kMaxHomeAccessCiphertext == kMaxHomeAccessPasswordBytes + relay::crypto::kGcmTagSize);

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::unexpected<E> record_invalid() {
    return std::unexpected(E{E::RecordInvalid{}});
}

}  // namespace

// The limit counts bytes, not characters, so a password with multi-byte characters reaches it
// sooner.
bool is_valid_home_access_password(std::string_view password) {
    return !password.empty() && password.size() <= kMaxHomeAccessPasswordBytes && text::is_printable(password);
}

std::expected<std::optional<config::SecretText>, HomeAccessSecretError> load_home_access_password(
    const std::filesystem::path& app_folder, const std::filesystem::path& connection) {
    const auto paths = home_access_secret_paths(app_folder, connection);
    if (!paths) {
        return std::unexpected(E{paths.error()});
    }
    const auto text = read_file_bounded(paths->record, kMaxHomeAccessRecordSize);
    if (!text) {
        return std::unexpected(E{E::FileStep{"read", paths->record, text.error()}});
    }
    // No record means that no password was saved, which is a normal result. The key file is not
    // looked at in that case.
    if (!*text) {
        return std::optional<config::SecretText>{};
    }
    // The read returns up to one byte more than the maximum, so a larger size means the file was
    // too long and the text may be cut off.
    if ((*text)->size() > kMaxHomeAccessRecordSize || !text::scalar_count(**text)) {
        return record_invalid();
    }
    const auto record = platform::records::read_record_document<config::EncryptedSecret>(**text);
    if (!record || record->version != 1) {
        return record_invalid();
    }
    const auto nonce = relay::crypto::base64_decode_padded(record->nonce, Base64Alphabet::Standard);
    const auto sealed = relay::crypto::base64_decode_padded(record->ciphertext, Base64Alphabet::Standard);
    // These bounds protect the fixed-size buffers below: the nonce is copied into an array of
    // exactly its size, and the decrypted bytes go into a buffer of kMaxHomeAccessCiphertext.
    if (!nonce || nonce->size() != GcmNonce{}.size() || !sealed || sealed->size() > kMaxHomeAccessCiphertext) {
        return record_invalid();
    }
    auto key = read_home_access_key(paths->key);
    if (!key) {
        return std::unexpected(key.error());
    }
    // A record without its key is an error, not "no password". Creating a key here would not help,
    // because a new one cannot open the old record.
    if (!*key) {
        return std::unexpected(E{E::KeyInvalid{paths->key}});
    }
    GcmNonce nonce_bytes{};
    std::copy(nonce->begin(), nonce->end(), nonce_bytes.begin());
    // Must precede the subtraction below, which is unsigned: a ciphertext of 0 bytes minus the tag
    // size would wrap to a huge length.
    if (sealed->size() < relay::crypto::kGcmTagSize) {
        return std::unexpected(E{E::DecryptFailed{}});
    }
    relay::crypto::SecretBytes<kMaxHomeAccessCiphertext> plain;  // wiped on every path
    const auto plain_span = std::span(plain.data(), sealed->size() - relay::crypto::kGcmTagSize);
    // A wrong key, a changed record and a label of another connection all fail the same tag check,
    // so the error cannot tell them apart.
    if (!relay::crypto::Aes256Gcm(**key).open(nonce_bytes, *sealed, plain_span, bytes_of(paths->label))) {
        return std::unexpected(E{E::DecryptFailed{}});
    }
    const std::string_view password(reinterpret_cast<const char*>(plain_span.data()), plain_span.size());
    // A ciphertext of exactly the tag size decrypts to an empty password, which is refused here.
    if (!is_valid_home_access_password(password)) {
        return record_invalid();
    }
    return std::optional<config::SecretText>(config::SecretText(password));
}

std::expected<void, HomeAccessSecretError> store_home_access_password(
    const std::filesystem::path& app_folder, const std::filesystem::path& connection,
    const std::optional<config::SecretText>& password) {
    const auto paths = home_access_secret_paths(app_folder, connection);
    if (!paths) {
        return std::unexpected(E{paths.error()});
    }
    // No password means forget the saved one. Only this connection's record goes; the key stays
    // because other connections' records depend on it, and a missing record counts as success.
    if (!password) {
        std::error_code error;
        std::filesystem::remove(paths->record, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            return std::unexpected(E{E::FileStep{"remove", paths->record, errors::IoError{error, {}}}});
        }
        return {};
    }
    std::error_code folder_error;
    std::filesystem::create_directories(app_folder, folder_error);
    if (folder_error) {
        return std::unexpected(E{E::FileStep{"create", app_folder, errors::IoError{folder_error, {}}}});
    }
    // The key is in place before the record is written, so a failure in between leaves a key
    // without a record, which loading treats as nothing saved.
    auto key = read_or_create_home_access_key(paths->key);
    if (!key) {
        return std::unexpected(key.error());
    }
    GcmNonce nonce{};
    // Drawn anew for each save: the key is shared and long-lived, and using a GCM nonce twice
    // under one key would expose the passwords and allow forged records.
    relay::crypto::fill_secure_random(nonce);
    const auto plain = bytes_of(password->view());
    // Holds the ciphertext followed by room for the tag, the same layout that loading splits again
    // by size.
    std::vector<std::uint8_t> sealed(plain.size() + relay::crypto::kGcmTagSize);
    if (!relay::crypto::Aes256Gcm(*key).seal(nonce, plain, sealed, bytes_of(paths->label))) {
        return std::unexpected(E{E::EncryptFailed{}});
    }
    // The 1 is the version that loading insists on; a change to the format has to be made on both
    // sides.
    const config::EncryptedSecret record{1, relay::crypto::base64_encode_padded(nonce, Base64Alphabet::Standard),
                                         relay::crypto::base64_encode_padded(sealed, Base64Alphabet::Standard)};
    const auto text = platform::records::write_record_document(record);
    if (!text) {
        return std::unexpected(E{E::EncryptFailed{}});
    }
    // The old record stays readable until the new one is complete, so a failed write does not lose
    // the earlier password.
    if (auto written = write_file_atomically(paths->record, bytes_of(*text), "encrypted Home access password");
        !written) {
        return std::unexpected(E{written.error()});
    }
    return {};
}

// Looks in the program's own config folder rather than a folder passed in, and finds the file by
// the same path id as the records above. Nothing is read or carried over, and a file that is
// already gone counts as success, so repeated calls are fine.
std::expected<void, errors::ServiceError> remove_legacy_password_file(const std::filesystem::path& config_file) {
    const auto id = connection_file_id(config_file);
    if (!id) {
        return std::unexpected(errors::ServiceError{
            errors::ServiceError::Config{"cannot resolve config path: " + errors::to_string(id.error())}});
    }
    const auto folder = config::config_app_dir();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    const auto legacy = *folder / ("password-" + *id + ".toml");
    std::error_code error;
    std::filesystem::remove(legacy, error);
    if (error && error != std::errc::no_such_file_or_directory) {
        return std::unexpected(errors::ServiceError{errors::ServiceError::Config{
            "cannot remove saved password " + legacy.string() + ": " + errors::to_string(errors::IoError{error, {}})}});
    }
    return {};
}

}  // namespace korvane::mesh_vpn::storage
