/*
 * Divides a quarter of the host's memory into Home stacks and UDP flow units, then charges and
 * refunds reservations against that division. new_home_budget does the sizing once and starts
 * memory_used at the committed bytes, which already include the sockets of every stack. The
 * reserve functions check limits and raise the counts under the budget's mutex, then hand back a
 * HomeReservation that keeps the budget alive. Its destructor, or a move assignment over it, leads
 * to release_home_reservation, which lowers the same counts. Closing the budget stops new
 * reservations but not refunds.
 */
#include "mesh_vpn/home_budget/home_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "platform/logging/logger.hpp"
#include "tcpip/socket/tcp/delivery/delivery_membership.hpp"

namespace korvane::mesh_vpn::home_budget {

namespace {

namespace logging = platform::logging;

std::unexpected<ServiceError> state_error(std::string text) {
    return std::unexpected(ServiceError{ServiceError::State{std::move(text)}});
}

std::unexpected<ServiceError> overflow() {
    return std::unexpected(home_forwarding_capacity_overflow_error());
}

// Runs inside refunds, which never throw: a sink that fails loses the line.
void log_underflow(std::string_view message) noexcept {
    // The calls come from release_home_reservation with the budget's mutex held, and an exception
    // leaving this noexcept function would end the program.
    try {
        if (logging::enabled(kLogTarget, logging::Level::error)) {
            logging::dispatch(logging::Event{kLogTarget, logging::Level::error, message, {}});
        }
    } catch (...) {
    }
}

// Checked unsigned arithmetic: false when the result would not fit.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    // The builtin stores the wrapped result even on overflow, so callers use out only after a true
    // return.
    return !__builtin_add_overflow(a, b, &out);
}
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

std::size_t index_of(HomeReservationKind kind) {
    return static_cast<std::size_t>(kind);
}

struct KindRules {
    std::uint64_t total_limit;   // 0: the budget's flow units
    std::uint64_t device_limit;  // 0: none (kinds 0 and 5); the device flow share for kind 1
    std::string_view device_refusal;
};

// One row per HomeReservationKind, in enum order. The totals 128, 32 and 16 are also the
// multipliers in kDnsReserve, so a change here has to be made there as well, or the memory set
// aside no longer matches the queries and observers allowed.
constexpr std::array<KindRules, kReservationKinds> kRules{{
    {0, 0, {}},
    {0, 0, "Home device UDP flow share is exhausted"},
    {128, 32, "Home device DNS query share is exhausted"},
    {32, 8, "Home device DNS query share is exhausted"},
    {16, 4, "Home device DNS observer share is exhausted"},
    {256, 0, {}},
}};

// Has to agree with the table: a kind answering true with a device_limit of 0 would have every
// request refused, except UdpFlow, whose limit comes from the budget.
bool has_device_share(HomeReservationKind kind) {
    return kind != HomeReservationKind::HomeStack && kind != HomeReservationKind::DnsObservation;
}

}  // namespace

ServiceError home_forwarding_capacity_overflow_error() {
    return ServiceError{ServiceError::State{std::string(kCapacityOverflowText)}};
}

// ---- Sizing rules -----------------------------------------------------------

std::expected<std::uint64_t, ServiceError> tcp_socket_delivery_memory() {
    // The stack's estimate is a closed formula that cannot fail for this
    // buffer size; the addition is checked all the same.
    const std::uint64_t estimate = tcpip::socket::tcp::delivery::socket_memory_estimate(kSocketDeliveryBase);
    std::uint64_t per_socket = 0;
    if (!add(estimate, kSocketDeliveryExtra, per_socket)) return state_error("TCP socket memory reservation overflow");
    return per_socket;
}

