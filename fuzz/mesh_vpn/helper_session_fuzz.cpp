// One caller's session with the service, end to end in this process: the
// session machine on one end of a sequenced-packet socket pair, on a manual
// clock, over the recording Home network backend. The input is a script of
// records (any bytes, with or without a descriptor), steps of the clock,
// the backend failing or ending the monitor, and replies read. Nothing may
// crash; once the caller closes, the session ends, the caller has read
// every reply it was sent (never a reset), and no descriptor is left open.
// Seeds: the requests of a whole Home connection and of its refusals.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "harness/round_trip.hpp"
#include "mesh_vpn/home_helper/protocol/helper_messages.hpp"
#include "mesh_vpn/home_helper/protocol/service_codec.hpp"
#include "mesh_vpn/home_helper/server/helper_session.hpp"
#include "platform/io/owned_fd.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/ip_values.hpp"
#include "support/recording_home_backend.hpp"

namespace {

using namespace korvane::mesh_vpn::home_helper;
using korvane::fuzz::Input;
using korvane::fuzz::require;
using korvane::platform::io::OwnedFd;
using korvane::platform::runtime::ManualClock;
using korvane::platform::runtime::Runtime;
using korvane::platform::runtime::Task;

// Bounds the work of one input; whatever the script holds after 64 steps is ignored.
constexpr std::size_t kMaxSteps = 64;

// The values are the script's own bytes: Writer stores them and run_script takes a byte modulo
// kOps, which is 6, so 7 means SendWithDescriptor. Reordering them or adding one changes what
// saved inputs do. kOps must stay last.
enum Op : std::uint8_t { Send, SendWithDescriptor, Advance, Fail, EndMonitor, Read, kOps };

// Reads the script; past its end every value is 0.
class Script {
public:
    explicit Script(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool done() const { return at_ >= bytes_.size(); }
    std::uint8_t u8() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    // Hands out a view into the input, not a copy, and cuts the count to what is left: asking for
    // 300 bytes with 10 remaining gives 10 and ends the script.
    std::span<const std::uint8_t> take(std::size_t count) {
        const auto from = std::min(at_, bytes_.size());
        const auto n = std::min(count, bytes_.size() - from);
        at_ = from + n;
        return bytes_.subspan(from, n);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The script's writer, for the seeds.
class Writer {
public:
    // Lays out one send step: the op, the record's size in two bytes with the high one first, then
    // the record. A size of 300 is written as 1, 44.
    Writer& send(const Input& record, bool descriptor = false) {
        out_.push_back(descriptor ? SendWithDescriptor : Send);
        out_.push_back(static_cast<std::uint8_t>(record.size() >> 8));
        out_.push_back(static_cast<std::uint8_t>(record.size()));
        out_.insert(out_.end(), record.begin(), record.end());
        return *this;
    }
    Writer& request(const protocol::HelperRequest& request, bool descriptor = false) {
        auto encoded = protocol::encode_helper_request(request);
        require(encoded.has_value());
        return send(korvane::fuzz::bytes_of(encoded->bytes()), descriptor);
    }
    Writer& advance(std::uint16_t seconds) {
        out_.insert(out_.end(), {Advance, static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)});
        return *this;
    }
    Writer& op(Op op, std::uint8_t argument = 0) {
        out_.insert(out_.end(), {op, argument});
        return *this;
    }
    Input done() const { return out_; }

private:
    Input out_;
};

// The count includes the descriptor that opendir itself holds. It is there in each count, so two
// counts can still be compared.
std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    require(folder != nullptr);
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(folder);
    return count;
}

// Member order matters: shared is initialised from backend and clock, so both must be declared
// before it. The service then works on the same two objects that run_script steers.
struct Service {
    Runtime runtime{Runtime::current_thread()};
    std::shared_ptr<ManualClock> clock = ManualClock::create();
    std::shared_ptr<korvane::test_support::RecordingHomeBackend> backend =
        std::make_shared<korvane::test_support::RecordingHomeBackend>();
    std::shared_ptr<server::ServiceSharedState> shared =
        server::new_service_shared_state({"/nonexistent", "korvane0"}, backend, clock);
};

// Built on first use and never deleted, so one service runs for all inputs of the process. Its
// clock and backend keep their state from one input to the next, which is why run_script clears
// the injected failures before it returns.
Service& service() {
    static Service* kept = new Service();
    return *kept;
}

// The parameters are taken by value so that the coroutine's frame owns the descriptor, the state
// and the slot while it is suspended; references could dangle once run_script's spawn expression
// ends. If the socket isn't adopted, the task simply finishes.
Task<void> serve(OwnedFd fd, std::shared_ptr<server::ServiceSharedState> shared, server::SessionSlot slot) {
    auto socket = records::adopt_helper_socket(std::move(fd));
    if (socket) co_await server::serve_session(std::move(*socket), std::move(shared), std::move(slot), {});
}

// Reads whatever replies wait; false once the session's end was read.
bool read_replies(int caller) {
    for (;;) {
        std::array<std::uint8_t, protocol::kMaxHelperMessageBytes> buffer{};
        // There is room for four descriptors. One that arrives is open in this process from then
        // on, so it is closed below to keep the final descriptor count right.
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
        iovec part{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // The read must not block: the session runs on this same thread, so waiting here for a
        // reply would hang for good.
        const ssize_t got = ::recvmsg(caller, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            // A reset would have lost the replies before it.
            require(errno == EAGAIN);
            return true;
        }
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_type != SCM_RIGHTS) continue;
            // cmsg_len covers the header as well as the data. With two 4-byte descriptors the
            // difference to CMSG_LEN(0) is 8, which gives a count of 2.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                ::close(fd);
            }
        }
        // Tested after the control data, so that descriptors are closed on this path too.
        if (got == 0) return false;
        // Every reply is one whole record the caller can read.
        require(protocol::decode_helper_reply({buffer.data(), static_cast<std::size_t>(got)}).has_value());
    }
}

