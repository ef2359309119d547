// JSON forms of the configuration documents: the key-pair codec, the proxy record and the pair
// on both reading roads, and the member-name matchers.
#include "config/config_json.hpp"

namespace qel::json {

using config::Bytes;
using config::KeyPair;

void Codec<KeyPair>::write(Writer& w, const KeyPair& v) {
    w.raw('[');
    write_value(w, v.secret_key);
    w.raw(',');
    write_value(w, v.public_key);
    w.raw(']');
}

Result<void> Codec<KeyPair>::read(Reader& r, KeyPair& out) {
    // The kind is checked before the bracket is consumed, so a value that is no array goes to
    // read_mismatch with the reader still in front of it.
    if (r.peek() != '[') return read_mismatch(r, expect());
    QEL_JSON_TRY(r.begin_array());
    // Element 0 is the secret key and element 1 the public key, the order in which write emits
    // them; the two must change together.
    Bytes* const slots[2] = {&out.secret_key, &out.public_key};
    bool first = true;
    for (std::size_t i = 0; i < 2; ++i) {
        auto more = r.next_element(first);
        if (!more) return more.error();
        // Too few elements fail with the number actually found: [] reports length 0 and [[1]]
        // reports length 1.
        if (!*more) return err::invalid_length(i, expect());
        // Elements are read straight into out, so a failure at the second one leaves the new
        // secret key in place; the caller must not use out after an error.
        QEL_JSON_TRY(read_value(r, *slots[i]));
    }
    // Surplus elements are counted (their syntax still checked) so that the error names the
    // length, as the captured road does.
    std::size_t count = 2;
    // first carries over from the loop above, so this loop continues the same array. It stops only
    // once the end of the array has been read: [[1],[2],3] gives count 3, and the error is raised
    // with the whole value already consumed.
    for (;;) {
        auto more = r.next_element(first);
        if (!more) return more.error();
        if (!*more) break;
        QEL_JSON_TRY(r.skip());
        ++count;
    }
    if (count > 2) return err::invalid_length(count, elements_in_sequence(2));
    return ok();
}

// Both lists are decoded into a local pair first, so out is untouched when either fails, unlike in
// read.
Result<void> Codec<KeyPair>::decode(CapturedValue&& v, KeyPair& out) {
    Pair pair;
    QEL_JSON_TRY(Codec<Pair>::decode(std::move(v), pair));
    out.secret_key = std::move(pair.first);
    out.public_key = std::move(pair.second);
    return ok();
}

}  // namespace qel::json

namespace qel::config {

namespace {

template <class T>
Result<T> decode_as(json::CapturedValue value) {
    // Value initialisation gives plain members a defined start; a partly filled result is dropped
    // on error, as only the error is returned.
    T out{};
    if (auto res = json::decode_value(std::move(value), out); !res) return res.error();
    return out;
}

// Views the caller's bytes without copying them, so the result must not outlive them. The encoding
// is not checked.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void write_socks5_server_json(json::Writer& w, const std::optional<Socks5Server>& socks) {
    json::write_value(w, socks);
}

Result<std::optional<Socks5Server>> read_socks5_server_json(json::Reader& r) {
    std::optional<Socks5Server> out;
    if (auto res = json::read_value(r, out); !res) return res.error();
    return out;
}

Result<Socks5Server> read_socks5_server_from_content(json::CapturedValue value) {
    // The target is the record itself, not an optional, so null is an error here although
    // read_socks5_server_json takes it as absent.
    return decode_as<Socks5Server>(std::move(value));
}

void write_config_pair_json(json::Writer& w, bool& first, const std::optional<ConfigPair>& pair) {
    w.plain_key(first, "c");
    json::write_value(w, pair);
}

Result<std::optional<ConfigPair>> read_config_pair_json(json::Reader& r) {
    std::optional<ConfigPair> out;
    if (auto res = json::read_value(r, out); !res) return res.error();
    return out;
}

Result<std::optional<ConfigPair>> read_config_pair_from_content(json::CapturedValue value) {
    return decode_as<std::optional<ConfigPair>>(std::move(value));
}

Result<KeyPair> read_key_pair_from_content(json::CapturedValue value) {
    return decode_as<KeyPair>(std::move(value));
}

Result<std::map<std::string, bool>> read_keys_confirmed_from_content(json::CapturedValue value) {
    return decode_as<std::map<std::string, bool>>(std::move(value));
}

Result<OptionMap> read_options_from_content(json::CapturedValue value) {
    return decode_as<OptionMap>(std::move(value));
}

std::size_t match_config_field_str(std::string_view name) {
    return json::RecordCodec<Config>::match(name);
}

std::size_t match_config2_field_str(std::string_view name) {
    return json::RecordCodec<Config2>::match(name);
}

std::size_t match_config_field_bytes(std::span<const std::uint8_t> name) { return match_config_field_str(as_text(name)); }

std::size_t match_config2_field_bytes(std::span<const std::uint8_t> name) {
    return match_config2_field_str(as_text(name));
}

// Both records have seven fields at positions 0 to 6, which makes 7 the first number that is no
// position. Adding a field to either record stops the build here until the constant and the other
// record are brought into line.
static_assert(json::RecordCodec<Config>::N == kOtherConfigField);
static_assert(json::RecordCodec<Config2>::N == kOtherConfigField);

}  // namespace qel::config
