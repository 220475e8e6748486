// korvane-test-admin: an administrator of a Home host in a process of its
// own, for the tests that manage a host over real relays. It joins the relay
// network as a relay client under the administrator's transport identity
// (the seed relays built into the program, as every device does), signs
// management records with the administrator's keys, sends them to the
// host's identity and prints each answer, once its signature and addressing
// checked out, as one JSON line. Built with the tests only; never installed
// or linked into the programs.
//
//   korvane-test-admin --signing-key <file> --transport-key <file> --host <identity>
//                      [--answer-wait <seconds>]
//
// The key files are identity files (a 32-byte Ed25519 seed, mode 0600), the
// two keys the host's management settings name for this administrator.
// Commands, one per line on standard input:
//
//   info                              opens (or reopens) the management session
//   begin <file> <desired> [<expected>]
//                                     offers <file>, compressed, as version
//                                     <desired> (major.minor.patch) for a host
//                                     running <expected> (by default the version
//                                     the last host information reported),
//                                     bound to the last reported challenge
//   chunk <sequence>                  sends one chunk of the offered archive
//   chunks                            sends every chunk from the next one the
//                                     host expects, stopping at a refusal, and
//                                     prints the last answer only (with
//                                     "chunks_sent")
//   resume | commit | abort           the follow-ups of the transfer
//   save <file>                       writes the last record sent to <file>
//   send <file>                       sends the record in <file> again as it is
//
// Each command prints one line, an object whose first key is "command" (the
// command it answers): "answer" is "HostInfo", "UpdateAck", "Reject" or "none" (no
// answer within the wait, 20 s unless given), with the answer's fields;
// "record_blake3" is the digest of the whole answer record, so that a
// repeated answer can be told byte for byte. Without an answer in time the
// record is sent once more over a new session with the host (a restarted
// host has lost the old one) before "none" is printed. A command that could not be
// sent prints {"command":…,"error":…}. It prints "identity <identity text>"
// at start and "ready" once it has joined the relay. Exit status 0 when
// standard input ended, 1 when it could not join, 2 on a command-line error.

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete; the runtime's
// headers instantiate it, so the warning is switched off before them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "corvat/network/network_manager.hpp"
#include "corvat/network/peer_session_operations.hpp"
#include "corvat/network/service/service_operations.hpp"
#include "mesh_vpn/config/seed_relays.hpp"
#include "mesh_vpn/identity/identity_file.hpp"
#include "mesh_vpn/management/management_rejection.hpp"
#include "mesh_vpn/management/signed_record.hpp"
#include "mesh_vpn/mesh/mesh_engine.hpp"
#include "mesh_vpn/mesh/mesh_send.hpp"
#include "mesh_vpn/mesh/mesh_start.hpp"
#include "mesh_vpn/telemetry/status_hub.hpp"
#include "platform/logging/logger.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "relay/access_control/access_control.hpp"
#include "relay/circuit/circuit_manager.hpp"
#include "relay/crypto/blake3_hasher.hpp"
#include "relay/crypto/openssl_handles.hpp"

