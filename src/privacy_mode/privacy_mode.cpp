// Privacy mode's owner rules, implementation registry and current implementation.
#include "privacy_mode/privacy_mode.hpp"

#include <map>
#include <mutex>

#include "privacy_unit/privacy_unit.hpp"

namespace tarnwick::privacy_mode {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, PrivacyModeConstructor, std::less<>> constructors;
};

// The process-wide values below are never destroyed: the process may end through exit while
// another thread still uses them.
Registry& privacy_mode_registry() {
    static Registry* const registry =
        new Registry{{}, {{std::string(kMacosImplKey), &new_macos_privacy_mode}}};
    return *registry;
}

struct UiOptions {
    std::mutex mutex;
    qel::config::OptionMap options;
};

UiOptions& ui_options() {
    static UiOptions* const copy = new UiOptions{{}, qel::config::get_options()};
    return *copy;
}

struct Current {
    std::mutex mutex;
    std::unique_ptr<PrivacyMode> mode;
};

Current& current_privacy_mode() {
    // Created with no lock of this module held; the registry lock is taken inside.
    static Current* current = new Current{{}, create_privacy_mode_impl(get_ui_option(kImplKeyOption))};
    return *current;
}

}  // namespace

MacosPrivacyMode::~MacosPrivacyMode() {
    (void)privacy_unit::MacSetPrivacyMode(false);
    owner_ = 0;
}

bool MacosPrivacyMode::owned_by_other(std::int32_t conn_id) const {
    return conn_id != owner_ && conn_id != 0 && owner_ != 0;
}

void MacosPrivacyMode::clear() {
    (void)privacy_unit::MacSetPrivacyMode(false);
    owner_ = 0;
}

// The unit can end privacy mode by itself (a display it cannot black out), and a failed
// turn-off leaves it off; so a recorded owner is only believed while the unit is still on.
qel::Result<bool> MacosPrivacyMode::turn_on(std::int32_t conn_id) {
    if (owner_ == conn_id && (conn_id == 0 || privacy_unit::privacy_active())) return true;
    // Others stay refused while an owner is recorded, even one whose privacy mode has ended.
    if (owner_ != conn_id && owner_ != 0) return qel::Error(std::string(kOccupied));
    // No owner, or the owner's privacy mode ended: turn it on (again).
    owner_ = 0;
    if (!privacy_unit::MacSetPrivacyMode(true)) return qel::Error(std::string(kTurnOnFailed));
    owner_ = conn_id;
    return true;
}

qel::Result<void> MacosPrivacyMode::turn_off(std::int32_t conn_id, std::uint8_t /*state*/) {
    if (owned_by_other(conn_id)) return qel::Error(std::string(kNotOwner));
    if (!privacy_unit::MacSetPrivacyMode(false)) {
        // A restore that failed still ends privacy mode; then nobody owns it any more.
        if (!privacy_unit::privacy_active()) owner_ = 0;
        return qel::Error(std::string(kTurnOffFailed));
    }
    owner_ = 0;
    return qel::ok();
}

qel::Result<bool> MacosPrivacyMode::check_turn_on(std::int32_t conn_id) const {
    if (owner_ == conn_id) return conn_id == 0 || privacy_unit::privacy_active();
    if (owner_ == 0) return false;
    return qel::Error(std::string(kOccupied));
}

qel::Result<void> MacosPrivacyMode::check_turn_off(std::int32_t conn_id) const {
    if (owned_by_other(conn_id)) return qel::Error(std::string(kNotOwner));
    return qel::ok();
}

std::unique_ptr<PrivacyMode> new_macos_privacy_mode(const std::string& key) {
    return std::make_unique<MacosPrivacyMode>(key);
}

const std::string& default_privacy_mode_impl_key() {
    static const std::string* const key = new std::string(kMacosImplKey);
    return *key;
}

std::string get_ui_option(std::string_view key) {
    UiOptions& ui = ui_options();
    std::lock_guard lock(ui.mutex);
    auto it = ui.options.find(key);
    return it == ui.options.end() ? std::string() : it->second;
}

std::optional<std::string> find_privacy_mode_impl_key(const qel::config::OptionMap& options) {
    auto it = options.find(kImplKeyOption);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

std::unique_ptr<PrivacyMode> create_privacy_mode_impl(std::string_view configured_key) {
    std::string key = configured_key == kMacosImplKey ? std::string(configured_key)
                                                      : default_privacy_mode_impl_key();
    Registry& registry = privacy_mode_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.constructors.find(key);
    return it == registry.constructors.end() ? nullptr : it->second(key);
}

void switch_privacy_mode_impl(const std::string& key) {
    Current& current = current_privacy_mode();
    std::lock_guard current_lock(current.mutex);
    if (current.mode && current.mode->impl_key() == key) return;
    Registry& registry = privacy_mode_registry();
    std::lock_guard registry_lock(registry.mutex);
    auto it = registry.constructors.find(key);
    if (it == registry.constructors.end()) return;
    std::unique_ptr<PrivacyMode> next = it->second(key);
    current.mode.reset();  // the old one turns privacy mode off as it goes
    current.mode = std::move(next);
}

std::optional<qel::Result<void>> turn_off_privacy(std::int32_t conn_id, std::uint8_t state) {
    Current& current = current_privacy_mode();
    std::lock_guard lock(current.mutex);
    if (!current.mode) return std::nullopt;
    return current.mode->turn_off(conn_id, state);
}

void with_current_privacy_mode(const std::function<void(PrivacyMode*)>& fn) {
    Current& current = current_privacy_mode();
    std::lock_guard lock(current.mutex);
    fn(current.mode.get());
}

}  // namespace tarnwick::privacy_mode
