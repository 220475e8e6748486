/*
 * Runs a complete user-space stack against the kernel and carries packets both ways until told to
 * stop. A packet read from the TUN passes the inbound impairment stage, waits in a local queue and
 * enters the port; a packet polled from the port passes the outbound stage and is written to the
 * TUN. Both pump threads use the port without checking it, so it must exist before they start and
 * outlive them. The mutex guards the accepted streams and the port errors, which tasks and threads
 * fill while the test reads.
 */
#include "support/tun_stack.hpp"

#include "platform/runtime/clock.hpp"
#include "platform/runtime/select.hpp"

#include <array>

// Where g++ 12 inlines a coroutine's frame handling, it takes Asio's
// recycling frame allocator for a mismatched new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvane::tcpip::test {

namespace runtime = platform::runtime;
using Packet = std::vector<std::uint8_t>;

namespace {

runtime::Task<void> accept_all(tcp::StackTcpListener listener, std::mutex& mutex,
                               std::deque<tcp::AcceptedTcpStream>& accepted) {
    for (;;) {
        auto next = co_await listener.accept();
        if (!next) break;
        // Locked only after the await has finished, so the task never suspends while holding the
        // mutex.
        std::lock_guard lock(mutex);
        accepted.push_back(std::move(*next));
    }
}

runtime::Task<void> echo_datagrams(udp::StackUdpSocket socket) {
    for (;;) {
        auto datagram = co_await socket.receiver.receive_stack_datagram();
        if (!datagram) break;
        // The reply swaps the datagram's two addresses, so it leaves from the address the client
        // sent to.
        const auto ready = co_await socket.sender.ready();
        if (!ready) {
            co_return;
        }
        (void)socket.sender.send_udp_datagram_to_stack(datagram->payload, datagram->destination, datagram->source);
    }
}

}  // namespace

TunStack::TunStack(TunDevice tun, TunStackSettings settings)
    : tun_(std::move(tun)),
      settings_(std::move(settings)),
      runtime_(runtime::Runtime::multi_thread(2, "tun-stack")),
      to_stack_(settings_.to_stack),
      to_kernel_(settings_.to_kernel) {
    auto built = stack::build_user_space_stack(std::move(settings_.stack));
    if (!built) {
        ADD_FAILURE() << "stack build failed: " << built.error();
        return;
    }
    // A failed build returns above with no port and no threads, which the destructor copes with.
    port_.emplace(std::move(built->port));
    if (built->tcp_runner) {
        runner_.emplace(runtime_.spawn(std::move(*built->tcp_runner)));
        // With a TCP runner, either the acceptor task or listener_ takes the listener, and
        // accept() picks its path by which one it was.
        if (settings_.accept_all) {
            acceptor_.emplace(runtime_.spawn(accept_all(std::move(*built->tcp_listener), mutex_, accepted_)));
        } else {
            listener_.emplace(std::move(*built->tcp_listener));
        }
    }
    if (built->udp_socket && settings_.udp_echo) {
        udp_echo_.emplace(runtime_.spawn(echo_datagrams(std::move(*built->udp_socket))));
    }
    // Started last, because both pumps dereference port_ at once.
    in_ = std::thread([this] { pump_in(); });
    out_ = std::thread([this] { pump_out(); });
}

// The pumps must be joined before the port goes, since they still use it. The runner is then
// joined on runtime_, which is destroyed only after this body.
TunStack::~TunStack() {
    stop_pumps();
    // The port's end ends the runner, the acceptor and the UDP echo.
    port_.reset();
    if (runner_) (void)runtime_.block_on(runner_->join());
}

TunStack::Counts TunStack::stop_pumps() {
    stop_ = true;
    // The joinable checks let a test call this and the destructor call it again. Counts are read
    // after both joins, when no thread changes the stages.
    if (in_.joinable()) in_.join();
    if (out_.joinable()) out_.join();
    return {to_stack_.dropped + to_kernel_.dropped, to_stack_.duplicated + to_kernel_.duplicated,
            to_stack_.reordered + to_kernel_.reordered};
}

