// The process-wide state the custom client configuration writes: the option layers, the
// built-in switches and the application name, seen through one small shape.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>

namespace tarnwick::common {

// One layer map and the reader-writer lock that guards it.
struct LayerRef {
    std::shared_mutex& mutex;
    std::map<std::string, std::string, std::less<>>& map;
};

LayerRef default_display_layer();
LayerRef default_local_layer();
LayerRef default_main_layer();
LayerRef override_display_layer();
LayerRef override_local_layer();
LayerRef override_main_layer();
LayerRef builtin_layer();

// Replaces the application name under its write lock.
void replace_app_name(const std::string& name);
// The application name, read under its read lock.
std::string current_app_name();

}  // namespace tarnwick::common
