// INTERIM stand-ins for the option layers, built-in switches and application name.
#include "common/custom_client_targets.hpp"

#include <mutex>

namespace tarnwick::common {
namespace {
struct Layer { std::shared_mutex mutex; std::map<std::string, std::string, std::less<>> map; };
LayerRef ref(Layer& l) { return {l.mutex, l.map}; }
}
#define TW_LAYER(name) LayerRef name() { static Layer l; return ref(l); }
TW_LAYER(default_display_layer)
TW_LAYER(default_local_layer)
TW_LAYER(default_main_layer)
TW_LAYER(override_display_layer)
TW_LAYER(override_local_layer)
TW_LAYER(override_main_layer)
TW_LAYER(builtin_layer)
std::string interim_app_name = "Tarnwick";
void replace_app_name(const std::string& name) { interim_app_name = name; }
std::string current_app_name() { return interim_app_name; }
}
