// INTERIM: option layers stand in here until the option layer module lands.
#include "common/custom_client_targets.hpp"

#include "config/builtin_settings.hpp"
#include "config/paths.hpp"

namespace tarnwick::common {
namespace {
// Hands out lock-and-map pairs: six layers live here as function-local statics, while the built-in
// switches and the application name belong to the configuration module.
struct Layer { std::shared_mutex mutex; std::map<std::string, std::string, std::less<>> map; };
LayerRef ref(Layer& l) { return {l.mutex, l.map}; }
}  // namespace
// Each expansion owns its own static, built on the first call; callers take the lock themselves.
#define TW_LAYER(name) LayerRef name() { static Layer l; return ref(l); }
TW_LAYER(default_display_layer)
TW_LAYER(default_local_layer)
TW_LAYER(default_main_layer)
TW_LAYER(override_display_layer)
TW_LAYER(override_local_layer)
TW_LAYER(override_main_layer)
LayerRef builtin_layer() {
    auto& b = qel::config::builtin_settings();
    return {b.mutex, b.map};
}
void replace_app_name(const std::string& name) { qel::config::set_app_name(name); }
std::string current_app_name() { return qel::config::app_name(); }
}  // namespace tarnwick::common
