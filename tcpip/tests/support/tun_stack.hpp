// A whole stack built from its settings and driven against the kernel
// through a TUN device: one thread moves packets the kernel writes into the
// TUN into the stack's port, another moves the stack's output back into the
// TUN, each through its own seeded impairment stage; the runner, an
// acceptor and (when asked) a UDP echo run as tasks on a runtime of their
// own. Tests take accepted streams and work them through their poll calls.
#pragma once

#include "tcpip/stack/stack_builder.hpp"

#include "support/kernel_namespace.hpp"
#include "support/tun_namespace.hpp"
#include "support/tun_pump.hpp"

#include <gtest/gtest.h>

#include "platform/runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::tcpip::test {

struct TunStackSettings {
    stack::StackSettings stack = stack::default_stack_settings();
    Impairment to_stack;
    Impairment to_kernel;
    // Every datagram the UDP socket receives goes back to its sender.
    bool udp_echo = false;
    // Accepted connections are taken from the listener as they come; off,
    // the accept queue fills up until the test accepts.
    bool accept_all = true;
};

class TunStack {
public:
    TunStack(TunDevice tun, TunStackSettings settings);
    ~TunStack();
    TunStack(const TunStack&) = delete;
    TunStack& operator=(const TunStack&) = delete;

    // The next accepted connection, waiting up to `limit`.
    std::optional<tcp::AcceptedTcpStream> accept(std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Counts {
        std::size_t dropped = 0;
        std::size_t duplicated = 0;
        std::size_t reordered = 0;
    };
    // Stops both pumps and gives what the two stages did; the stack stays
    // up until the harness is dropped.
    Counts stop_pumps();
    // Whether the runner has ended (it should not while the port lives).
    bool runner_finished() const { return runner_->is_finished(); }
    // The errors the port gave for packets it refused, in order.
    std::vector<std::string> port_errors();

private:
    void pump_in();
    void pump_out();

    TunDevice tun_;
    TunStackSettings settings_;
    platform::runtime::Runtime runtime_;
    std::optional<stack::StackPort> port_;
    std::optional<platform::runtime::JoinHandle<std::expected<void, stack_error::StackIoError>>> runner_;
    std::optional<platform::runtime::JoinHandle<void>> acceptor_;
    std::optional<platform::runtime::JoinHandle<void>> udp_echo_;
    std::optional<tcp::StackTcpListener> listener_;
    std::mutex mutex_;
    std::deque<tcp::AcceptedTcpStream> accepted_;
    std::vector<std::string> port_errors_;
    ImpairmentStage to_stack_;
    ImpairmentStage to_kernel_;
    std::atomic<bool> stop_{false};
    std::thread in_;
    std::thread out_;
};

// The fixture of the whole-stack kernel tests: a namespace of the test's
// own (`open_tun_namespace`) with a stack on its TUN device.
class KernelStackTest : public testing::Test {
protected:
    // Skips the test when the machine has no TUN or namespaces.
    void start(TunStackSettings settings, const std::string& device);
    void TearDown() override;

    std::unique_ptr<KernelNamespace> ns_;
    std::optional<TunStack> stack_;
};

}  // namespace korvane::tcpip::test
