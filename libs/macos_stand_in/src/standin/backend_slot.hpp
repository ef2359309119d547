// The one installer of the stateful stand-ins: a process-wide slot that holds the installed
// backend of an interface, and otherwise serves this platform's own backend.
#pragma once

#include <atomic>

namespace standin {

template <class Interface>
class BackendSlot {
public:
    // Gives this platform's backend; it is created on first use and never destroyed, so that a
    // call made while the process exits still finds it.
    using Platform = Interface& (*)();

    // Constant-initialised: no start-up code runs for a slot.
    constexpr explicit BackendSlot(Platform platform) noexcept : platform_(platform) {}
    BackendSlot(const BackendSlot&) = delete;
    BackendSlot& operator=(const BackendSlot&) = delete;

    // The installed backend, else this platform's.
    Interface& get() const noexcept {
        if (Interface* backend = installed_.load(std::memory_order_acquire)) return *backend;
        return platform_();
    }

    // Installs `backend` (nullptr: this platform's again) and gives the one it replaces
    // (nullptr when that was the platform's). The backend must outlive its use.
    Interface* install(Interface* backend) noexcept {
        return installed_.exchange(backend, std::memory_order_acq_rel);
    }

private:
    std::atomic<Interface*> installed_{nullptr};
    Platform platform_;
};

}  // namespace standin
