#!/usr/bin/env python3
"""A stand-in for the account service, for tests only.

Serves HTTPS on 127.0.0.1 (a port of the system's choosing, written to
--port-file), answers exactly the scripted answers of --script in order and
then exits; it also exits once --time-limit seconds have passed. Every
request is checked the way the account service checks a host report (path,
content type, compact body with its member order, the bearer identity proof
with its header bytes, claim order, lifetime, audience, scope, receipt and
Ed25519 signature against --public-key) and logged as one JSON line to
--requests-log with the problems found.

Each scripted answer is an object: "status"; "body" (text, default empty);
"headers" (list of [name, value]); "content_length" (the Content-Length
value to send instead of the body's length); "chunked" (send the body in
chunks of 4,096 bytes); "silent" (never answer: wait until the client goes);
"hold_file" (wait until this file exists before answering).
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import ssl
import sys
import time

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
CLAIM_ORDER = ["iss", "sub", "aud", "iat", "exp", "jti", "scope", "receipt_sha256"]
HEADER_BYTES = b'{"alg":"EdDSA","typ":"JWT"}'


def b64url(text):
    if "=" in text or not re.fullmatch(r"[A-Za-z0-9_-]*", text):
        raise ValueError("not unpadded URL-safe Base64")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def ordered(pairs):
    return pairs


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def check_body(body, problems):
    try:
        pairs = json.loads(body, object_pairs_hook=ordered)
    except ValueError as error:
        problems.append("body is not JSON: %s" % error)
        return
    if [k for k, _ in pairs] != ["display_name", "approved_clients"]:
        problems.append("body members out of order: %s" % [k for k, _ in pairs])
        return
    plain = json.loads(body)
    for element in json.loads(body, object_pairs_hook=ordered)[1][1]:
        if [k for k, _ in element] != ["identity", "name"]:
            problems.append("client members out of order")
    if compact(plain) != body:
        problems.append("body is not compact")


def check_proof(authorization, body, args, problems):
    if not authorization.startswith("Bearer "):
        problems.append("no bearer proof")
        return
    parts = authorization[len("Bearer "):].split(".")
    if len(parts) != 3:
        problems.append("proof has %d parts" % len(parts))
        return
    try:
        header, claims_bytes, signature = (b64url(p) for p in parts)
    except ValueError as error:
        problems.append(str(error))
        return
    if header != HEADER_BYTES:
        problems.append("proof header is %r" % header)
    pairs = json.loads(claims_bytes, object_pairs_hook=ordered)
    if [k for k, _ in pairs] != CLAIM_ORDER:
        problems.append("claims out of order: %s" % [k for k, _ in pairs])
    claims = dict(pairs)
    if compact(claims) != claims_bytes:
        problems.append("claims are not compact")
    if claims.get("iss") != args.issuer or claims.get("sub") != args.issuer:
        problems.append("issuer is %r" % claims.get("iss"))
    if claims.get("aud") != args.audience:
        problems.append("audience is %r" % claims.get("aud"))
    if claims.get("exp", 0) - claims.get("iat", 0) != 60:
        problems.append("lifetime is not 60 s")
    if abs(claims.get("iat", 0) - time.time()) > 300:
        problems.append("issued at %r" % claims.get("iat"))
    if not UUID_V4.match(str(claims.get("jti"))):
        problems.append("jti is %r" % claims.get("jti"))
    if claims.get("scope") != "home:metadata":
        problems.append("scope is %r" % claims.get("scope"))
    if claims.get("receipt_sha256") != hashlib.sha256(body).hexdigest():
        problems.append("receipt does not match the body")
    key = Ed25519PublicKey.from_public_bytes(bytes.fromhex(args.public_key))
    try:
        key.verify(signature, (parts[0] + "." + parts[1]).encode())
    except InvalidSignature:
        problems.append("signature does not verify")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        server = self.server
        answer = server.script[server.answered]
        server.answered += 1
        if server.answered >= len(server.script):
            self.close_connection = True
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        problems = []
        if self.path != server.args.path:
            problems.append("path is %s" % self.path)
        if self.headers.get("Content-Type") != "application/json":
            problems.append("content type is %r" % self.headers.get("Content-Type"))
        check_body(body, problems)
        try:
            check_proof(self.headers.get("Authorization", ""), body, server.args, problems)
        except Exception as error:  # a malformed proof is a finding, not a crash
            problems.append("proof unreadable: %r" % error)
        with open(server.args.requests_log, "a") as log:
            log.write(json.dumps({"path": self.path, "body": body.decode("utf-8", "replace"),
                                  "problems": problems}) + "\n")
        hold = answer.get("hold_file")
        while hold and not os.path.exists(hold) and time.monotonic() < server.deadline:
            time.sleep(0.01)
        if answer.get("silent"):
            self.close_connection = True
            self.connection.settimeout(max(0.1, server.deadline - time.monotonic()))
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass
            return
        self.send_answer(answer)

    def send_answer(self, answer):
        payload = answer.get("body", "").encode()
        self.send_response_only(answer["status"])
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if answer.get("chunked"):
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", answer.get("content_length", str(len(payload))))
        self.end_headers()
        if answer.get("chunked"):
            for start in range(0, len(payload), 4096):
                chunk = payload[start:start + 4096]
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(payload)
        self.wfile.flush()


def main():
    parser = argparse.ArgumentParser()
    for name in ["--cert", "--key", "--script", "--port-file", "--requests-log", "--public-key", "--audience",
                 "--issuer", "--path"]:
        parser.add_argument(name, required=True)
    parser.add_argument("--time-limit", type=float, default=60.0)
    args = parser.parse_args()
    with open(args.script) as script_file:
        script = json.load(script_file)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    Handler.timeout = args.time_limit
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.timeout = 0.2
    server.script = script
    server.answered = 0
    server.args = args
    server.deadline = time.monotonic() + args.time_limit
    args.audience = args.audience.replace(":PORT", ":%d" % server.server_address[1])
    with open(args.port_file + ".part", "w") as port_file:
        port_file.write(str(server.server_address[1]))
    os.rename(args.port_file + ".part", args.port_file)
    while server.answered < len(script) and time.monotonic() < server.deadline:
        server.handle_request()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
