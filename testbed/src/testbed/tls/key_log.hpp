// A TLS key log in the NSS key log format ("<label> <client random>
// <secret>", hexadecimal), so that an independent decoder such as tshark can
// read a test's QUIC packets. One file may serve several sessions on several
// threads.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdio>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "testbed/tls/tls_error.hpp"

namespace korvane::testbed::tls {

class KeyLog {
public:
    // Opens `path` for appending.
    static std::expected<std::shared_ptr<KeyLog>, TlsError> open(const std::string& path);
    ~KeyLog();
    KeyLog(const KeyLog&) = delete;
    KeyLog& operator=(const KeyLog&) = delete;

    // Writes every secret `session` derives from now on into `log`, until
    // `detach`. The session does not keep the log open.
    static void attach(const std::shared_ptr<KeyLog>& log, gnutls_session_t session);
    static void detach(gnutls_session_t session);

    void write(gnutls_session_t session, const char* label, const gnutls_datum_t& secret);

private:
    explicit KeyLog(std::FILE* file) : file_(file) {}
    std::mutex mutex_;
    std::FILE* file_;
};

}  // namespace korvane::testbed::tls
