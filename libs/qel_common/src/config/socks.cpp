// The proxy setting: effective lookup over the layers and the stored value, and its setter.
#include "config/socks.hpp"

#include <mutex>

#include "config/config2.hpp"

namespace qel::config {

namespace {

// A missing key and a key with an empty value give the same result.
std::string value_or_empty(const OptionMap& options, std::string_view key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

}  // namespace

std::optional<Socks5Server> socks_from_options(const OptionMap& options) {
    auto url = options.find(kProxyUrlOption);
    // Only the presence of the URL key counts: an empty URL still yields a record, while a
    // username or password alone yields none.
    if (url == options.end()) return std::nullopt;
    return Socks5Server{url->second, value_or_empty(options, kProxyUsernameOption),
                        value_or_empty(options, kProxyPasswordOption)};
}

std::optional<Socks5Server> get_socks() {
    const OptionLayer& override_layer = override_settings();
    // Held until the function returns, so the order is override lock, then the document read, then
    // the default layer's lock.
    std::shared_lock override_lock(override_layer.mutex);
    std::optional<Socks5Server> fixed = socks_from_options(override_layer.map);
    return read_config2([&](const Config2& doc) {
        const OptionLayer& default_layer = default_settings();
        std::shared_lock default_lock(default_layer.mutex);
        std::optional<Socks5Server> fallback = socks_from_options(default_layer.map);
        // One source supplies the whole record and fields are never mixed: an override with just a
        // URL hides a stored username and password, leaving both empty.
        if (fixed) return fixed;
        if (doc.socks) return doc.socks;
        return fallback;
    });
}

void set_socks(const std::optional<Socks5Server>& socks) {
    {
        const OptionLayer& override_layer = override_settings();
        std::shared_lock lock(override_layer.mutex);
        // Same presence test as socks_from_options, so an override holding only a username does
        // not block the setter.
        if (override_layer.map.contains(kProxyUrlOption)) return;
    }
    change_config2([&](Config2& doc) {
        if (doc.socks) {
            // An absent argument fails this test and clears the stored proxy below.
            if (socks && *socks == *doc.socks) return false;
            doc.socks = socks;
            return true;
        }
        if (!socks) return false;
        // All three must match; a record differing only in its password is stored whole.
        const bool equals_default = option_equals_default(kProxyUrlOption, socks->proxy) &&
                                    option_equals_default(kProxyUsernameOption, socks->username) &&
                                    option_equals_default(kProxyPasswordOption, socks->password);
        if (equals_default) return false;
        doc.socks = socks;
        return true;
    });
}

}  // namespace qel::config
