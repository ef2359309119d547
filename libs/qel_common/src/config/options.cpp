// Option layers: layered lookup, the saving rule and the stored main options' setters.
#include "config/options.hpp"

#include <mutex>

#include "config/config2.hpp"

namespace qel::config {

namespace {

// Even indexes are override layers and odd ones the defaults of the same group; which must be 0 to
// 5.
OptionLayer& make_layer(int which) {
    // One static per layer; each is created empty on its first use.
    static OptionLayer layers[6];
    return layers[which];
}

// The pointer leads into the map, so it is valid only while the map's lock is held and the entry
// stays in place; null means the key is missing.
const std::string* find_in(const OptionMap& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

OptionLayer& override_settings() { return make_layer(0); }
OptionLayer& default_settings() { return make_layer(1); }
OptionLayer& override_local_settings() { return make_layer(2); }
OptionLayer& default_local_settings() { return make_layer(3); }
OptionLayer& override_display_settings() { return make_layer(4); }
OptionLayer& default_display_settings() { return make_layer(5); }

std::optional<std::string> lookup_layered_option(const OptionLayer& override_layer,
                                                 const OptionMap& stored,
                                                 const OptionLayer& default_layer,
                                                 std::string_view key) {
    // Both layer locks last until the return, because found may point into either map until the
    // text is copied. The stored map is not locked here: the caller must hold its document's lock.
    // An entry with an empty value counts as found and ends the search.
    std::shared_lock override_lock(override_layer.mutex);
    const std::string* found = find_in(override_layer.map, key);
    if (found == nullptr) found = find_in(stored, key);
    std::shared_lock default_lock(default_layer.mutex);
    if (found == nullptr) found = find_in(default_layer.map, key);
    if (found == nullptr) return std::nullopt;
    return *found;
}

bool option_may_be_saved(const OptionLayer& override_layer, std::string_view key,
                         const OptionLayer& default_layer, std::string_view value) {
    {
        // The inner scope releases this lock before the default layer is locked.
        std::shared_lock lock(override_layer.mutex);
        if (override_layer.map.contains(key)) return false;
    }
    std::shared_lock lock(default_layer.mutex);
    const std::string* found = find_in(default_layer.map, key);
    // A value equal to the default is not worth storing: with default "Y", setting "Y" gives false
    // and setting "N" gives true.
    return found == nullptr || *found != value;
}

bool option_equals_default(std::string_view key, std::string_view value) {
    const OptionLayer& layer = default_settings();
    std::shared_lock lock(layer.mutex);
    const std::string* found = find_in(layer.map, key);
    // A key without a default gives false, even for an empty value.
    return found != nullptr && *found == value;
}

std::string get_option(std::string_view key) {
    return read_config2([&](const Config2& doc) {
        return lookup_layered_option(override_settings(), doc.options, default_settings(), key)
            .value_or(std::string());
    });
}

// Returns whether the map changed, which decides whether the caller writes the file. With "a"
// stored as "1": setting "1" gives false, setting "" removes the entry and gives true, and setting
// "" again gives false. A value that may not be saved also removes the entry, so the override or
// default shows through.
bool apply_option_change(OptionMap& stored, std::string_view key, std::string_view value,
                         bool may_be_saved) {
    auto it = stored.find(key);
    if (!may_be_saved || value.empty()) {
        if (it == stored.end()) return false;
        stored.erase(it);
        return true;
    }
    if (it != stored.end()) {
        if (it->second == value) return false;
        it->second = std::string(value);
        return true;
    }
    stored.emplace(std::string(key), std::string(value));
    return true;
}

void set_option(std::string_view key, std::string_view value) {
    const bool may_be_saved =
        option_may_be_saved(override_settings(), key, default_settings(), value);
    change_config2([&](Config2& doc) {
        return apply_option_change(doc.options, key, value, may_be_saved);
    });
}

// Merges from the weakest layer to the strongest, each overwriting the last: defaults a=1 b=1,
// stored b=2 and override b=3 give a=1 b=3. The locks are taken one after another, so a change
// made between the steps can show in part.
OptionMap get_options() {
    OptionMap result;
    {
        const OptionLayer& layer = default_settings();
        std::shared_lock lock(layer.mutex);
        result = layer.map;
    }
    read_config2([&](const Config2& doc) {
        for (const auto& [key, value] : doc.options) result.insert_or_assign(key, value);
    });
    {
        const OptionLayer& layer = override_settings();
        std::shared_lock lock(layer.mutex);
        for (const auto& [key, value] : layer.map) result.insert_or_assign(key, value);
    }
    return result;
}

void set_options(OptionMap options) {
    // Filtered before the document is locked. Unlike set_option, an empty value is kept when the
    // saving rule allows it.
    std::erase_if(options, [](const auto& entry) {
        return !option_may_be_saved(override_settings(), entry.first, default_settings(),
                                    entry.second);
    });
    change_config2([&](Config2& doc) {
        // The map is replaced as a whole, so stored keys missing from the new one are dropped. An
        // equal map gives false, and change_config2 then writes only if the last store failed.
        if (doc.options == options) return false;
        doc.options = std::move(options);
        return true;
    });
}

}  // namespace qel::config
