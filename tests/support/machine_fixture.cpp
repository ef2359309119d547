// The machine fixture: temporary HOME and an injected machine identifier source.
#include "support/machine_fixture.hpp"

#include <cstdlib>

#include "config/config.hpp"
#include "config/store.hpp"
#include "lib/machine_uid.hpp"

namespace qel::test {

MachineFixture::MachineFixture(std::string id) {
    if (const char* h = std::getenv("HOME")) {
        had_home_ = true;
        previous_home_ = h;
    }
    setenv("HOME", home_.path().c_str(), 1);
    auto available = available_;
    auto lookups = lookups_;
    machine_uid::set_sleeper([](std::chrono::milliseconds) {});
    machine_uid::set_user_name([] { return std::string("tester"); });
    machine_uid::set_source([id, available, lookups]() -> Result<std::string> {
        ++*lookups;
        if (!available->load()) return Error("tool failed");
        return id;
    });
    config::detail::reset_store_retries_for_testing();
    config::detail::reset_config_state();
}

MachineFixture::~MachineFixture() {
    // First the retries, which would otherwise store the held document into the removed home.
    config::detail::reset_store_retries_for_testing();
    config::detail::reset_config_state();
    machine_uid::set_source(nullptr);
    machine_uid::set_user_name(nullptr);
    machine_uid::set_sleeper(nullptr);
    if (had_home_) {
        setenv("HOME", previous_home_.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

}  // namespace qel::test
