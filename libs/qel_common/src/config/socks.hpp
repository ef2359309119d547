// The proxy setting: its record, the effective lookup over the layers and the stored value,
// and its setter.
#pragma once

#include <optional>
#include <string>

#include "config/options.hpp"

namespace qel::config {

// A proxy: `proxy` is a URL whose scheme selects SOCKS5, HTTP or HTTPS. The password is plain
// in memory and sealed in the second document's file.
struct Socks5Server {
    std::string proxy;
    std::string username;
    std::string password;

    bool operator==(const Socks5Server&) const = default;
};

// Option keys that describe a proxy inside a layer map.
inline constexpr std::string_view kProxyUrlOption = "proxy-url";
inline constexpr std::string_view kProxyUsernameOption = "proxy-username";
inline constexpr std::string_view kProxyPasswordOption = "proxy-password";

// The proxy a layer map describes: absent without "proxy-url", whatever its value otherwise.
std::optional<Socks5Server> socks_from_options(const OptionMap& options);

// Effective proxy: the override layer's, else the stored one, else the default layer's.
std::optional<Socks5Server> get_socks();

// Stores a proxy (absent = no proxy). Does nothing while the override layer fixes the proxy;
// a record equal to the default layer's three proxy options is not stored.
void set_socks(const std::optional<Socks5Server>& socks);

}  // namespace qel::config
