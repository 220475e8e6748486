// Helper socket records over real sequenced-packet sockets: socket pairs for
// the record and descriptor rules, listeners in a temporary folder for
// connecting and the owner check, and a TUN descriptor made in a private
// network namespace.
#include "mesh_vpn/home_helper/records/helper_socket.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "support/foreign_listener.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace korvane::mesh_vpn::home_helper::records;
using korvane::mesh_vpn::errors::debug_form;
using korvane::mesh_vpn::errors::ServiceError;
using korvane::platform::io::OwnedFd;
using korvane::platform::runtime::Runtime;
using korvane::platform::runtime::Task;

using Bytes = std::vector<std::uint8_t>;

// Two different causes lead to this text: a payload longer than the buffer, and more descriptors
// than the receiver has room for. The rows of DescriptorRules show where the second one starts.
const std::string kTooLarge = R"(Protocol("Korvane VPN service message exceeds its size limit"))";
const std::string kUnexpected = R"(Protocol("Korvane VPN service sent unexpected descriptors"))";

// Success becomes an empty string, so one string comparison covers both results and a failure
// prints the actual error.
template <class T>
std::string outcome(const std::expected<T, ServiceError>& result) {
    return result ? std::string() : debug_form(result.error());
}

// The directory iterator holds a descriptor of its own while it counts, so the number is one too
// high on each call. Compare two counts with each other and do not read one as an absolute number.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

bool close_on_exec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// The bytes run 1, 8, 15 and wrap at 256, so i = 37 gives 260 - 256 = 4. Since 7 and 256 share no
// factor, the sequence repeats after 256 bytes and not sooner, which makes shifted or missing data
// visible.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

using Connected = std::expected<HelperSocket, ServiceError>;

// Wrapping the plain call in a coroutine makes it execute on the runtime with which the socket is
// to be registered. The coroutine owns the descriptor through its by-value parameter.
Task<Connected> adopt(OwnedFd fd) {
    co_return adopt_helper_socket(std::move(fd));
}

// The runtime hands a task's value back through a default-constructed
// slot, which a socket does not have.
Task<std::optional<Connected>> held(Task<Connected> task) {
    co_return co_await std::move(task);
}

// Sends one record carrying every descriptor of `fds` in one SCM_RIGHTS
// message, as a misbehaving service might.
void send_with_descriptors(int socket, const Bytes& bytes, const std::vector<int>& fds) {
    // Whole 64-bit words give the buffer the alignment a cmsghdr needs; adding 7 before dividing
    // rounds up. On 64-bit Linux three descriptors need CMSG_SPACE(12) = 32 bytes, which is 4
    // words.
    std::vector<std::uint64_t> control((CMSG_SPACE(sizeof(int) * fds.size()) + 7) / 8);
    // iovec has no const form, but sendmsg only reads from the buffer, so casting const away
    // changes nothing.
    iovec vector{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // With no descriptors the message goes out without any control data, rather than with an empty
    // SCM_RIGHTS header.
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        // This length must leave out the trailing padding that msg_controllen includes, because
        // the kernel derives the number of descriptors from it. On 64-bit Linux one descriptor
        // gives 20 here; the padded 24 would count as two.
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
}

// Gives each test its own runtime. Sockets created in a test body are locals, so they are
// destroyed before the runtime they are registered with.
class HelperSocketRecords : public ::testing::Test {
protected:
    // Runs `task` on the test's runtime, which the sockets are registered with.
    template <class T>
    T run(Task<T> task) {
        // Two layers of failure stay apart: an error of the runtime is reported here, while a
        // ServiceError from the task is part of the returned value and is left to the caller.
        auto done = runtime_.block_on(std::move(task));
        EXPECT_TRUE(done) << done.error();
        return std::move(done.value());
    }

    // Overload resolution prefers this non-template for tasks that yield a socket. It wraps the
    // task with held(), and the inner call then picks the template, so there is no recursion.
    Connected run(Task<Connected> task) { return run(held(std::move(task))).value(); }

    // Both ends of a connected pair: ours registered with the runtime, the
    // service's end raw.
    std::pair<HelperSocket, OwnedFd> pair() {
        int fds[2];
        // Sequenced-packet sockets keep record boundaries, on which the size rules depend. Both
        // ends are non-blocking, so a raw recvmsg on the service end fails instead of waiting when
        // nothing has been queued.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            throw std::runtime_error(std::strerror(errno));
        }
        return {run(adopt(OwnedFd(fds[0]))).value(), OwnedFd(fds[1])};
    }

    std::pair<HelperSocket, HelperSocket> registered_pair() {
        auto [ours, theirs] = pair();
        return {std::move(ours), run(adopt(std::move(theirs))).value()};
    }

    Runtime runtime_{Runtime::current_thread()};
};

