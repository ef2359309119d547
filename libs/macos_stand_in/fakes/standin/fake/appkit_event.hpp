// A scripted answer to AppKit's double-click interval query, for tests.
#pragma once

#include <mutex>

#include "standin/appkit_event.hpp"
#include "standin/fake/scoped_install.hpp"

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

// Installs a scripted AppKit for the life of the guard, then the earlier backend again.
using ScopedAppKit = ScopedInstall<ScriptedAppKit, &standin::appkit::install_appkit>;

}  // namespace standin::fake
