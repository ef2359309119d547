// The second configuration document: its TOML form (lenient, "socks" strict), first-use load
// with sealing of plain secrets, sealed store, and the whole-document copy and replace.
#include "config/config2.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/config_json.hpp"
#include "config/option_map_codec.hpp"
#include "config/store.hpp"
#include "config/trusted_devices.hpp"
#include "password_security/password_security.hpp"

namespace qel::config {

// The proxy record's fields in the file, as in its JSON form (checked below); the password is
// sealed in the file by the store's preparation and plain in JSON.
template <>
struct TomlRecord<Socks5Server> : FieldsRecord<Socks5Server, TomlRecord<Socks5Server>> {
    static constexpr auto fields() {
        return std::make_tuple(toml_field<TextCodec>("proxy", &Socks5Server::proxy),
                               toml_field<TextCodec>("username", &Socks5Server::username),
                               toml_field<TextCodec>("password", &Socks5Server::password));
    }
};
static_assert(same_fields(TomlRecord<Socks5Server>::fields(), json::RecordDecl<Socks5Server>::fields),
              "the proxy record's TOML and JSON forms list the same fields in the same order");

namespace {

// Most elements a "socks" array may have: one per field of the record.
constexpr std::size_t kSocksArrayFields = std::tuple_size_v<decltype(TomlRecord<Socks5Server>::fields())>;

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
            auto socks = TomlRecord<Socks5Server>::read(*fields);
            if (!socks) return socks.error();
            return std::optional<Value>(std::move(*socks));
        }
        if (const auto* items = node.as_array()) {
            if (items->size() > kSocksArrayFields) {
                return Error(fmt::format("invalid length {}, expected struct Socks5Server with 3 elements",
                                         items->size()));
            }
            // Elements in field order; missing ones keep their default.
            Socks5Server socks;
            std::size_t i = 0;
            std::apply(
                [&](const auto&... field) {
                    ((i < items->size() ? (void)(socks.*(field.member) = text_or_empty(items->get(i))) : (void)0, ++i),
                     ...);
                },
                TomlRecord<Socks5Server>::fields());
            return std::optional<Value>(std::move(socks));
        }
        return Error(fmt::format("invalid type: {}, expected struct Socks5Server", kind_name(node)));
    }
    static std::optional<TomlValue> write(const Value& socks) {
        if (!socks) return std::nullopt;
        return TomlValue(TomlRecord<Socks5Server>::write(*socks));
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

// The file's field list: that of the JSON form (checked below), with these deliberate
// differences in what the fields hold:
// - "unlock_pin" and the proxy's "password" are sealed in the file by the store's preparation;
//   JSON carries them in plain, as memory holds them.
// - "socks" is left out of the file when there is no proxy; JSON writes null for it.
// - "trusted_devices" is sealed in both, never opened here.
template <>
struct TomlRecord<Config2> : FieldsRecord<Config2, TomlRecord<Config2>> {
    static constexpr auto fields() {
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
static_assert(same_fields(TomlRecord<Config2>::fields(), json::RecordDecl<Config2>::fields),
              "the second document's TOML and JSON forms list the same fields in the same order");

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
