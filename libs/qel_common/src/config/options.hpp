// Option layers: the override and default maps, the layered lookup, the saving rule and the
// setters of the stored main options.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qel::config {

// Option key -> value. Transparent comparison lets lookups probe with a string_view.
using OptionMap = std::map<std::string, std::string, std::less<>>;

// One process-wide layer map behind its own reader-writer lock. The custom client
// configuration fills the layers once at start-up (take `mutex` exclusively for that);
// everything else only reads them.
struct OptionLayer {
    mutable std::shared_mutex mutex;
    OptionMap map;
};

// The six layer maps, each created empty on first use.
OptionLayer& override_settings();
OptionLayer& default_settings();
OptionLayer& override_local_settings();
OptionLayer& default_local_settings();
OptionLayer& override_display_settings();
OptionLayer& default_display_settings();

// First value found for `key` in the order override, stored, default. The caller holds the
// lock that guards `stored`; the override layer's lock is taken before the default layer's.
std::optional<std::string> lookup_layered_option(const OptionLayer& override_layer,
                                                 const OptionMap& stored,
                                                 const OptionLayer& default_layer,
                                                 std::string_view key);

// False when the override layer holds the key (any value) or the default layer holds it with
// exactly `value`. Takes the two layer locks one after the other, never together.
bool option_may_be_saved(const OptionLayer& override_layer, std::string_view key,
                         const OptionLayer& default_layer, std::string_view value);

// True when `default_settings` holds `key` with exactly `value`.
bool option_equals_default(std::string_view key, std::string_view value);

// Effective value of a main option; empty text when no layer holds the key.
std::string get_option(std::string_view key);

// Stores one main option under the saving rule; writes the second document when it changed.
void set_option(std::string_view key, std::string_view value);

// Every key of the three main layers with its effective value.
OptionMap get_options();

// Replaces the stored main options by `options`, less the entries the saving rule refuses.
// Empty values are kept (they hide the default layer's value).
void set_options(OptionMap options);

// Applies the single-option rule to a stored map; true when the map changed. Shared by
// `set_option` and the local-settings setter.
bool apply_option_change(OptionMap& stored, std::string_view key, std::string_view value,
                         bool may_be_saved);

}  // namespace qel::config
