// The per-device admission locks: one asynchronous mutex per device that
// has a decision running, shared by that device's concurrent decisions and
// counted, so that one device's admissions are decided strictly one after
// another while different devices proceed in parallel. A device's entry
// exists only while at least one of its decisions holds or waits for it.
#pragma once

// First, so that Asio configures itself as it does inside the runtime.
#include "platform/runtime/clock.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "mesh_vpn/errors/service_error.hpp"
#include "platform/hashing/siphash.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/task.hpp"

namespace korvane::mesh_vpn::admission::home_admission {

class HomeAdmissionLocks;

// A device's place in the lock map, from registration until it goes: its
// count is held for as long as this lives, whether or not it has the mutex.
class HomeAdmissionTicket {
public:
    HomeAdmissionTicket(HomeAdmissionTicket&& other) noexcept;
    HomeAdmissionTicket& operator=(HomeAdmissionTicket&&) = delete;
    HomeAdmissionTicket(const HomeAdmissionTicket&) = delete;
    ~HomeAdmissionTicket();

    // Waits for the device's mutex; the permit holds it.
    platform::runtime::Task<std::expected<platform::runtime::SemaphorePermit, errors::ServiceError>> lock();

private:
    friend class HomeAdmissionLocks;
    HomeAdmissionTicket(std::shared_ptr<HomeAdmissionLocks> locks, std::string device,
                        platform::runtime::Semaphore mutex)
        : locks_(std::move(locks)), device_(std::move(device)), mutex_(std::move(mutex)) {}

    std::shared_ptr<HomeAdmissionLocks> locks_;
    std::string device_;
    platform::runtime::Semaphore mutex_;
};

class HomeAdmissionLocks : public std::enable_shared_from_this<HomeAdmissionLocks> {
public:
    explicit HomeAdmissionLocks(std::uint64_t max_holders = UINT64_MAX) : max_holders_(max_holders) {}

    // Takes or creates the device's entry. The state error "Home admission
    // state is unavailable" when the device's holder count is at its
    // maximum.
    std::expected<HomeAdmissionTicket, errors::ServiceError> enter(const std::string& device);

    // The devices that have an entry, and one device's holder count.
    std::size_t device_count() const;
    std::uint64_t holders(const std::string& device) const;

private:
    friend class HomeAdmissionTicket;
    struct Entry {
        platform::runtime::Semaphore mutex{1};
        std::uint64_t holders = 0;
    };
    void leave(const std::string& device);

    std::uint64_t max_holders_;
    mutable std::mutex map_mutex_;
    std::unordered_map<std::string, Entry, platform::hashing::KeyedHash, std::equal_to<>> entries_;
};

std::shared_ptr<HomeAdmissionLocks> new_home_admission_locks(std::uint64_t max_holders = UINT64_MAX);

}  // namespace korvane::mesh_vpn::admission::home_admission
