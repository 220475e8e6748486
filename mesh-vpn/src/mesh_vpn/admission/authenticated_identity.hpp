// The identity of a client as its authenticated peer session proved it:
// the parsed public key and its canonical identity text. Admission keys
// its tables, lists and limits by this, never by a text the client states.
#pragma once

#include <string>
#include <utility>

#include "relay/crypto/identity_key.hpp"

namespace korvane::mesh_vpn::admission {

class AuthenticatedIdentity {
public:
    // `key` is the public key the peer session was authenticated with.
    explicit AuthenticatedIdentity(relay::crypto::ParsedPublicKey key) : key_(std::move(key)), text_(key_.text()) {}

    const relay::crypto::ParsedPublicKey& key() const { return key_; }
    // The 43-character identity text of the key.
    const std::string& text() const { return text_; }

    friend bool operator==(const AuthenticatedIdentity& a, const AuthenticatedIdentity& b) { return a.key_ == b.key_; }

private:
    relay::crypto::ParsedPublicKey key_;
    std::string text_;
};

}  // namespace korvane::mesh_vpn::admission
