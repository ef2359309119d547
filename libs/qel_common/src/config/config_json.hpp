// JSON forms of the configuration documents as they travel over IPC: the proxy record, the
// main and second documents and their pair, declared once over the JSON codec engine and read
// on both roads (from the text, or from a captured value when the content came before the tag).
//
// The records are lenient: a missing member, or one whose value does not fit, takes its
// default; other member names are skipped; a member given twice fails. "socks" alone is strict.
// On the text road a scalar of the wrong kind is consumed, while an array or object of a kind
// the member does not take is left unread, so the record then fails where a "," or its end
// belongs. An array or object of the right kind that fails inside is passed over and gives
// the default, as on the captured road.
//
// The documents travel as a process holds them in memory: nothing is sealed or opened here.
// Declaring the records here lets any message type carry them directly
// (e.g. `OptionalVariant<"SyncConfig", qel::config::ConfigPair>`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "config/config.hpp"
#include "config/config2.hpp"
#include "config/socks.hpp"
#include "json/json.hpp"
#include "lib/result.hpp"

namespace qel::config {

// The payload of a configuration push: the main document, then the second one.
using ConfigPair = std::pair<Config, Config2>;

// Member position of a record member name; kOtherConfigField for any other name (skipped).
inline constexpr std::size_t kOtherConfigField = 7;

}  // namespace qel::config

// ---- declarations over the engine ----
//
// The records' TOML forms (config.cpp, config2.cpp) list the same fields in the same order;
// a compile-time check there keeps the two lists equal. What the fields hold differs on
// purpose, listed beside each TOML form: the file holds the secrets sealed (the main
// document's id only sealed, in "enc_id"), JSON as memory holds them; the file leaves out an
// absent proxy, JSON writes null.

// {"proxy":..,"username":..,"password":..} or an array of up to three texts.
template <>
struct qel::json::RecordDecl<qel::config::Socks5Server> {
    using S = qel::config::Socks5Server;
    static constexpr std::string_view name = "Socks5Server";
    static constexpr auto rules = Rules::Lenient;
    static constexpr auto array_form = ArrayForm::UpTo;
    static constexpr auto fields = std::make_tuple(field("proxy", &S::proxy), field("username", &S::username),
                                                   field("password", &S::password));
};

// The key pair: [[secret key bytes],[public key bytes]]. Lengths are not checked.
// Reading is that of a pair of byte lists, with one difference on the text road: a surplus
// element is an invalid-length error ("n elements in sequence", as on the captured road), not
// a syntax error, so a lenient record passes over the whole value and keeps its default.
template <>
struct qel::json::Codec<qel::config::KeyPair> {
    using Pair = std::pair<qel::config::Bytes, qel::config::Bytes>;
    static Expect expect() { return Codec<Pair>::expect(); }
    static void write(Writer& w, const qel::config::KeyPair& v);
    static Result<void> read(Reader& r, qel::config::KeyPair& out);
    static Result<void> decode(CapturedValue&& v, qel::config::KeyPair& out);
};

// "id" is left out when empty, in the file as here.
template <>
struct qel::json::RecordDecl<qel::config::Config> {
    using C = qel::config::Config;
    static constexpr std::string_view name = "Config";
    static constexpr auto rules = Rules::Lenient;
    static constexpr auto array_form = ArrayForm::UpTo;
    static constexpr auto fields = std::make_tuple(
        field("id", &C::id, kOmitEmpty), field("enc_id", &C::enc_id), field("password", &C::password),
        field("salt", &C::salt), field("key_pair", &C::key_pair), field("key_confirmed", &C::key_confirmed),
        field("keys_confirmed", &C::keys_confirmed));
};

template <>
struct qel::json::RecordDecl<qel::config::Config2> {
    using C = qel::config::Config2;
    static constexpr std::string_view name = "Config2";
    static constexpr auto rules = Rules::Lenient;
    static constexpr auto array_form = ArrayForm::UpTo;
    static constexpr auto fields = std::make_tuple(
        field("rendezvous_server", &C::rendezvous_server), field("nat_type", &C::nat_type),
        field("serial", &C::serial), field("unlock_pin", &C::unlock_pin),
        field("trusted_devices", &C::trusted_devices), field("socks", &C::socks, kStrictField),
        field("options", &C::options));
};

namespace qel::config {

// ---- the proxy record ----

// null when absent, else {"proxy":..,"username":..,"password":..}; the password in plain text.
void write_socks5_server_json(json::Writer& w, const std::optional<Socks5Server>& socks);
// Reader before the value: null gives absent; an object or an array of up to three texts gives
// the record; anything else fails ("struct Socks5Server").
Result<std::optional<Socks5Server>> read_socks5_server_json(json::Reader& r);
// A captured map or sequence (at most three elements); anything else fails.
Result<Socks5Server> read_socks5_server_from_content(json::CapturedValue value);

// ---- the pair ----

// Appends the content member of a message: a comma unless `first`, "c":, then null or
// [Config,Config2]. "id" is left out when empty. Does not fail.
void write_config_pair_json(json::Writer& w, bool& first, const std::optional<ConfigPair>& pair);
// Reader before the payload value; on success it stands after it. null gives no pair. Errors
// carry no position: the top-level reader appends " at line L column C" when it gives up.
Result<std::optional<ConfigPair>> read_config_pair_json(json::Reader& r);
// The payload from a captured value: null gives no pair, anything else must be the pair.
Result<std::optional<ConfigPair>> read_config_pair_from_content(json::CapturedValue value);

// ---- the compound members, strict when read on their own ----

// [[secret key bytes],[public key bytes]]; the payload of a confirmed key.
Result<KeyPair> read_key_pair_from_content(json::CapturedValue value);
// An object of booleans.
Result<std::map<std::string, bool>> read_keys_confirmed_from_content(json::CapturedValue value);
// An object of texts; the payload of an options message.
Result<OptionMap> read_options_from_content(json::CapturedValue value);

// ---- member names to positions (0 to 6, kOtherConfigField for any other name) ----

std::size_t match_config_field_str(std::string_view name);
std::size_t match_config2_field_str(std::string_view name);
std::size_t match_config_field_bytes(std::span<const std::uint8_t> name);
std::size_t match_config2_field_bytes(std::span<const std::uint8_t> name);

}  // namespace qel::config
