// Fuzzes the custom client configuration with inputs signed by a key pair made at start-up.
// The input is the signed message. Oracles: the input taken as the configuration text itself,
// the signed text with one byte changed, and the signed text under another key all apply
// nothing; the signed text applies only a message that reads as a JSON object, and then
// every top-level text (the three known members aside) is a custom string, the application
// name stays one plain file-name component, and every layer entry stems from a text member of
// its settings object.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/custom_client.hpp"
#include "config/builtin_settings.hpp"
#include "config/custom_client_strings.hpp"
#include "config/options.hpp"
#include "config/paths.hpp"
#include "fuzz_check.hpp"

namespace {

using fuzz::check;
using tarnwick::common::JsonValue;
namespace config = qel::config;

// The application name every run starts from.
constexpr std::string_view kStartName = "FuzzClient";

struct TestKeys {
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};
    std::string public_base64;
    std::string other_public_base64;
};

std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

const TestKeys& test_keys() {
    static const TestKeys keys = [] {
        check(sodium_init() >= 0);
        TestKeys k;
        std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
        crypto_sign_keypair(pk.data(), k.secret.data());
        k.public_base64 = base64(pk.data(), pk.size());
        std::array<unsigned char, crypto_sign_SECRETKEYBYTES> other_sk{};
        crypto_sign_keypair(pk.data(), other_sk.data());
        k.other_public_base64 = base64(pk.data(), pk.size());
        return k;
    }();
    return keys;
}

using Map = std::map<std::string, std::string, std::less<>>;

// Everything a configuration can change, to compare before and after.
struct State {
    std::array<Map, 6> layers;  // display, local, main: default then override
    Map builtin;
    Map strings;
    std::string app_name;
    bool operator==(const State&) const = default;
};

std::array<config::OptionLayer*, 6> layers() {
    return {&config::default_display_settings(), &config::default_local_settings(), &config::default_settings(),
            &config::override_display_settings(), &config::override_local_settings(), &config::override_settings()};
}

State snapshot() {
    State s;
    const auto all = layers();
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::shared_lock lock(all[i]->mutex);
        s.layers[i] = all[i]->map;
    }
    {
        std::shared_lock lock(config::builtin_settings().mutex);
        s.builtin = config::builtin_settings().map;
    }
    {
        std::shared_lock lock(config::custom_client_strings().mutex);
        s.strings = config::custom_client_strings().map;
    }
    s.app_name = config::app_name();
    return s;
}

void reset() {
    for (auto* layer : layers()) {
        std::unique_lock lock(layer->mutex);
        layer->map.clear();
    }
    {
        std::unique_lock lock(config::builtin_settings().mutex);
        config::builtin_settings().map.clear();
    }
    {
        std::unique_lock lock(config::custom_client_strings().mutex);
        config::custom_client_strings().map.clear();
    }
    config::set_app_name(std::string(kStartName));
}

// A name that stays one path component (or none, when empty) in every path made from it.
bool is_plain_name(std::string_view name) {
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           name != "." && name != "..";
}

std::string dash_form(std::string_view key) {
    std::string out(key);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

// The members of an object, the later of a key given twice counting.
std::map<std::string, const JsonValue*> by_key(const JsonValue& object) {
    std::map<std::string, const JsonValue*> out;
    for (const auto& member : object.members()) out[member.key] = &member.value;
    return out;
}

// Every entry of the layers of one kind (and of the built-in switches) names a text member of
// `settings` in its '-' form, and every text member landed in one of them.
void check_settings(const JsonValue* settings, const State& s, std::size_t first_layer) {
    std::map<std::string, bool> names;  // '-' form -> seen in a layer
    if (settings != nullptr && settings->kind() == JsonValue::Kind::Map) {
        for (const auto& [key, value] : by_key(*settings)) {
            if (value->kind() == JsonValue::Kind::Text) names[dash_form(key)] = false;
        }
    }
    auto visit = [&](const Map& map) {
        for (const auto& [key, value] : map) {
            auto it = names.find(dash_form(key));
            check(it != names.end());
            it->second = true;
        }
    };
    for (std::size_t i = first_layer; i < first_layer + 3; ++i) visit(s.layers[i]);
    for (const auto& [key, value] : s.builtin) {
        if (auto it = names.find(dash_form(key)); it != names.end()) it->second = true;
    }
    for (const auto& [name, seen] : names) check(seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TestKeys& keys = test_keys();
    const std::string_view message = fuzz::as_text(data, size);

    reset();
    const State empty = snapshot();

    // Unsigned: the input as the configuration text.
    tarnwick::common::apply_custom_client_config(message, keys.public_base64);
    check(snapshot() == empty);

    std::vector<unsigned char> signed_message(size + crypto_sign_BYTES);
    unsigned long long signed_size = 0;
    crypto_sign(signed_message.data(), &signed_size, data, size, keys.secret.data());
    const std::string content = base64(signed_message.data(), static_cast<std::size_t>(signed_size));

    // Signed by the test key but checked with another one.
    tarnwick::common::apply_custom_client_config(content, keys.other_public_base64);
    check(snapshot() == empty);

    // One byte of the signed message changed, the byte and the bit chosen by the input.
    std::vector<unsigned char> changed(signed_message.begin(), signed_message.begin() + signed_size);
    const std::size_t at = size == 0 ? 0 : (data[0] * 131U + size) % changed.size();
    changed[at] ^= static_cast<unsigned char>(1U << (size % 8));
    tarnwick::common::apply_custom_client_config(base64(changed.data(), changed.size()), keys.public_base64);
    check(snapshot() == empty);

    tarnwick::common::apply_custom_client_config(content, keys.public_base64);
    const State after = snapshot();
    const auto document = tarnwick::common::parse_json_object(message);
    if (!document) {
        check(after == empty);
        return 0;
    }

    auto top = by_key(*document);
    const std::string& name = after.app_name;
    check(is_plain_name(name));
    if (auto it = top.find("app-name"); it != top.end()) {
        const bool text = it->second->kind() == JsonValue::Kind::Text;
        check(name == (text && is_plain_name(it->second->as_text()) ? it->second->as_text() : kStartName));
        top.erase(it);
    } else {
        check(name == kStartName);
    }
    const JsonValue* defaults = nullptr;
    const JsonValue* overrides = nullptr;
    if (auto it = top.find("default-settings"); it != top.end()) {
        defaults = it->second;
        top.erase(it);
    }
    if (auto it = top.find("override-settings"); it != top.end()) {
        overrides = it->second;
        top.erase(it);
    }
    Map strings;
    for (const auto& [key, value] : top) {
        if (value->kind() == JsonValue::Kind::Text) strings[key] = value->as_text();
    }
    check(after.strings == strings);

    // The built-in switches are shared by both kinds: check each kind on its own layers, and
    // that every switch stems from a text member of one of the two objects.
    check_settings(defaults, after, 0);
    check_settings(overrides, after, 3);
    for (const auto& [key, value] : after.builtin) {
        bool found = false;
        for (const JsonValue* settings : {defaults, overrides}) {
            if (settings == nullptr || settings->kind() != JsonValue::Kind::Map) continue;
            for (const auto& [k, v] : by_key(*settings)) {
                if (v->kind() == JsonValue::Kind::Text && dash_form(k) == dash_form(key)) found = true;
            }
        }
        check(found);
    }
    return 0;
}