std::expected<std::uint64_t, ServiceError> gateway_tcp_memory_budget() {
    auto per_socket = tcp_socket_delivery_memory();
    if (!per_socket) return std::unexpected(std::move(per_socket.error()));
    std::uint64_t sockets = 0;
    std::uint64_t with_buffers = 0;
    std::uint64_t total = 0;
    // With 1411160 bytes a socket this is 16 * 1411160 + 6517269 + 65536 = 29161365 bytes.
    if (!multiply(kSocketsPerStack, *per_socket, sockets) || !add(sockets, kStackPacketBufferBytes, with_buffers) ||
        !add(with_buffers, kStackFixedExtra, total)) {
        return overflow();
    }
    return total;
}

std::expected<std::uint64_t, ServiceError> memory_beyond_delivery_reservations() {
    auto budget = gateway_tcp_memory_budget();
    if (!budget) return std::unexpected(std::move(budget.error()));
    auto per_socket = tcp_socket_delivery_memory();
    if (!per_socket) return std::unexpected(std::move(per_socket.error()));
    std::uint64_t reservations = 0;
    // Leaves just the packet buffers and the fixed extra; the comparison keeps the subtraction
    // from wrapping.
    if (!multiply(kSocketsPerStack, *per_socket, reservations) || *budget < reservations) return overflow();
    return *budget - reservations;
}

// Rounds down: 22 units give 5 flows a device, 511 give 127. Below 4 the share would be 0 and no
// device could hold a flow.
std::expected<std::uint64_t, ServiceError> home_forwarding_flow_share(std::uint64_t flow_units) {
    if (flow_units < 4) return overflow();
    if (flow_units >= kMostFlowUnits) return 128;
    return flow_units / 4;
}

std::expected<std::shared_ptr<TcpSocketPool>, ServiceError> shared_tcp_pool(std::uint64_t sockets,
                                                                            std::uint64_t classes) {
    // The last test guarantees each class a protected share of at least 1 when sockets / 4 is
    // split below.
    if (sockets == 0 || classes == 0 || sockets / 4 < classes) return overflow();
    // There is no jump at the switch: 67 sockets lease 16, 68 lease 17. The outer min matters
    // below 16 sockets.
    const std::uint64_t lease_capacity = std::min(sockets > 67 ? sockets / 4 : 16, sockets);
    auto pool = tcpip::tcp::socket_pool::new_tcp_socket_pool(sockets, classes, sockets / 4 / classes, lease_capacity);
    if (!pool) return state_error("Home shared TCP capacity is invalid: " + pool.error().message());
    return std::move(*pool);
}

// ---- The budget -------------------------------------------------------------

HomeBudgetCounts HomeBudget::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::array<std::uint64_t, kReservationKinds> HomeBudget::device_counts(const HomeDeviceShare& device) const {
    std::lock_guard lock(mutex_);
    return device.counts_;
}

std::shared_ptr<HomeDeviceShare> new_home_device_share() {
    return std::make_shared<HomeDeviceShare>();
}

