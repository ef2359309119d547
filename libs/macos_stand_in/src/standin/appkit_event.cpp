// The Linux AppKit stand-in: there is no event class to ask.
#include "standin/appkit_event.hpp"

#include <atomic>

namespace standin::appkit {
namespace {

class LinuxAppKit final : public AppKit {
public:
    DoubleClickAnswer double_click_interval() override { return {}; }
};

// Constant-initialised: no start-up code runs for it.
std::atomic<AppKit*> installed_backend{nullptr};

}  // namespace

AppKit& appkit() {
    if (AppKit* b = installed_backend.load(std::memory_order_acquire)) return *b;
    static AppKit* const linux_backend = new LinuxAppKit();
    return *linux_backend;
}

void install_appkit(AppKit* backend) { installed_backend.store(backend, std::memory_order_release); }

DoubleClickAnswer double_click_interval() { return appkit().double_click_interval(); }

}  // namespace standin::appkit
