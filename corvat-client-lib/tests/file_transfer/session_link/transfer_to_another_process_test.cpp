// A file moved from a network manager in this process to one in another:
// `korvane-transfer-peer` runs its own manager, scheduler and engine on a
// fresh identity, takes up the offer through the same loopback test relay,
// receives, verifies and saves the file and exits once the sender has seen
// the transfer completed (the test then closes its standard input);
// `b3sum` compares what it wrote with the source.
// First: it sets the diagnostics the runtime's headers need.
#include "support/transfer_rig.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <sstream>

extern char** environ;

namespace korvane::corvat::test {
namespace {

using namespace std::chrono_literals;
namespace state_code = ft::context::state_code;

const std::string kProgram = std::string(KORVANE_BINARY_DIR) + "/testbed/korvane-transfer-peer";

// The program with its standard output (and error) read by a thread and
// its standard input held open until `close_input`.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& arguments) {
        int pipe_fds[2];
        int input_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        if (::pipe2(input_fds, O_CLOEXEC) != 0) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input_fds[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(kProgram.c_str())};
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, kProgram.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        ::close(input_fds[0]);
        input_ = input_fds[1];
        if (spawned != 0) {
            pid_ = -1;
            ::close(pipe_fds[0]);
            return;
        }
        reader_ = std::thread([this, fd = pipe_fds[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard guard(lock_);
                    output_.append(buffer, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    break;
                }
            }
            ::close(fd);
        });
    }
    ~PeerProcess() {
        close_input();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGTERM);
            (void)wait();
        }
        if (reader_.joinable()) reader_.join();
    }

    bool started() const { return pid_ > 0; }
    // Ends the program's standard input: its signal to stop once done.
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    std::string output() const {
        std::lock_guard guard(lock_);
        return output_;
    }
    // The rest of the first line that starts with `prefix`, once written.
    std::optional<std::string> line(std::string_view prefix, std::chrono::milliseconds wait) const {
        std::optional<std::string> found;
        relay::test::eventually(
            [&] {
                std::istringstream lines(output());
                for (std::string text; std::getline(lines, text);) {
                    if (text.starts_with(prefix)) {
                        found = text.substr(prefix.size());
                        return true;
                    }
                }
                return false;
            },
            wait);
        return found;
    }
    // The exit status, -1 when it did not exit normally.
    int wait() {
        if (!status_) {
            int raw = 0;
            while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
            }
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        return *status_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex lock_;
    std::string output_;
};

class TransferToAnotherProcess : public TransferRig {
protected:
    TransferToAnotherProcess() : TransferRig(1) {}
};

TEST_F(TransferToAnotherProcess, TheOtherProcessReceivesVerifiesAndSavesTheFile) {
    constexpr std::uint64_t kSize = 64u << 20;
    ASSERT_TRUE(start(a_, 61));
    const auto source = folder_.path() / "source.bin";
    const auto received = folder_.path() / "received.bin";
    test_support::write_patterned_file(source, kSize, 68);
    PeerProcess peer({"--relay", address(0), "--peer", a_.key, "--into", received.string()});
    ASSERT_TRUE(peer.started()) << kProgram;
    const auto identity = peer.line("identity ", 60'000ms);
    ASSERT_TRUE(identity) << peer.output();
    End other;
    other.key = *identity;

    // A learns where the other end is attached and builds its circuit.
    ASSERT_TRUE(relay::test::eventually(
        [&] { return relay::circuit::target_attachment_relays(*a_.manager->circuits, other.key).size() == 1; },
        kSetUpWait))
        << peer.output();
    const auto circuit = register_circuit(a_, 0);
    ASSERT_TRUE(circuit);
    ASSERT_TRUE(verify_circuit(a_, 0, *circuit));
    ASSERT_TRUE(start_engine(a_, ta_, other, rig_transfer_timings()));
    ASSERT_TRUE(peer.line("ready", 120'000ms)) << peer.output();

    auto offered = ta_.engine->offer_file_to_peer(other.key, test_support::transfer_source(source, "holiday.bin"));
    ASSERT_TRUE(offered);
    EXPECT_EQ(peer.line("offered ", 60'000ms), std::to_string(kSize)) << peer.output();
    ASSERT_TRUE(await_state(ta_, *offered, state_code::kCompleted)) << peer.output();
    peer.close_input();
    EXPECT_EQ(peer.wait(), 0) << peer.output();
    EXPECT_EQ(peer.line("completed ", 1'000ms), std::to_string(kSize)) << peer.output();
    EXPECT_EQ(test_support::b3sum(received), test_support::b3sum(source));
}

}  // namespace
}  // namespace korvane::corvat::test
