// The second configuration document: its TOML form (lenient, "socks" strict), first-use load
// with sealing of plain secrets, sealed store, and the whole-document copy and replace.
#include "config/config2.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/option_map_codec.hpp"
#include "config/store.hpp"
#include "config/trusted_devices.hpp"
#include "password_security/password_security.hpp"

namespace qel::config {

namespace {

// Most elements a "socks" array may have: proxy, username, password.
constexpr std::size_t kSocksArrayFields = 3;

std::string kind_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point:
            return fmt::format("floating point `{}`", node.as_floating_point()->get());
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
        default: return "date or time";
    }
}

std::string text_or_empty(const toml::node* node) {
    const auto* text = node == nullptr ? nullptr : node->as_string();
    return text == nullptr ? std::string() : text->get();
}

// The one strict member: a table, or an array of at most three strings read in field order.
struct SocksCodec {
    using Value = std::optional<Socks5Server>;
    static Result<std::optional<Value>> read(const toml::node& node) {
        if (const auto* fields = node.as_table()) {
            return std::optional<Value>(Socks5Server{text_or_empty(fields->get("proxy")),
                                                     text_or_empty(fields->get("username")),
                                                     text_or_empty(fields->get("password"))});
        }
        if (const auto* items = node.as_array()) {
            if (items->size() > kSocksArrayFields) {
                return Error(fmt::format("invalid length {}, expected struct Socks5Server with 3 elements",
                                         items->size()));
            }
            Socks5Server socks;
            std::string* fields[] = {&socks.proxy, &socks.username, &socks.password};
            for (std::size_t i = 0; i < items->size(); ++i) *fields[i] = text_or_empty(items->get(i));
            return std::optional<Value>(std::move(socks));
        }
        return Error(fmt::format("invalid type: {}, expected struct Socks5Server", kind_name(node)));
    }
    static std::optional<TomlValue> write(const Value& socks) {
        if (!socks) return std::nullopt;
        TomlTable table;
        table.add("proxy", TomlValue(socks->proxy));
        table.add("username", TomlValue(socks->username));
        table.add("password", TomlValue(socks->password));
        return TomlValue(std::move(table));
    }
};

// Opens one stored secret in place; true when the file held it in plain text.
bool open_secret(std::string& secret) {
    auto opened = password_security::decrypt_secret_string(secret);
    secret = std::move(opened.text);
    return opened.needs_sealing;
}

void retry_config2_store() {
    change_config2([](Config2&) { return false; });
}

}  // namespace

template <>
struct TomlRecord<Config2> : FieldsRecord<Config2, TomlRecord<Config2>> {
    static auto fields() {
        return std::tuple{
            toml_field<TextCodec>("rendezvous_server", &Config2::rendezvous_server),
            toml_field<I32Codec>("nat_type", &Config2::nat_type),
            toml_field<I32Codec>("serial", &Config2::serial),
            toml_field<TextCodec>("unlock_pin", &Config2::unlock_pin),
            toml_field<TextCodec>("trusted_devices", &Config2::trusted_devices),
            toml_field<SocksCodec>("socks", &Config2::socks),
            toml_field<OptionMapCodec>("options", &Config2::options),
        };
    }
};

bool config2_store_failed() { return last_store_failed(kConfig2Suffix); }

Config2 load_config2() { return load_document<Config2>(kConfig2Suffix); }

void store_config2(const Config2& doc) {
    Config2 copy = doc;
    const Config2 stored = load_config2();
    if (copy.socks) {
        const std::string stored_password = stored.socks ? stored.socks->password : std::string();
        copy.socks->password = password_security::encrypt_or_keep(copy.socks->password, stored_password);
    }
    copy.unlock_pin = password_security::encrypt_or_keep(copy.unlock_pin, stored.unlock_pin);
    store_document(copy, kConfig2Suffix, &retry_config2_store);
}

Config2 init_config2() {
    Config2 doc = load_config2();
    bool needs_store = false;
    if (doc.socks) needs_store = open_secret(doc.socks->password);
    needs_store = open_secret(doc.unlock_pin) || needs_store;
    if (needs_store) store_config2(doc);
    return doc;
}

namespace detail {
Config2Cell& config2_cell() {
    static Config2Cell cell{{}, init_config2()};
    return cell;
}

void reload_config2_for_testing() {
    Config2Cell& cell = config2_cell();
    std::unique_lock lock(cell.mutex);
    cell.doc = init_config2();
    forget_loaded_trusted_devices();
}
}  // namespace detail

Config2 get_config2() {
    return read_config2([](const Config2& doc) { return doc; });
}

bool set_config2(Config2 doc) {
    return change_config2([&](Config2& current) {
        if (current == doc) return false;
        const bool devices_replaced = current.trusted_devices != doc.trusted_devices;
        current = std::move(doc);
        // A pushed list must be read again, or a later removal would store the old one over it.
        if (devices_replaced) detail::forget_loaded_trusted_devices();
        return true;
    });
}

}  // namespace qel::config