std::expected<std::shared_ptr<HomeBudget>, ServiceError> new_home_budget(std::uint64_t packet_buffers,
                                                                         std::uint64_t fixed_bytes,
                                                                         std::uint64_t memory_bytes) {
    const std::uint64_t ceiling = memory_bytes / 4;
    std::uint64_t buffers = 0;
    std::uint64_t buffer_bytes = 0;
    std::uint64_t base = 0;
    if (!add(packet_buffers, kExtraPacketBuffers, buffers) || !multiply(buffers, kPacketBufferCharge, buffer_bytes) ||
        !add(buffer_bytes, fixed_bytes, base)) {
        return overflow();
    }
    auto stack_bytes = gateway_tcp_memory_budget();
    if (!stack_bytes) return std::unexpected(std::move(stack_bytes.error()));
    const std::uint64_t stack = *stack_bytes;

    std::uint64_t required = 0;
    // Asks for one stack, the base, the DNS reserve and four flows. With the gateway's figures
    // that is 129664276 bytes, so about 519 MB of host memory.
    if (!add(stack, base, required) || !add(required, kDnsReserve, required) ||
        !add(required, kMinimumFlowReserve, required)) {
        return overflow();
    }
    if (required > ceiling) {
        return state_error(fmt::format(
            "Home forwarding capacity requires {} application bytes and {} TCP sockets, but {} bytes and {} "
            "sockets are available",
            required, kSocketsPerStack, ceiling, kMostHomeStacks * kSocketsPerStack));
    }
    // Step 4 made ceiling ≥ base + DNS reserve + stack + the minimum flow
    // reserve, so none of these subtractions wraps.
    const std::uint64_t spare = ceiling - base - kDnsReserve;
    // Half the spare memory goes to stacks until spare passes twice the threshold; from there the
    // part above the threshold is larger.
    const std::uint64_t beyond_threshold = spare > kStackPreferenceThreshold ? spare - kStackPreferenceThreshold : 0;
    const std::uint64_t preferred = std::max(spare / 2, beyond_threshold);
    const std::uint64_t by_preference = preferred < stack ? 1 : std::min(preferred / stack, kMostHomeStacks);
    // At least 1, since the test on required left room for a stack beside the minimum flow
    // reserve. As an upper bound it also leaves at least 4 flow units.
    const std::uint64_t by_reserve = (spare - kMinimumFlowReserve) / stack;
    // At 1 GiB with the gateway's figures, spare is 185311929: half of it pays for 3 stacks, the
    // reserve would allow 5, so 3 are taken and the 97827834 bytes left make 22 flow units.
    const std::uint64_t stacks = std::min(by_reserve, by_preference);
    std::uint64_t stacks_bytes = 0;
    if (!multiply(stacks, stack, stacks_bytes) || stacks_bytes > spare) return overflow();
    const std::uint64_t flow_units = std::min((spare - stacks_bytes) / kUdpFlowUnit, kMostFlowUnits);
    auto share = home_forwarding_flow_share(flow_units);
    if (!share) return std::unexpected(std::move(share.error()));

    auto per_socket = tcp_socket_delivery_memory();
    if (!per_socket) return std::unexpected(std::move(per_socket.error()));
    std::uint64_t tcp_sockets = 0;
    std::uint64_t socket_bytes = 0;
    std::uint64_t committed = 0;
    // Sockets are paid for here once, whether or not their stack is reserved; reserve_home_stack
    // charges the rest of a stack. The 1 GiB example commits 67625895 + 48 * 1411160 = 135361575
    // bytes.
    if (!multiply(stacks, kSocketsPerStack, tcp_sockets) || !multiply(tcp_sockets, *per_socket, socket_bytes) ||
        !add(base, socket_bytes, committed)) {
        return overflow();
    }
    auto pool = shared_tcp_pool(tcp_sockets, stacks);
    if (!pool) return std::unexpected(std::move(pool.error()));
    // The constructor is private, which std::make_shared cannot reach, so this friend calls new
    // itself.
    return std::shared_ptr<HomeBudget>(
        new HomeBudget(flow_units, *share, ceiling, tcp_sockets, committed, std::move(*pool)));
}

// ---- Reservations -----------------------------------------------------------

HomeReservation::HomeReservation(HomeReservation&& other) noexcept
    : kind_(other.kind_),
      budget_(std::move(other.budget_)),
      device_(std::move(other.device_)),
      amount_(other.amount_),
      lease_(std::move(other.lease_)),
      stack_value_(other.stack_value_) {
    // Moving from an optional leaves it engaged, so the source is cleared by hand. Its budget_ is
    // already empty, which keeps its destructor from refunding a second time.
    other.lease_.reset();
}

HomeReservation& HomeReservation::operator=(HomeReservation&& other) noexcept {
    if (this != &other) {
        // The old charges must go back before the members are overwritten, or nothing would be
        // left to refund them.
        if (budget_) release_home_reservation(*this);
        kind_ = other.kind_;
        budget_ = std::move(other.budget_);
        device_ = std::move(other.device_);
        amount_ = other.amount_;
        lease_ = std::move(other.lease_);
        other.lease_.reset();
        stack_value_ = other.stack_value_;
    }
    return *this;
}