TEST_F(HelperSocketRecords, TheLargestMessageArrivesWholeAndALongerOneIsRefused) {
    auto [client, service] = registered_pair();
    Bytes buffer(32768);
    // The order matters: the 8-byte record comes after the refused one, so it shows that the
    // refusal consumed the long record whole and left the socket usable.
    for (std::size_t size : {std::size_t{32768}, std::size_t{32769}, std::size_t{8}}) {
        const Bytes sent = pattern(size);
        ASSERT_EQ(outcome(run(send_helper_record(service, sent))), "");
        OwnedFd slot;
        const auto received = run(receive_helper_record(client, buffer, &slot));
        // The receiver's limit is the size of the buffer it is given. Sending 32,769 bytes still
        // succeeds, as the check above requires, so the refusal happens on receipt.
        if (size > buffer.size()) {
            EXPECT_EQ(outcome(received), kTooLarge);
        } else {
            ASSERT_EQ(received, size);
            EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin()));
        }
        EXPECT_FALSE(slot);
    }
}

TEST_F(HelperSocketRecords, DescriptorRules) {
    // With a slot, no or one descriptor is accepted, two to four are refused as unexpected, and
    // five or more hit the size limit. Without a slot even one descriptor hits the limit.
    const struct {
        std::size_t descriptors;
        bool slot;
        std::string error;
    } rows[] = {
        {0, true, ""},          {1, true, ""},          {2, true, kUnexpected},
        {3, true, kUnexpected}, {4, true, kUnexpected}, {5, true, kTooLarge},
        {6, true, kTooLarge},   {1, false, kTooLarge},  {0, false, ""},
    };
    // All rows share this pair, so a refused record must not leave anything behind that would
    // disturb the next row.
    auto [client, service] = pair();
    const Bytes record = pattern(64);
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.descriptors) + (row.slot ? " descriptors with a slot" : " without a slot"));
        const std::size_t before = open_descriptors();
        {
            // The inner scope closes our originals right after sending. Descriptors in flight are
            // held by the kernel and do not appear in /proc/self/fd, so a later count above the
            // baseline comes from what the receiver was handed.
            std::vector<OwnedFd> passed;
            std::vector<int> numbers;
            for (std::size_t i = 0; i < row.descriptors; ++i) {
                // Because the original lacks close-on-exec, finding the flag on the received
                // descriptor shows that the receiving side set it.
                passed.emplace_back(::eventfd(0, 0));  // not close-on-exec here
                numbers.push_back(passed.back().get());
            }
            send_with_descriptors(service.get(), record, numbers);
        }
        Bytes buffer(32768);
        OwnedFd slot;
        const auto received = run(receive_helper_record(client, buffer, row.slot ? &slot : nullptr));
        EXPECT_EQ(outcome(received), row.error);
        if (row.error.empty()) {
            EXPECT_EQ(received.value_or(0), record.size());
        }
        if (row.error.empty() && row.descriptors == 1) {
            ASSERT_TRUE(slot);
            EXPECT_TRUE(close_on_exec(slot.get()));
            EXPECT_EQ(open_descriptors(), before + 1);
        } else {
            EXPECT_FALSE(slot);
        }
        // The accepted descriptor has to be closed before the second count, or the one-descriptor
        // row would stay one above its baseline.
        slot.reset();
        // Nothing that arrived survives a refusal.
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(HelperSocketRecords, ARecordWithoutADescriptorCarriesNoControlData) {
    auto [client, service] = pair();
    const int passed = ::eventfd(0, EFD_CLOEXEC);
    for (bool with_descriptor : {false, true}) {
        ASSERT_EQ(outcome(run(send_helper_record(client, pattern(16),
                                                 with_descriptor ? std::optional<int>(passed) : std::nullopt))),
                  "");
        std::array<std::uint8_t, 64> buffer{};
        // The 64-bit elements align the control buffer. Its 64 bytes have room for more than one
        // descriptor, so the length check below shows that exactly one was sent and not that
        // others were cut off.
        std::array<std::uint64_t, 8> control{};
        iovec vector{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = sizeof(control);
        ASSERT_EQ(::recvmsg(service.get(), &message, MSG_CMSG_CLOEXEC), 16);
        if (!with_descriptor) {
            // The kernel overwrites msg_controllen with the amount of control data it delivered,
            // so 0 means that none came with the record.
            EXPECT_EQ(message.msg_controllen, 0u);
            continue;
        }
        // The sender keeps its own descriptor; the receiver gets a duplicate.
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->cmsg_type, SCM_RIGHTS);
        ASSERT_EQ(header->cmsg_len, CMSG_LEN(sizeof(int)));
        int duplicate = -1;
        std::memcpy(&duplicate, CMSG_DATA(header), sizeof(int));
        EXPECT_NE(duplicate, passed);
        ::close(duplicate);
        // Sending must neither close the caller's descriptor nor change its flags. A closed one
        // would return -1 here.
        EXPECT_EQ(::fcntl(passed, F_GETFD), FD_CLOEXEC);
    }
    ::close(passed);
}

