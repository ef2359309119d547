// The process-wide map of built-in switches and its on-only-at-"Y" reading.
#include "config/builtin_settings.hpp"

#include <mutex>

namespace qel::config {

BuiltinSettings& builtin_settings() {
    static BuiltinSettings& settings = *new BuiltinSettings;  // process-wide, lives until exit
    return settings;
}

bool builtin_switch(std::string_view name) {
    auto& settings = builtin_settings();
    std::shared_lock guard(settings.mutex);
    auto it = settings.map.find(name);
    return it != settings.map.end() && it->second == "Y";
}

bool is_change_permanent_password_disabled() {
    return builtin_switch(switch_disable_change_permanent_password);
}

bool is_unlock_pin_disabled() { return builtin_switch(switch_disable_unlock_pin); }

}  // namespace qel::config