HomeReservation::~HomeReservation() {
    if (budget_) release_home_reservation(*this);
}

std::expected<HomeReservation, ServiceError> reserve_home_flow(const std::shared_ptr<HomeBudget>& budget,
                                                               HomeReservationKind kind,
                                                               std::shared_ptr<HomeDeviceShare> device,
                                                               std::uint64_t amount) {
    // Precedes the table lookup, since a cast value outside the enum would index past kRules.
    if (index_of(kind) >= kReservationKinds) return state_error("invalid Home flow reservation");
    const std::size_t index = index_of(kind);
    const KindRules& rules = kRules[index];
    const bool per_device = has_device_share(kind);
    // A kind with a device share needs one to count against.
    if (per_device && !device) return state_error("invalid Home flow reservation");
    {
        std::lock_guard lock(budget->mutex_);
        HomeBudgetCounts& counts = budget->counts_;
        std::uint64_t new_used = 0;
        // closed_ is read under the mutex, so once close_home_budget returns no later reservation
        // gets through.
        if (budget->closed_ || !add(counts.memory_used, amount, new_used)) return overflow();
        // Home stacks have their own reservation, with its pool lease.
        if (kind == HomeReservationKind::HomeStack) return state_error("invalid Home flow reservation");
        // Comes before the total check, so a device at its own limit gets its own refusal text
        // even when the budget is busy too.
        if (per_device) {
            const std::uint64_t device_limit =
                kind == HomeReservationKind::UdpFlow ? budget->device_flow_share_ : rules.device_limit;
            if (device->counts_[index] >= device_limit) return state_error(std::string(rules.device_refusal));
        }
        const std::uint64_t total_limit =
            kind == HomeReservationKind::UdpFlow ? budget->flow_units_ : rules.total_limit;
        // Reaching the ceiling exactly is allowed. No count has moved yet, so a refusal needs no
        // undoing.
        if (counts.reserved[index] >= total_limit || new_used > budget->memory_ceiling_) {
            return state_error(std::string(kCapacityBusyText));
        }
        ++counts.reserved[index];
        if (per_device) ++device->counts_[index];
        counts.memory_used = new_used;
    }
    // Kind 5 does not raise a device count, so a device kept here would make the refund find a 0
    // and log an underflow instead of returning the memory.
    if (!per_device) device.reset();
    return HomeReservation(kind, budget, std::move(device), amount);
}

std::expected<HomeReservation, ServiceError> reserve_home_udp_flow(const std::shared_ptr<HomeBudget>& budget,
                                                                   std::shared_ptr<HomeDeviceShare> device) {
    return reserve_home_flow(budget, HomeReservationKind::UdpFlow, std::move(device), kUdpFlowUnit);
}

std::expected<HomeReservation, ServiceError> reserve_home_dns_udp_query(const std::shared_ptr<HomeBudget>& budget,
                                                                        std::shared_ptr<HomeDeviceShare> device) {
    return reserve_home_flow(budget, HomeReservationKind::DnsUdpQuery, std::move(device), kDnsUdpQueryCharge);
}

std::expected<HomeReservation, ServiceError> reserve_home_flow_budget(const std::shared_ptr<HomeBudget>& budget,
                                                                      std::shared_ptr<HomeDeviceShare> device) {
    return reserve_home_flow(budget, HomeReservationKind::DnsTcpQuery, std::move(device), kDnsTcpQueryCharge);
}

