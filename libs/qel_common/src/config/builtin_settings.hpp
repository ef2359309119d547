// Built-in switches: behaviours a deployment fixes through the signed custom client
// configuration and no user setting can change. A switch is on exactly when its value is "Y".
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qel::config {

inline constexpr std::string_view switch_allow_hostname_as_id = "allow-hostname-as-id";
inline constexpr std::string_view switch_disable_change_permanent_password =
    "disable-change-permanent-password";
inline constexpr std::string_view switch_disable_unlock_pin = "disable-unlock-pin";

// Switch name -> value, behind its own reader-writer lock. Filled at start-up by the custom
// client configuration under the exclusive lock; only read afterwards.
struct BuiltinSettings {
    mutable std::shared_mutex mutex;
    std::map<std::string, std::string, std::less<>> map;
};

// The process-wide map, created empty on first use.
BuiltinSettings& builtin_settings();

// On exactly when the map holds `name` with the value "Y"; holds the read lock for the lookup.
bool builtin_switch(std::string_view name);

bool is_change_permanent_password_disabled();
bool is_unlock_pin_disabled();

}  // namespace qel::config