TEST_F(HelperSocketRecords, SendingToAClosedPeerFailsWithEpipeAndNoSignal) {
    auto [client, service] = pair();
    service.reset();
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // With SIGPIPE blocked, a signal raised by the send stays pending and can be detected, instead
    // of ending the test process.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous), 0);
    const auto sent = run(send_helper_record(client, pattern(16)));
    sigset_t pending;
    sigpending(&pending);
    const bool raised = sigismember(&pending, SIGPIPE) == 1;
    // A pending SIGPIPE must be consumed before the old mask returns, since unblocking would
    // deliver it. The zero timeout makes sigtimedwait return at once.
    if (raised) {
        const timespec now{};
        sigtimedwait(&pipe_signal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // The checks wait until the signal mask is restored, because a fatal assertion returns from
    // the test and would leave SIGPIPE blocked for later tests.
    EXPECT_FALSE(raised);
    ASSERT_FALSE(sent);
    // The service error carries the underlying I/O error as its source. Comparing that code
    // identifies EPIPE without relying on message text.
    const auto* io = korvane::mesh_vpn::errors::source(sent.error());
    ASSERT_NE(io, nullptr) << debug_form(sent.error());
    EXPECT_EQ(io->code, std::errc::broken_pipe);
}

TEST_F(HelperSocketRecords, APeerThatClosedReadsAsZeroBytes) {
    auto [client, service] = pair();
    service.reset();
    Bytes buffer(32768);
    OwnedFd slot;
    // An orderly close is a successful result of 0 bytes and not an error, so callers have to test
    // for zero themselves.
    EXPECT_EQ(run(receive_helper_record(client, buffer, &slot)), 0u);
}

// A TUN device made inside a network namespace of its own, kept alive by a
// descriptor of that namespace until the test ends.
struct NamespacedTun {
    OwnedFd netns;
    OwnedFd tun;
    // Empty means the device was made. Otherwise it names the step that failed, and the test skips
    // with that text because creating a TUN device needs privileges.
    std::string unavailable;
};

NamespacedTun make_namespaced_tun(const char* name) {
    NamespacedTun made;
    // A network namespace belongs to the thread that unshares it.
    std::thread([&made, name] {
        // unshare moves just the calling thread into the new namespace, so the test's own thread
        // stays where it was. The join before returning makes the captured reference to the local
        // result valid throughout.
        if (::unshare(CLONE_NEWNET) != 0) {
            made.unavailable = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            return;
        }
        // The thread-self path is needed here: /proc/self refers to the main thread, whose
        // namespace has not changed.
        made.netns.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        OwnedFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        if (!tun) {
            made.unavailable = std::string("/dev/net/tun: ") + std::strerror(errno);
            return;
        }
        ifreq request{};
        // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
        // terminated even if it is cut.
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) {
            made.unavailable = std::string("TUNSETIFF: ") + std::strerror(errno);
            return;
        }
        // The descriptor is handed over after the last step that can fail. On an earlier return
        // the local owner closes it.
        made.tun = std::move(tun);
    }).join();
    return made;
}

// Asks the descriptor itself for its interface, which works from outside the namespace, where a
// lookup by name finds nothing. A failure returns error text, which then shows up in the
// comparison.
std::string tun_name(int fd) {
    ifreq request{};
    if (::ioctl(fd, TUNGETIFF, &request) != 0) return std::string("TUNGETIFF: ") + std::strerror(errno);
    return request.ifr_name;
}

TEST_F(HelperSocketRecords, ATunDescriptorNamesTheSameInterfaceAfterPassing) {
    const auto made = make_namespaced_tun("kvhelper0");
    if (!made.unavailable.empty()) GTEST_SKIP() << "no TUN device in a private namespace: " << made.unavailable;
    // The interface exists only inside the test's namespace.
    EXPECT_EQ(::if_nametoindex("kvhelper0"), 0u);

    auto [service, client] = registered_pair();
    ASSERT_EQ(outcome(run(send_helper_record(service, pattern(40), made.tun.get()))), "");
    Bytes buffer(32768);
    OwnedFd slot;
    ASSERT_EQ(run(receive_helper_record(client, buffer, &slot)), 40u);
    ASSERT_TRUE(slot);
    // A different number with the same interface name below shows that the receiver holds a
    // duplicate of the same open device.
    EXPECT_NE(slot.get(), made.tun.get());
    EXPECT_TRUE(close_on_exec(slot.get()));
    EXPECT_EQ(tun_name(slot.get()), "kvhelper0");
    EXPECT_EQ(tun_name(made.tun.get()), "kvhelper0");
}

TEST_F(HelperSocketRecords, ConnectingChecksWhoListens) {
    // The directory constant has to end in a slash, since the file name is appended to it
    // directly.
    EXPECT_EQ(std::string(kHelperRuntimeDirectory) + "helper.sock", HelperEndpoint::system().socket_path);
    EXPECT_EQ(HelperEndpoint::system().expected_owner, 0u);
    korvane::test_support::TempFolder folder;

    // An in-process listener run by this user: records pass both ways.
    const std::string path = (folder.path() / "helper.sock").string();
    OwnedFd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied; the zeroed address supplies it. The temporary path must therefore
    // stay shorter than sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    {
        // The listener belongs to this process, so the expected owner is the current user and not
        // root as in the system endpoint.
        auto client = run(connect_helper_socket(HelperEndpoint{path, ::getuid()}));
        ASSERT_TRUE(client) << outcome(client);
        EXPECT_TRUE(close_on_exec(client->native_handle()));
        EXPECT_NE(::fcntl(client->native_handle(), F_GETFL) & O_NONBLOCK, 0);
        // The blocking accept returns at once because the connection is already waiting in the
        // backlog: connecting has finished by this point.
        auto service = run(adopt(OwnedFd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC))));
        ASSERT_TRUE(service) << outcome(service);
        Bytes buffer(32768);
        OwnedFd slot;
        ASSERT_EQ(outcome(run(send_helper_record(*client, pattern(100)))), "");
        EXPECT_EQ(run(receive_helper_record(*service, buffer, nullptr)), 100u);
        ASSERT_EQ(outcome(run(send_helper_record(*service, pattern(200)))), "");
        EXPECT_EQ(run(receive_helper_record(*client, buffer, &slot)), 200u);
    }

    // Missing, too long or embedded-zero paths fail at once, leaving nothing open.
    const std::size_t before = open_descriptors();
    // The second path has 109 characters and cannot fit the 108 bytes of sun_path. The third
    // passes its length of 14 explicitly, because a string built from the literal alone would end
    // at the embedded zero.
    const struct {
        std::string path;
        std::errc error;
    } refused[] = {
        {(folder.path() / "absent.sock").string(), std::errc::no_such_file_or_directory},
        {"/" + std::string(108, 'p'), std::errc::filename_too_long},
        {std::string("/run/korvane\0x", 14), std::errc::invalid_argument},
    };
    for (const auto& row : refused) {
        const auto connected = run(connect_helper_socket(HelperEndpoint{row.path, 0}));
        ASSERT_FALSE(connected);
        const auto* io = korvane::mesh_vpn::errors::source(connected.error());
        ASSERT_NE(io, nullptr) << debug_form(connected.error());
        EXPECT_EQ(io->code, row.error) << debug_form(connected.error());
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(HelperSocketRecords, AListenerOfAnotherAccountIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "starting a listener under uid 65534 needs root";
    korvane::test_support::TempFolder folder;
    const std::string path = (folder.path() / "helper.sock").string();
    korvane::test_support::ForeignListener listener(path, 65534);
    ASSERT_TRUE(listener.listening);

    // Counted once the listener is running, so whatever descriptors it holds in this process are
    // part of the baseline.
    const std::size_t before = open_descriptors();
    // The listener runs as uid 65534 while the endpoint expects 0. The connection must be refused
    // and its socket closed again.
    const auto connected = run(connect_helper_socket(HelperEndpoint{path, 0}));
    EXPECT_EQ(outcome(connected), R"(Security("The Korvane VPN service socket is not owned by the system service"))");
    EXPECT_EQ(open_descriptors(), before);
    // The same listener passes for the account it runs as.
    EXPECT_TRUE(run(connect_helper_socket(HelperEndpoint{path, 65534})));
}

}  // namespace
