/*
 * Routes the secrets GnuTLS reports for a session to the log attached to it. GnuTLS calls back
 * with just the session, so a process-wide map leads from there to the log. One mutex guards that
 * map and another, in each log, guards its file; they are not held together.
 */
#include "testbed/tls/key_log.hpp"

#include <map>

namespace korvane::testbed::tls {

namespace {

// GnuTLS's session pointer belongs to libngtcp2's crypto helper, so the log
// of each session is found here.
std::mutex registry_mutex;
std::map<gnutls_session_t, std::weak_ptr<KeyLog>>& registry() {
    static std::map<gnutls_session_t, std::weak_ptr<KeyLog>> logs;
    return logs;
}

// Takes a strong reference under the lock and writes after releasing it, so the file stays open
// during the write and slow output does not block other sessions' lookups. A detached session or a
// dropped log is no error: the secret is skipped.
int on_secret(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
    std::shared_ptr<KeyLog> log;
    {
        std::lock_guard lock(registry_mutex);
        if (auto found = registry().find(session); found != registry().end()) {
            log = found->second.lock();
        }
    }
    if (log) {
        log->write(session, label, *secret);
    }
    return 0;
}

void write_hex(std::FILE* file, const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        std::fprintf(file, "%02x", bytes[i]);
    }
}

}  // namespace

std::expected<std::shared_ptr<KeyLog>, TlsError> KeyLog::open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) {
        return std::unexpected(TlsError{TlsErrorKind::KeyLog, path});
    }
    return std::shared_ptr<KeyLog>(new KeyLog(file));
}

KeyLog::~KeyLog() {
    std::fclose(file_);
}

// Registers the log before the callback, so the first secret already finds it. Attaching again
// replaces the earlier log.
void KeyLog::attach(const std::shared_ptr<KeyLog>& log, gnutls_session_t session) {
    {
        std::lock_guard lock(registry_mutex);
        registry()[session] = log;
    }
    gnutls_session_set_keylog_function(session, on_secret);
}

// The callback stays installed but then finds no entry. Call this before the session is freed,
// since a later session could get the same address.
void KeyLog::detach(gnutls_session_t session) {
    std::lock_guard lock(registry_mutex);
    registry().erase(session);
}

void KeyLog::write(gnutls_session_t session, const char* label, const gnutls_datum_t& secret) {
    gnutls_datum_t client_random{};
    gnutls_datum_t server_random{};
    gnutls_session_get_random(session, &client_random, &server_random);
    // Held for the whole line, so lines from several threads do not mix.
    std::lock_guard lock(mutex_);
    std::fprintf(file_, "%s ", label);
    write_hex(file_, client_random.data, client_random.size);
    std::fputc(' ', file_);
    write_hex(file_, secret.data, secret.size);
    std::fputc('\n', file_);
    // Lets a reader see the line while the log is still open.
    std::fflush(file_);
}

}  // namespace korvane::testbed::tls