void send_record(int caller, std::span<const std::uint8_t> bytes, bool descriptor) {
    // iovec has no const form; sendmsg only reads from the buffer.
    iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    // If the open fails, the record is still sent, just without a descriptor.
    const int passed = descriptor ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    if (passed >= 0) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passed, sizeof(int));
    }
    // Fails once the session has shut its reading side.
    static_cast<void>(::sendmsg(caller, &message, MSG_NOSIGNAL | MSG_DONTWAIT));
    // The kernel holds its own reference to a descriptor in flight, so this copy is closed whether
    // or not the send worked. Left open, it would show up as a leak in the final count.
    if (passed >= 0) ::close(passed);
}

}  // namespace

namespace korvane::fuzz {

std::vector<Input> seeds() {
    using korvane::test_support::ip;
    using korvane::test_support::ips;
    using korvane::test_support::nets;
    using protocol::HelperRequest;
    protocol::HomeActivation activation;
    activation.policy.routes = std::make_shared<const std::vector<IpNetwork>>(
        nets({"192.168.1.0/24", "10.77.0.1/32", "fd77:a4c1:5e29::1/128"}));
    activation.policy.virtual_dns_endpoints = ips({"10.77.0.1", "fd77:a4c1:5e29::1"});
    activation.policy.policy_generation = 5;
    activation.policy.mode = HomePolicyMode::HomeOnly;
    activation.policy.dns_kind = HomeDnsKind::Strict;
    activation.tunnel_ipv4 = ip("10.77.0.2");
    activation.tunnel_ipv6 = ip("fd77:a4c1:5e29::2");
    activation.relays = ips({"203.0.113.5", "2001:db8::7"});
    activation.mtu = 1400;
    const HelperRequest prepare{HelperRequest::Prepare{}};
    const HelperRequest activate{HelperRequest::Activate{activation}};
    const HelperRequest relays{HelperRequest::AddRelays{ips({"198.51.100.1"})}};
    const HelperRequest release{HelperRequest::Release{}};
    const HelperRequest status{HelperRequest::Status{}};
    std::vector<Input> out;
    out.push_back(Writer()
                      .request(status)
                      .request(prepare)
                      .op(Read)
                      .request(activate)
                      .op(Read)
                      .request(relays)
                      .request(status)
                      .request(release)
                      .op(Read)
                      .done());
    out.push_back(Writer().request(prepare).advance(301).op(Read).request(activate).done());
    out.push_back(Writer().request(prepare).request(activate).op(Read).op(EndMonitor).op(Read).request(status).done());
    // Argument 2 picks activate_failure in run_script (2 % 5 is 2), so the error is in place
    // before the activate request that follows it.
    out.push_back(Writer().request(prepare).op(Fail, 2).request(activate).op(Read).request(prepare).done());
    out.push_back(Writer().request(status, true).done());
    Writer burst;
    // The clock stands still during these 20 requests. run_script lets the service go idle and
    // reads the replies after each one, and all 20 fit within kMaxSteps.
    for (int i = 0; i < 20; ++i)
        burst.request(status);
    out.push_back(burst.op(Read).done());
    out.push_back(Writer().send(bytes_of("not a record")).done());
    // Only the clock moves here: the caller has connected but sends no request.
    out.push_back(Writer().advance(11).done());
    return out;
}

}  // namespace korvane::fuzz

