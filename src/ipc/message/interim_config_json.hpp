// INTERIM (not for main): JSON forms of the configuration records until their own module lands.
#pragma once

#include <utility>

#include "config/config.hpp"
#include "config/config2.hpp"
#include "config/socks.hpp"
#include "json/json.hpp"

namespace qel::config {
using ConfigPair = std::pair<Config, Config2>;
}

// This specialisation must be visible before anything instantiates RecordDecl for Socks5Server;
// otherwise the program is ill-formed. The same holds for the two below.
template <>
struct qel::json::RecordDecl<qel::config::Socks5Server> {
    using S = qel::config::Socks5Server;
    static constexpr std::string_view name = "Socks5Server";
    static constexpr auto rules = Rules::Lenient;
    // An array form ties meaning to position: proxy, username, password. Reordering the fields
    // would therefore change how arrays are read, not just the order of writing.
    static constexpr auto array_form = ArrayForm::UpTo;
    static constexpr auto fields = std::make_tuple(field("proxy", &S::proxy), field("username", &S::username),
                                                   field("password", &S::password));
};
template <>
struct qel::json::RecordDecl<qel::config::Config> {
    using C = qel::config::Config;
    static constexpr std::string_view name = "Config";
    static constexpr auto rules = Rules::Lenient;
    // The JSON names are literals apart from the member pointers, so renaming a C++ member leaves
    // the format unchanged. kOmitEmpty is set on id alone; the other five fields carry no such
    // flag.
    static constexpr auto fields = std::make_tuple(
        field("id", &C::id, kOmitEmpty), field("enc_id", &C::enc_id), field("password", &C::password),
        field("salt", &C::salt), field("key_confirmed", &C::key_confirmed), field("keys_confirmed", &C::keys_confirmed));
};
template <>
struct qel::json::RecordDecl<qel::config::Config2> {
    using C = qel::config::Config2;
    static constexpr std::string_view name = "Config2";
    static constexpr auto rules = Rules::Lenient;
    // socks is the one field marked kStrictField, setting it apart from the record's Lenient
    // rules; its nested value uses the Socks5Server declaration above.
    static constexpr auto fields = std::make_tuple(
        field("rendezvous_server", &C::rendezvous_server), field("nat_type", &C::nat_type),
        field("serial", &C::serial), field("unlock_pin", &C::unlock_pin),
        field("trusted_devices", &C::trusted_devices), field("socks", &C::socks, kStrictField),
        field("options", &C::options));
};
