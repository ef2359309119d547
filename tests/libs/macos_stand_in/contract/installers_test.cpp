// The installers of the stateful stand-ins: an installed backend serves every call, and a
// scoped install puts back whatever it replaced, also when scopes nest.
#include <gtest/gtest.h>

#include "standin/backend_slot.hpp"
#include "standin/fake/appkit_event.hpp"
#include "standin/fake/console_owner.hpp"

namespace {

using Kind = standin::appkit::DoubleClickAnswer::Kind;

// Builds an answer of kind Seconds, with the last member left empty.
standin::appkit::DoubleClickAnswer seconds(double s) { return {Kind::Seconds, s, {}}; }

TEST(ScopedInstall, NestedScopesPutBackTheBackendTheyReplaced) {
    // Recorded and not assumed, because the platform's own answer may differ between machines.
    const Kind platform = standin::appkit::double_click_interval().kind;
    {
        standin::fake::ScopedAppKit outer;
        outer->set_double_click_answer(seconds(0.5));
        {
            standin::fake::ScopedAppKit inner;
            inner->set_double_click_answer(seconds(0.25));
            EXPECT_EQ(standin::appkit::double_click_interval().seconds, 0.25);
        }
        // The outer backend again, not the platform's.
        const auto answer = standin::appkit::double_click_interval();
        EXPECT_EQ(answer.kind, Kind::Seconds);
        EXPECT_EQ(answer.seconds, 0.5);
    }
    // Both scopes have ended, inner before outer, so the kind seen at the start must be back.
    EXPECT_EQ(standin::appkit::double_click_interval().kind, platform);
}

// Installing returns the backend that was installed before, or null when the platform's was in
// use; installing null goes back to the platform's. The device is a local, so it has to be
// uninstalled before the test ends.
TEST(ScopedInstall, InstallGivesTheReplacedBackend) {
    standin::fake::ConsoleDevice device;
    EXPECT_EQ(standin::install_console_owner(&device), nullptr);  // the platform's was in use
    EXPECT_EQ(&standin::console_owner(), &device);
    EXPECT_EQ(standin::install_console_owner(nullptr), &device);
    EXPECT_EQ(&standin::console_owner(), &standin::platform_console_owner());
}

struct Counter {
    virtual ~Counter() = default;
    virtual int value() = 0;
};
struct Fixed final : Counter {
    explicit Fixed(int v) : v_(v) {}
    int value() override { return v_; }
    int v_;
};
// Handed to the slot as a function, so the platform object is built on the first call and not when
// the slot is.
Counter& platform_counter() {
    static Fixed platform(7);
    return platform;
}
// constinit demands constant initialization, so the slot is usable before any dynamic initializer
// runs.
constinit standin::BackendSlot<Counter> counter_slot{&platform_counter};

TEST(BackendSlot, ServesThePlatformUntilSomethingIsInstalled) {
    EXPECT_EQ(counter_slot.get().value(), 7);
    Fixed one(1), two(2);
    EXPECT_EQ(counter_slot.install(&one), nullptr);
    // Installs do not stack: `two` replaces `one`, and a later null leads to the platform's 7, not
    // back to 1.
    EXPECT_EQ(counter_slot.install(&two), &one);
    EXPECT_EQ(counter_slot.get().value(), 2);
    EXPECT_EQ(counter_slot.install(nullptr), &two);
    EXPECT_EQ(counter_slot.get().value(), 7);
}

}  // namespace