namespace {

// Plays one script against a fresh session of the shared service. Each step acts, lets the service
// run until idle, then reads the replies. After the last step the caller closes in two stages, and
// the session must have finished. An empty script is valid and just opens and closes a session.
void run_script(const std::uint8_t* data, std::size_t size) {
    Service& s = service();
    {
        int pair[2];
        // Sequenced packets keep record boundaries, so one send is one record for the service and
        // one receive is one whole reply.
        require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0);
        OwnedFd caller(pair[1]);
        auto slot = server::reserve_session_slot(s.shared, 1000);
        require(slot.has_value());
        auto session = s.runtime.spawn(serve(OwnedFd(pair[0]), s.shared, std::move(*slot)));
        // Lets the session start before the first step, since a spawned task makes progress only
        // while the runtime runs.
        s.runtime.run_until_idle();
        Script script({data, size});
        bool open = true;
        for (std::size_t step = 0; step < kMaxSteps && !script.done(); ++step) {
            const auto op = static_cast<Op>(script.u8() % kOps);
            switch (op) {
                case Send:
                case SendWithDescriptor: {
                    // A record is at most 4096 bytes. With a length of 5000 and enough input, 4096
                    // bytes are sent and the other 904 are read as further steps.
                    const auto record = script.take(std::min<std::size_t>(script.u16(), 4096));
                    send_record(caller.get(), record, op == SendWithDescriptor);
                    break;
                }
                // The remainder keeps a step between 0 and 399 seconds; a value of 1000 moves the
                // clock by 200.
                case Advance: s.clock->advance(std::chrono::seconds(script.u16() % 400)); break;
                case Fail: {
                    const auto which = script.u8();
                    const korvane::mesh_vpn::errors::ServiceError error{
                        korvane::mesh_vpn::errors::ServiceError::State{"injected"}};
                    // All four are cleared first, so at most one failure is set at a time. A
                    // remainder of 0 sets none, which lets a script turn an earlier failure off
                    // again: 5 clears, 6 fails the preflight.
                    s.backend->preflight_failure.reset();
                    s.backend->activate_failure.reset();
                    s.backend->add_relays_failure.reset();
                    s.backend->tear_down_failure.reset();
                    if (which % 5 == 1) s.backend->preflight_failure = error;
                    if (which % 5 == 2) s.backend->activate_failure = error;
                    if (which % 5 == 3) s.backend->add_relays_failure = error;
                    if (which % 5 == 4) s.backend->tear_down_failure = error;
                    break;
                }
                case EndMonitor:
                    if (s.backend->activations() > 0) s.backend->end_monitor({});
                    break;
                // Nothing to do here, because replies are read after every step anyway.
                case Read: break;
                default: break;
            }
            // Must come before the read, which doesn't wait and would miss a reply the session has
            // yet to write.
            s.runtime.run_until_idle();
            // After the session's end has been read there is nothing more to receive, but the
            // remaining steps still run, so the service also meets sends to a closed session.
            if (open) open = read_replies(caller.get());
        }
        // The caller goes; the session ends at once and says nothing more.
        ::shutdown(caller.get(), SHUT_WR);
        s.runtime.run_until_idle();
        // Only the writing side was shut, so replies sent before the session ended can still be
        // read and checked here, before the descriptor goes.
        if (open) read_replies(caller.get());
        caller.reset();
        s.runtime.run_until_idle();
        require(session.is_finished());
        // The backend outlives this run. A failure left set would reach the next input and make
        // its result depend on the one before.
        s.backend->preflight_failure.reset();
        s.backend->activate_failure.reset();
        s.backend->add_relays_failure.reset();
        s.backend->tear_down_failure.reset();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The runtime's reactor opens its own descriptors with the first session.
    static const bool warmed = (run_script(nullptr, 0), true);
    static_cast<void>(warmed);
    // Counted after the warm-up run, which happens once per process; counted earlier, the
    // reactor's descriptors would look like a leak on the first input.
    const std::size_t before = open_descriptors();
    run_script(data, size);
    // Equality catches both a descriptor left open and one closed that was open before the run.
    require(open_descriptors() == before);
    return 0;
}