namespace {

namespace fs = std::filesystem;
namespace mv = korvane::mesh_vpn;
namespace mg = korvane::mesh_vpn::management;
namespace rt = korvane::platform::runtime;
namespace crypto = korvane::relay::crypto;
using json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kUsage =
    "usage: korvane-test-admin --signing-key <file> --transport-key <file> --host <identity>"
    " [--answer-wait <seconds>]\n";
// What the host takes: every chunk but the last holds exactly this much.
constexpr std::uint32_t kChunkSize = 49'152;
// How long a record is sent again while no circuit reaches the host.
constexpr auto kSendPatience = std::chrono::seconds(90);

void print_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int fail(const std::string& text) {
    std::fprintf(stderr, "korvane-test-admin: %s\n", text.c_str());
    return 1;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

std::string version_text(const mg::ReleaseVersion& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

std::optional<mg::ReleaseVersion> parse_version(const std::string& text) {
    mg::ReleaseVersion version;
    char dot1 = 0;
    char dot2 = 0;
    std::istringstream in(text);
    if (!(in >> version.major >> dot1 >> version.minor >> dot2 >> version.patch) || dot1 != '.' || dot2 != '.' ||
        in.peek() != std::char_traits<char>::eof())
        return std::nullopt;
    return version;
}

std::string rejection_name(std::uint8_t wire) {
    if (wire == 0 || wire > 33) return "code " + std::to_string(wire);
    return std::string(mg::debug_form(static_cast<mg::ManagementRejection>(wire - 1)));
}

mg::Bytes32 random_bytes32() {
    mg::Bytes32 bytes{};
    crypto::detail::fill_random(bytes);
    return bytes;
}

std::optional<Bytes> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// One gzip member of `payload`, as an administrator's build tooling makes
// the archive.
std::optional<Bytes> gzip_member(std::span<const std::uint8_t> payload) {
    z_stream stream{};
    if (::deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    Bytes out(::deflateBound(&stream, payload.size()) + 64);
    stream.next_in = const_cast<Bytef*>(payload.data());
    stream.avail_in = static_cast<uInt>(payload.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = ::deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    ::deflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

json host_info_fields(const mg::HostInfoRecord& info) {
    json fields;
    fields["release_version"] = version_text(info.release_version);
    fields["platform"] = info.platform;
    fields["management_version"] = info.management_version;
    fields["helper_available"] = info.helper_available;
    fields["update_state"] = info.update_state;
    fields["apply_challenge"] = info.apply_challenge ? json(hex(*info.apply_challenge)) : json(nullptr);
    fields["helper_generation"] = info.helper_generation;
    fields["challenge_remaining_seconds"] = info.challenge_remaining_seconds;
    if (info.last_terminal) {
        fields["last_terminal_transfer_id"] = hex(info.last_terminal->transfer_id);
        fields["last_terminal_state"] = info.last_terminal->state;
        fields["last_terminal_rejection"] =
            info.last_terminal->rejection ? json(rejection_name(*info.last_terminal->rejection)) : json(nullptr);
    } else {
        fields["last_terminal_transfer_id"] = nullptr;
        fields["last_terminal_state"] = 0;
        fields["last_terminal_rejection"] = nullptr;
    }
    return fields;
}

json ack_fields(const mg::UpdateAckRecord& ack) {
    json fields;
    fields["transfer_id"] = hex(ack.transfer_id);
    fields["manifest_digest"] = hex(ack.manifest_digest);
    fields["next_sequence"] = ack.next_sequence;
    fields["received_bytes"] = ack.received_bytes;
    fields["state"] = ack.state;
    fields["rejection"] = ack.rejection ? json(rejection_name(*ack.rejection)) : json(nullptr);
    return fields;
}

// The update this administrator offered: the archive and its chunks, the
// transfer's id and the digest the follow-ups name it by.
struct Offer {
    Bytes archive;
    mg::UpdateTransferRef transfer;
    std::uint32_t total_chunks = 0;
};

class Administrator {
public:
    Administrator(rt::Runtime& runtime, crypto::IdentityKey signing,
                  std::shared_ptr<const crypto::IdentityKey> transport, crypto::PublicKeyBytes host,
                  rt::Duration answer_wait)
        : runtime_(runtime),
          signing_(std::move(signing)),
          transport_(std::move(transport)),
          host_(host),
          answer_wait_(answer_wait) {}

    // Joins the relay network; the reason when it could not.
    std::optional<std::string> join() {
        auto seeds = mv::config::load_seed_relays();
        if (!seeds) return mv::errors::to_string(seeds.error());
        mv::mesh::MeshEngineStart start{
            .seed_relays = std::move(*seeds),
            .identity = transport_,
            .requested_routes = {},
            .underlay_hook = nullptr,
            .peer_access = crypto_allow_host(),
            .status_hub = mv::telemetry::new_status_hub(),
            .startup = {},
            .clock = clock_,
        };
        auto running = runtime_.block_on(mv::mesh::run_mesh_engine(std::move(start)));
        if (!running) return "the engine task ended: " + std::string(running.error().message());
        if (!*running) return mv::errors::to_string(running->error());
        engine_ = std::move((*running)->engine);
        inbox_ = std::move((*running)->inbox);
        if (!inbox_.management) return "the engine has no management queue";
        return std::nullopt;
    }

    void leave() {
        if (engine_) (void)runtime_.block_on(mv::mesh::shutdown_mesh_engine(std::move(engine_)));
    }

    // Runs one command line.
    void run(const std::string& line) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        std::vector<std::string> arguments;
        for (std::string word; words >> word;)
            arguments.push_back(word);
        if (command == "info" && arguments.empty()) return info();
        if (command == "begin" && (arguments.size() == 2 || arguments.size() == 3)) return begin(arguments);
        if (command == "chunk" && arguments.size() == 1) return chunk(arguments[0]);
        if (command == "chunks" && arguments.empty()) return chunks();
        if ((command == "resume" || command == "commit" || command == "abort") && arguments.empty())
            return follow_up(command);
        if (command == "save" && arguments.size() == 1) return save(arguments[0]);
        if (command == "send" && arguments.size() == 1) return send_saved(arguments[0]);
        error(command.empty() ? line : command, "unknown command: " + line);
    }

private:
    std::shared_ptr<const korvane::relay::access_control::AccessControl> crypto_allow_host() const {
        return korvane::relay::access_control::single_identity_allow_list(crypto::identity_text(host_));
    }

    // Prints an answer line, or while `chunks` runs keeps it for the one
    // line that command prints at its end.
    void emit(json line) {
        if (!quiet_) print_line(line.dump());
        last_line_ = std::move(line);
    }

    void error(const std::string& command, const std::string& text) {
        json line;
        line["command"] = command;
        line["error"] = text;
        emit(std::move(line));
    }

    mg::ManagementRequestRecord request_of(mg::ManagementPayloadRecord payload) {
        mg::ManagementRequestRecord request;
        request.host_identity = host_;
        request.transport_identity = transport_->public_key().bytes();
        request.request_id = session_request_id_;
        request.payload = std::move(payload);
        request.request_sequence = ++last_sequence_;
        request.boot_nonce = boot_nonce_;
        return request;
    }

    void info() {
        // A new request id each time: the host opens a fresh session.
        session_request_id_ = random_bytes32();
        last_sequence_ = 0;
        mg::ManagementRequestRecord request;
        request.host_identity = host_;
        request.transport_identity = transport_->public_key().bytes();
        request.request_id = session_request_id_;
        request.payload = mg::payload::InfoRequest{};
        request.request_sequence = 0;
        exchange("info", request);
    }

    void begin(const std::vector<std::string>& arguments) {
        const auto executable = read_file(arguments[0]);
        if (!executable || executable->empty()) return error("begin", "cannot read " + arguments[0]);
        const auto desired = parse_version(arguments[1]);
        if (!desired) return error("begin", "not a version: " + arguments[1]);
        std::optional<mg::ReleaseVersion> expected =
            arguments.size() == 3 ? parse_version(arguments[2])
                                  : (last_info_ ? std::optional(last_info_->release_version) : std::nullopt);
        if (!expected) return error("begin", "no expected version: give one or ask for host information first");
        if (!boot_nonce_) return error("begin", "no session: ask for host information first");
        auto archive = gzip_member(*executable);
        if (!archive) return error("begin", "cannot compress " + arguments[0]);

        mg::ArtifactManifestRecord manifest;
        manifest.transfer_id = random_bytes32();
        manifest.admin_signing_identity = signing_.public_key().bytes();
        if (last_info_ && last_info_->apply_challenge) manifest.helper_challenge = *last_info_->apply_challenge;
        manifest.helper_generation = last_info_ ? last_info_->helper_generation : 0;
        manifest.desired_version = *desired;
        manifest.expected_version = *expected;
        manifest.platform = 1;
        manifest.compressed_size = archive->size();
        manifest.uncompressed_size = executable->size();
        manifest.chunk_size = kChunkSize;
        manifest.total_chunks = static_cast<std::uint32_t>((archive->size() + kChunkSize - 1) / kChunkSize);
        manifest.compressed_blake3 = crypto::blake3_hash(*archive);
        manifest.executable_blake3 = crypto::blake3_hash(*executable);

        // The manifest is the signing key's; the request around it the
        // transport key's.
        mg::ManagementRequestRecord manifest_request;
        manifest_request.host_identity = host_;
        manifest_request.transport_identity = transport_->public_key().bytes();
        manifest_request.request_id = manifest.transfer_id;
        manifest_request.payload = mg::payload::ArtifactManifest{manifest};
        manifest_request.request_sequence = 0;
        manifest_request.boot_nonce = boot_nonce_;
        manifest_request.domain = mg::ManagementDomain::SignedManifest;
        auto signed_manifest = mg::sign_management_request(manifest_request, signing_);
        if (!signed_manifest) return error("begin", "manifest: " + mg::to_string(signed_manifest.error()));

        offer_ = Offer{std::move(*archive),
                       {manifest.transfer_id, crypto::blake3_hash(signed_manifest->body_bytes)},
                       manifest.total_chunks};
        next_chunk_ = 0;
        exchange("begin", request_of(mg::payload::BeginUpdate{std::move(signed_manifest->record_bytes)}));
    }

    std::optional<mg::ManagementRequestRecord> chunk_request(std::uint32_t sequence) {
        if (!offer_ || sequence >= offer_->total_chunks) return std::nullopt;
        const std::size_t offset = std::size_t{sequence} * kChunkSize;
        const std::size_t length = std::min<std::size_t>(kChunkSize, offer_->archive.size() - offset);
        mg::ArtifactChunkRecord chunk;
        chunk.transfer_id = offer_->transfer.transfer_id;
        chunk.manifest_digest = offer_->transfer.manifest_digest;
        chunk.sequence = sequence;
        chunk.offset = offset;
        chunk.data.assign(offer_->archive.begin() + static_cast<std::ptrdiff_t>(offset),
                          offer_->archive.begin() + static_cast<std::ptrdiff_t>(offset + length));
        chunk.chunk_blake3 = crypto::blake3_hash(chunk.data);
        return request_of(mg::payload::ArtifactChunk{std::move(chunk)});
    }

    void chunk(const std::string& argument) {
        std::uint32_t sequence = 0;
        try {
            sequence = static_cast<std::uint32_t>(std::stoul(argument));
        } catch (const std::exception&) {
            return error("chunk", "not a sequence: " + argument);
        }
        auto request = chunk_request(sequence);
        if (!request) return error("chunk", "no such chunk of an offered update: " + argument);
        exchange("chunk", *request);
    }

    // One line at the end: the last answer, with how many chunks went.
    void chunks() {
        if (!offer_) return error("chunks", "no update offered");
        if (next_chunk_ >= offer_->total_chunks) return error("chunks", "every chunk was acknowledged");
        quiet_ = true;
        std::uint32_t sent = 0;
        while (next_chunk_ < offer_->total_chunks) {
            const std::uint32_t sequence = next_chunk_;
            auto request = chunk_request(sequence);
            ++sent;
            // Stops at a refusal, or when the host does not move on.
            if (!exchange("chunks", *request) || next_chunk_ <= sequence) break;
        }
        quiet_ = false;
        last_line_["chunks_sent"] = sent;
        print_line(last_line_.dump());
    }

    void follow_up(const std::string& command) {
        if (!offer_) return error(command, "no update offered");
        if (command == "resume")
            return (void)exchange(command, request_of(mg::payload::ResumeUpdate{offer_->transfer}));
        if (command == "commit")
            return (void)exchange(command, request_of(mg::payload::CommitUpdate{offer_->transfer}));
        exchange(command, request_of(mg::payload::AbortUpdate{offer_->transfer}));
    }

    void save(const std::string& path) {
        if (last_sent_.empty()) return error("save", "nothing sent yet");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(last_sent_.data()), static_cast<std::streamsize>(last_sent_.size()));
        if (!out) return error("save", "cannot write " + path);
        json line;
        line["command"] = "save";
        line["saved"] = path;
        line["bytes"] = last_sent_.size();
        emit(std::move(line));
    }

    void send_saved(const std::string& path) {
        auto bytes = read_file(path);
        if (!bytes) return error("send", "cannot read " + path);
        // Read back to know which answer belongs to it; a record this side
        // made, so it reads.
        auto record = mg::read_signed_management_record(*bytes);
        if (!record) return error("send", "not a management record: " + mg::to_string(record.error()));
        send_and_wait("send", std::move(*bytes), record->request);
    }

    // Signs and sends `request` and prints its answer; true when the answer
    // was a host information or an acknowledgement.
    bool exchange(const std::string& command, const mg::ManagementRequestRecord& request) {
        auto record = mg::sign_management_request(request, *transport_);
        if (!record) {
            error(command, "cannot sign: " + mg::to_string(record.error()));
            return false;
        }
        return send_and_wait(command, std::move(record->record_bytes), request);
    }

    bool send_and_wait(const std::string& command, Bytes record, const mg::ManagementRequestRecord& request) {
        last_sent_ = record;
        json line;
        line["command"] = command;
        // A host that restarted has lost the peer session this side still
        // holds, so what goes over it is never read: without an answer the
        // session is dropped and the same record sent once more (a repeat
        // the host has answered before gets its cached answer).
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt == 1) {
                (void)korvane::corvat::network::invalidate_peer_session(*engine_->network, engine_->local_identity,
                                                                        crypto::identity_text(host_));
                std::fprintf(stderr, "korvane-test-admin: no answer; sending again over a new session\n");
            }
            if (auto failed = send_record(record)) {
                error(command, "send failed: " + *failed);
                return false;
            }
            auto answer = runtime_.block_on(wait_for_answer(request));
            if (answer && *answer) return print_answer(std::move(line), **answer);
        }
        line["answer"] = "none";
        emit(std::move(line));
        return false;
    }

    // Sends `record` to the host; why not when it could not. Until a circuit
    // to the host's relay is verified (after joining, or while a restarted
    // host attaches again) the send fails closed, having delivered nothing;
    // it is tried again for a while.
    std::optional<std::string> send_record(const Bytes& record) {
        const auto give_up = std::chrono::steady_clock::now() + kSendPatience;
        for (;;) {
            auto sent = runtime_.block_on(mv::mesh::send_circuit_only(engine_, host_, record));
            if (sent && *sent) return std::nullopt;
            const std::string why = sent ? mv::errors::to_string(sent->error()) : std::string("the send task ended");
            if (std::chrono::steady_clock::now() >= give_up) return why;
            std::fprintf(stderr,
                         "korvane-test-admin: sending again (%zu relays known for the host, %zu connected): %s\n",
                         korvane::relay::circuit::target_attachment_relays(*engine_->network->circuits,
                                                                           crypto::identity_text(host_))
                             .size(),
                         korvane::corvat::network::connected_relay_count(*engine_->network), why.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    // The first message from the host that reads as an answer to `request`,
    // or none within the wait. Anything else is noted and passed over.
    rt::Task<std::optional<mg::VerifiedManagementRecord>> wait_for_answer(mg::ManagementRequestRecord request) {
        const auto until = clock_->now() + answer_wait_;
        for (;;) {
            auto received = co_await rt::deadline(*clock_, until, inbox_.management->receive());
            if (!received || !*received) co_return std::nullopt;
            mv::mesh::EngineMessage message = std::move(**received);
            if (message.sender != crypto::identity_text(host_)) continue;
            auto read = mg::read_signed_management_record(message.payload);
            if (!read) {
                std::fprintf(stderr, "korvane-test-admin: unreadable record from the host: %s\n",
                             mg::to_string(read.error()).c_str());
                continue;
            }
            const auto& answer = read->request;
            if (read->signer_identity != host_ || answer.host_identity != host_ || answer.transport_identity != host_ ||
                answer.domain != mg::ManagementDomain::SignedCommand || !answer.boot_nonce) {
                std::fprintf(stderr, "korvane-test-admin: a record from the host that is no answer of its own\n");
                continue;
            }
            if (answer.request_id != request.request_id || answer.request_sequence != request.request_sequence) {
                std::fprintf(stderr, "korvane-test-admin: an answer to another request (sequence %llu)\n",
                             static_cast<unsigned long long>(answer.request_sequence));
                continue;
            }
            co_return std::move(*read);
        }
    }

    bool print_answer(json line, const mg::VerifiedManagementRecord& record) {
        const auto& answer = record.request;
        line["request_sequence"] = answer.request_sequence;
        line["boot_nonce"] = hex(*answer.boot_nonce);
        line["record_blake3"] = hex(crypto::blake3_hash(record.record_bytes));
        bool accepted = false;
        if (const auto* info = std::get_if<mg::payload::HostInfo>(&answer.payload)) {
            line["answer"] = "HostInfo";
            line.update(host_info_fields(info->info));
            last_info_ = info->info;
            boot_nonce_ = answer.boot_nonce;
            accepted = true;
        } else if (const auto* ack = std::get_if<mg::payload::UpdateAck>(&answer.payload)) {
            line["answer"] = "UpdateAck";
            line.update(ack_fields(ack->ack));
            if (offer_ && ack->ack.transfer_id == offer_->transfer.transfer_id) next_chunk_ = ack->ack.next_sequence;
            accepted = true;
        } else if (const auto* reject = std::get_if<mg::payload::Reject>(&answer.payload)) {
            line["answer"] = "Reject";
            line["rejection"] = rejection_name(reject->rejection);
        } else {
            line["answer"] = "unexpected";
        }
        emit(std::move(line));
        return accepted;
    }

    rt::Runtime& runtime_;
    std::shared_ptr<rt::Clock> clock_ = rt::system_clock();
    crypto::IdentityKey signing_;
    std::shared_ptr<const crypto::IdentityKey> transport_;
    crypto::PublicKeyBytes host_;
    rt::Duration answer_wait_;
    std::shared_ptr<mv::mesh::MeshEngine> engine_;
    mv::mesh::EngineInbox inbox_;

    // The session: the id of the request that opened it, the boot nonce the
    // host handed out and the sequence of the last request sent.
    mg::Bytes32 session_request_id_{};
    std::optional<mg::Bytes32> boot_nonce_;
    std::uint64_t last_sequence_ = 0;
    std::optional<mg::HostInfoRecord> last_info_;
    std::optional<Offer> offer_;
    std::uint32_t next_chunk_ = 0;
    Bytes last_sent_;
    bool quiet_ = false;
    json last_line_;
};

struct Arguments {
    fs::path signing_key;
    fs::path transport_key;
    std::string host;
    int answer_wait_seconds = 20;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    Arguments arguments;
    if (argc % 2 == 0) return std::nullopt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--signing-key") {
            arguments.signing_key = value;
        } else if (option == "--transport-key") {
            arguments.transport_key = value;
        } else if (option == "--host") {
            arguments.host = value;
        } else if (option == "--answer-wait") {
            try {
                arguments.answer_wait_seconds = std::stoi(value);
            } catch (const std::exception&) {
                return std::nullopt;
            }
            if (arguments.answer_wait_seconds <= 0) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (arguments.signing_key.empty() || arguments.transport_key.empty() || arguments.host.empty()) return std::nullopt;
    return arguments;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    korvane::platform::logging::install_stdout_from_environment("mesh_vpn=warn,warn");
    auto host = crypto::decode_identity_key_bytes(arguments->host);
    if (!host) return fail("not an identity: " + arguments->host);
    auto signing = mv::identity::read_identity_file(arguments->signing_key);
    if (!signing) return fail(mv::errors::to_string(signing.error()));
    auto transport = mv::identity::read_identity_file(arguments->transport_key);
    if (!transport) return fail(mv::errors::to_string(transport.error()));
    print_line("identity " + transport->text());

    rt::Runtime runtime{rt::Runtime::multi_thread(2, "test-admin")};
    Administrator administrator(runtime, std::move(*signing),
                                std::make_shared<const crypto::IdentityKey>(std::move(*transport)), *host,
                                std::chrono::seconds(arguments->answer_wait_seconds));
    if (auto failed = administrator.join()) {
        runtime.shutdown();
        return fail("cannot join the relay network: " + *failed);
    }
    print_line("ready");
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) administrator.run(line);
    }
    administrator.leave();
    runtime.shutdown();
    std::fflush(stdout);
    return 0;
}
