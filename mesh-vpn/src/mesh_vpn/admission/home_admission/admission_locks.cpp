#include "mesh_vpn/admission/home_admission/admission_locks.hpp"

#include "mesh_vpn/errors/home_refusal.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

namespace {

std::unexpected<errors::ServiceError> state_unavailable() {
    return std::unexpected(errors::ServiceError{errors::ServiceError::State{"Home admission state is unavailable"}});
}

}  // namespace

HomeAdmissionTicket::HomeAdmissionTicket(HomeAdmissionTicket&& other) noexcept
    : locks_(std::move(other.locks_)), device_(std::move(other.device_)), mutex_(other.mutex_) {}

HomeAdmissionTicket::~HomeAdmissionTicket() {
    if (locks_) locks_->leave(device_);
}

platform::runtime::Task<std::expected<platform::runtime::SemaphorePermit, errors::ServiceError>>
HomeAdmissionTicket::lock() {
    auto permit = co_await mutex_.acquire(1);
    if (!permit) co_return state_unavailable();
    co_return std::move(*permit);
}

std::expected<HomeAdmissionTicket, errors::ServiceError> HomeAdmissionLocks::enter(const std::string& device) {
    std::lock_guard lock(map_mutex_);
    auto [it, created] = entries_.try_emplace(device);
    if (it->second.holders >= max_holders_) {
        if (created) entries_.erase(it);
        return state_unavailable();
    }
    ++it->second.holders;
    return HomeAdmissionTicket(shared_from_this(), device, it->second.mutex);
}

void HomeAdmissionLocks::leave(const std::string& device) {
    std::lock_guard lock(map_mutex_);
    const auto it = entries_.find(device);
    if (it == entries_.end()) return;
    if (--it->second.holders == 0) entries_.erase(it);
}

std::size_t HomeAdmissionLocks::device_count() const {
    std::lock_guard lock(map_mutex_);
    return entries_.size();
}

std::uint64_t HomeAdmissionLocks::holders(const std::string& device) const {
    std::lock_guard lock(map_mutex_);
    const auto it = entries_.find(device);
    return it == entries_.end() ? 0 : it->second.holders;
}

std::shared_ptr<HomeAdmissionLocks> new_home_admission_locks(std::uint64_t max_holders) {
    return std::make_shared<HomeAdmissionLocks>(max_holders);
}

}  // namespace korvane::mesh_vpn::admission::home_admission
