// Tests of the built-in switches: on only at exactly "Y".
#include "config/builtin_settings.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace qel::config {
namespace {

// Fills the shared settings map and reads it back through the switch functions, to pin which text
// turns a switch on and which key each function looks at. Both put and TearDown hold the map's
// mutex while they change it. TearDown empties the map after each test, so a value set in one test
// cannot turn a switch on in the next.
void put(std::string_view key, std::string value) {
    auto& settings = builtin_settings();
    std::unique_lock guard(settings.mutex);
    settings.map.insert_or_assign(std::string(key), std::move(value));
}

class BuiltinSwitches : public ::testing::Test {
protected:
    void TearDown() override {
        auto& settings = builtin_settings();
        std::unique_lock guard(settings.mutex);
        settings.map.clear();
    }
};

TEST_F(BuiltinSwitches, EmptyMapLeavesEverySwitchOff) {
    EXPECT_FALSE(builtin_switch(switch_allow_hostname_as_id));
    EXPECT_FALSE(is_change_permanent_password_disabled());
    EXPECT_FALSE(is_unlock_pin_disabled());
}

TEST_F(BuiltinSwitches, OnlyExactlyYIsOn) {
    struct Case { const char* value; bool on; };
    const Case cases[] = {{"Y", true}, {"y", false}, {"Yes", false}, {"1", false},
                          {" Y", false}, {"Y ", false}, {"", false}, {"N", false}};
    for (const auto& c : cases) {
        // Each row overwrites the value of the row before, so an "off" row also proves that an
        // earlier "Y" does not linger.
        put(switch_allow_hostname_as_id, c.value);
        put(switch_disable_change_permanent_password, c.value);
        put(switch_disable_unlock_pin, c.value);
        EXPECT_EQ(builtin_switch(switch_allow_hostname_as_id), c.on) << '"' << c.value << '"';
        EXPECT_EQ(is_change_permanent_password_disabled(), c.on) << '"' << c.value << '"';
        EXPECT_EQ(is_unlock_pin_disabled(), c.on) << '"' << c.value << '"';
    }
}

TEST_F(BuiltinSwitches, EachSwitchReadsItsOwnKey) {
    put(switch_disable_unlock_pin, "Y");
    EXPECT_TRUE(is_unlock_pin_disabled());
    EXPECT_FALSE(is_change_permanent_password_disabled());
    EXPECT_FALSE(builtin_switch(switch_allow_hostname_as_id));
}

}  // namespace
}  // namespace qel::config