std::optional<tcp::AcceptedTcpStream> TunStack::accept(std::chrono::milliseconds limit) {
    if (listener_) {
        auto taken = runtime_.block_on(runtime::timeout(*runtime::system_clock(), limit, listener_->accept()));
        // The stream sits under three layers, each tested before the next is opened; a timeout and
        // a closed listener both give nullopt.
        if (!taken || !*taken || !**taken) return std::nullopt;
        return std::move(***taken);
    }
    std::optional<tcp::AcceptedTcpStream> next;
    eventually(
        [&] {
            std::lock_guard lock(mutex_);
            if (accepted_.empty()) return false;
            next.emplace(std::move(accepted_.front()));
            accepted_.pop_front();
            return true;
        },
        limit);
    return next;
}

std::vector<std::string> TunStack::port_errors() {
    // Returns a copy made under the lock, as pump_in may still be appending.
    std::lock_guard lock(mutex_);
    return port_errors_;
}

void TunStack::pump_in() {
    std::array<std::uint8_t, 65536> buffer{};
    std::deque<Packet> waiting;
    while (!stop_) {
        // With packets held back the read does not wait, so they are retried soon; otherwise it
        // waits 1 ms, which also bounds how late stop_ is seen.
        const bool held = !waiting.empty() || !port_->slot_empty();
        const auto timeout = std::chrono::milliseconds(held ? 0 : 1);
        for (auto n = tun_.read_into(buffer, timeout); n; n = tun_.read_into(buffer, std::chrono::milliseconds(0))) {
            to_stack_.push(Packet(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)),
                           ImpairmentStage::Clock::now());
        }
        for (auto& due : to_stack_.take_due(ImpairmentStage::Clock::now())) {
            waiting.push_back(std::move(due));
        }
        // A full inbound queue keeps a packet in the port's slot and the
        // kernel's later packets wait here: nothing is dropped.
        while (!waiting.empty()) {
            // The port's slot must be flushed before the next packet is handed over.
            const auto flushed = port_->port_flush();
            if (!flushed || *flushed == stack::FlushOutcome::Pending) break;
            // A refused packet is recorded and still removed below, so it cannot block those
            // behind it.
            if (auto sent = port_->port_start_send(std::move(waiting.front())); !sent) {
                std::lock_guard lock(mutex_);
                port_errors_.push_back(sent.error().message());
            }
            waiting.pop_front();
            (void)port_->port_flush();
        }
        // Without this pause the loop would spin, because the read above has a zero timeout while
        // packets are held.
        if (!waiting.empty() || !port_->slot_empty()) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
}

void TunStack::pump_out() {
    runtime::Runtime local(runtime::Runtime::current_thread("tun-stack-out"));
    const auto clock = runtime::system_clock();
    const auto write_due = [&] {
        for (const auto& due : to_kernel_.take_due(ImpairmentStage::Clock::now())) {
            (void)tun_.write(due);
        }
    };
    while (!stop_) {
        bool moved = false;
        while (auto packet = port_->port_poll_next()) {
            to_kernel_.push(std::move(*packet), ImpairmentStage::Clock::now());
            moved = true;
        }
        write_due();
        // Skips the wait while output is flowing, so a burst is drained first.
        if (moved) continue;
        // Nothing queued: wait for the next packet, looking at the stop flag
        // and the stage's held packets every millisecond.
        auto next = port_->next();
        auto tick = clock->sleep(std::chrono::milliseconds(1));
        auto woke = local.block_on(runtime::select(std::move(next), std::move(tick)));
        // Index 0 is the port's packet; an empty one means its output has ended, and so does this
        // thread. When the tick wins, only held packets are written.
        if (woke && woke->index() == 0) {
            auto& packet = std::get<0>(*woke);
            if (!packet) return;
            to_kernel_.push(std::move(*packet), ImpairmentStage::Clock::now());
        }
        write_due();
    }
}

// GTEST_SKIP and FAIL return from this function only, leaving stack_ empty, so a test must check
// for that before it goes on.
void KernelStackTest::start(TunStackSettings settings, const std::string& device) {
    auto made = open_tun_namespace(device, 1500);
    if (!made) {
        if (made.error().skip) {
            GTEST_SKIP() << made.error().reason;
        }
        FAIL() << made.error().reason;
    }
    ns_ = std::move(made->ns);
    stack_.emplace(std::move(made->tun), std::move(settings));
}

void KernelStackTest::TearDown() {
    // The stack goes before the namespace that holds its TUN device. Both resets do nothing if
    // start() stopped early.
    stack_.reset();
    ns_.reset();
}

}  // namespace korvane::tcpip::test
