// The one scoped install for tests: a backend of the test's own, installed for the life of the
// guard, then the backend it replaced again.
#pragma once

#include <utility>

namespace standin::fake {

// `Install` is a stand-in's install_* function; `Backend` implements its interface.
template <class Backend, auto Install>
class ScopedInstall {
public:
    template <class... Args>
    explicit ScopedInstall(Args&&... args) : backend_(std::forward<Args>(args)...), previous_(Install(&backend_)) {}
    ~ScopedInstall() { Install(previous_); }
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

    Backend& operator*() { return backend_; }
    Backend* operator->() { return &backend_; }

private:
    Backend backend_;
    decltype(Install(nullptr)) previous_;
};

}  // namespace standin::fake