std::expected<HomeReservation, ServiceError> reserve_home_stack(const std::shared_ptr<HomeBudget>& budget,
                                                                std::uint16_t stack_value) {
    // The delivery memory of the stack's sockets is already in committed, so charging the full
    // stack budget would count it twice.
    auto amount = memory_beyond_delivery_reservations();
    if (!amount) return std::unexpected(std::move(amount.error()));
    std::optional<TcpPoolLease> lease;
    {
        std::lock_guard lock(budget->mutex_);
        HomeBudgetCounts& counts = budget->counts_;
        std::uint64_t channels = 0;
        std::uint64_t stacks = 0;
        std::uint64_t used = 0;
        if (budget->closed_ || !add(counts.channels_reserved, kChannelsPerStack, channels) ||
            !add(counts.stacks_reserved, 1, stacks) || !add(counts.memory_used, *amount, used)) {
            return overflow();
        }
        // At 32 channels a stack, 512 channels allow 16 stacks, the same as kMostHomeStacks; a
        // smaller budget stops earlier at home_stacks.
        if (channels > kMostChannels || budget->home_stacks() < stacks || used > budget->memory_ceiling_) {
            return state_error(std::string(kCapacityBusyText));
        }
        // The pool's own lock is taken inside the budget's, never the
        // other way round.
        auto taken = tcpip::tcp::socket_pool::acquire_tcp_pool_lease(budget->shared_tcp_capacity_);
        // The sums are still in locals, so a pool refusal leaves the counts as they were.
        if (!taken) return state_error("Home TCP lease reservation failed: " + taken.error().message());
        lease.emplace(std::move(*taken));
        counts.stacks_reserved = stacks;
        counts.channels_reserved = channels;
        counts.memory_used = used;
    }
    // Built after the lock is released, as its destructor can take the same mutex.
    HomeReservation reservation(HomeReservationKind::HomeStack, budget, nullptr, *amount);
    reservation.lease_ = std::move(lease);
    reservation.stack_value_ = stack_value;
    return reservation;
}

void close_home_budget(HomeBudget& budget) {
    std::lock_guard lock(budget.mutex_);
    budget.closed_ = true;
}

void release_home_reservation(HomeReservation& reservation) {
    // Already refunded (or moved from): nothing is held any more.
    if (!reservation.budget_) return;
    HomeBudget& budget = *reservation.budget_;
    {
        std::lock_guard lock(budget.mutex_);
        HomeBudgetCounts& counts = budget.counts_;
        bool refunded = false;
        if (reservation.kind_ == HomeReservationKind::HomeStack) {
            // Both counts are tested before either is lowered, so they cannot drift apart.
            if (counts.stacks_reserved == 0) {
                log_underflow("Home stack reservation accounting underflow");
            } else if (counts.channels_reserved < kChannelsPerStack) {
                log_underflow("Home channel reservation accounting underflow");
            } else {
                counts.stacks_reserved -= 1;
                counts.channels_reserved -= kChannelsPerStack;
                refunded = true;
            }
        } else {
            const std::size_t index = index_of(reservation.kind_);
            HomeDeviceShare* device = reservation.device_.get();
            if (counts.reserved[index] == 0) {
                log_underflow("Home flow reservation accounting underflow");
            } else if (device != nullptr && device->counts_[index] == 0) {
                log_underflow("Home device reservation accounting underflow");
            } else {
                if (device != nullptr) device->counts_[index] -= 1;
                counts.reserved[index] -= 1;
                refunded = true;
            }
        }
        // An underflow above keeps the memory charged. One here leaves memory_used alone, though
        // the counts have already gone down.
        if (refunded) {
            if (counts.memory_used < reservation.amount_) {
                log_underflow("Home memory reservation accounting underflow");
            } else {
                counts.memory_used -= reservation.amount_;
            }
        }
    }
    // The lease goes back to the pool outside the budget's lock.
    reservation.lease_.reset();
    reservation.device_.reset();
    // Last, and outside the lock's scope: this may be the final owner, and the mutex goes with the
    // budget. The empty pointer also marks the reservation as refunded, so a second call returns
    // at once.
    reservation.budget_.reset();
}

}  // namespace korvane::mesh_vpn::home_budget
