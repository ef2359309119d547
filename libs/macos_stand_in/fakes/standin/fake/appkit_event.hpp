// A scripted answer to AppKit's double-click interval query, for tests.
#pragma once

#include <mutex>

#include "standin/appkit_event.hpp"

namespace standin::fake {

class ScriptedAppKit final : public standin::appkit::AppKit {
public:
    void set_double_click_answer(standin::appkit::DoubleClickAnswer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    standin::appkit::DoubleClickAnswer double_click_interval() override {
        std::lock_guard lock(mutex_);
        return answer_;
    }

private:
    std::mutex mutex_;
    standin::appkit::DoubleClickAnswer answer_;
};

// Installs a scripted AppKit for the life of the guard, then the Linux stand-in again.
class ScopedAppKit {
public:
    ScopedAppKit() { standin::appkit::install_appkit(&backend_); }
    ~ScopedAppKit() { standin::appkit::install_appkit(nullptr); }
    ScopedAppKit(const ScopedAppKit&) = delete;
    ScopedAppKit& operator=(const ScopedAppKit&) = delete;
    ScriptedAppKit* operator->() { return &backend_; }

private:
    ScriptedAppKit backend_;
};

}  // namespace standin::fake
