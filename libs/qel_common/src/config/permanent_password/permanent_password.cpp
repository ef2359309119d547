// Permanent and temporary passwords: storage classification, setting the permanent password
// with its preset and switch, the salt, random strings, the temporary password and hide-cm.
#include "config/permanent_password/permanent_password.hpp"

#include <sodium.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "config/builtin_settings.hpp"
#include "config/config.hpp"
#include "config/custom_client_strings.hpp"
#include "config/options.hpp"
#include "config/trusted_devices.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/sodium_once.hpp"
#include "password_security/password_security.hpp"

namespace qel::config {

namespace ps = password_security;

namespace {

// Lengths the option "temporary-password-length" may choose; anything else gives the default.
constexpr std::size_t kTemporaryPasswordDefaultLength = 6;
constexpr std::size_t kTemporaryPasswordMediumLength = 8;
constexpr std::size_t kTemporaryPasswordLongLength = 10;

// The process-wide temporary password, made on first use (empty until then: a made one is
// never empty); never written to a file.
struct TemporaryPassword {
    std::shared_mutex mutex;
    std::string value;
};

TemporaryPassword& temporary_password() {
    static TemporaryPassword& cell = *new TemporaryPassword();
    return cell;
}

bool equal_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The 32-byte digest of a preset hash text: "00" followed by Base64 of exactly 32 bytes.
std::optional<ps::Bytes> preset_digest(std::string_view preset) {
    if (preset.size() < 2 || !preset.starts_with("00")) return std::nullopt;
    auto raw = ps::base64_decode(preset.substr(2));
    if (!raw || raw->size() != std::tuple_size_v<ps::Digest>) return std::nullopt;
    return std::move(*raw);
}

// Whether `password` is the preset one: the text itself without a preset salt, else its hash
// with the preset salt. Both compared in constant time.
bool matches_preset(std::string_view password, const std::string& preset, const std::string& preset_salt) {
    if (preset_salt.empty()) return equal_secret(password, preset);
    auto expected = preset_digest(preset);
    if (!expected) return false;
    ps::Digest digest = ps::password_hash(password, preset_salt);
    const bool same = sodium_memcmp(digest.data(), expected->data(), digest.size()) == 0;
    sodium_memzero(digest.data(), digest.size());
    ps::wipe(*expected);
    return same;
}

// The salted hash storage: "01" + Base64 of the hash text "00" + Base64(digest), sealed.
Result<std::string> hash_storage(std::string_view password, std::string_view salt) {
    ps::Digest digest = ps::password_hash(password, salt);
    std::string hash_text = "00" + ps::base64_encode(digest.data(), digest.size());
    sodium_memzero(digest.data(), digest.size());
    ps::Bytes plain(hash_text.begin(), hash_text.end());
    ps::wipe(hash_text);
    auto raw = ps::machine_key_crypt(plain, true);
    ps::wipe(plain);
    if (!raw) return raw.error();
    return "01" + ps::base64_encode(*raw);
}

// A stored password that a new salt would break: a hash storage (also one that does not open
// here), or a "00" text that looks sealed but does not open. Not an empty or one-byte text,
// nor a plain legacy password.
bool counts_as_hashed(std::string_view password) {
    if (password.size() <= 1) return false;
    if (password.starts_with("01")) return true;
    ps::Opened opened = ps::decrypt_secret_string(password);
    const bool hashed = !opened.opened && !opened.needs_sealing;
    ps::wipe(opened.text);
    return hashed;
}

// The salt rule under the document's write lock; true when the document must be stored.
bool apply_salt(Config& doc, std::string_view salt) {
    if (doc.salt == salt) return false;
    if (counts_as_hashed(doc.password)) {
        if (!doc.salt.empty()) {
            TW_ERROR(log::target::config, "Refusing to set salt because permanent password is hashed");
            return false;
        }
        TW_WARN(log::target::config, "Salt is empty but permanent password is hashed and salt is empty");
    }
    doc.salt = std::string(salt);
    return true;
}

}  // namespace

bool classify_password_storage(std::string_view storage, bool salt_present) {
    if (storage.empty()) return false;
    if (ps::password_hash_from_storage(storage)) return salt_present;
    if (storage.starts_with("01")) {
        ps::Opened hash = ps::open_password_storage(storage);
        const bool opened = hash.opened;
        ps::wipe(hash.text);
        if (opened) {
            TW_ERROR(log::target::permanent_password,
                     "Permanent password storage looks current but cannot be decoded as a hash");
            return false;
        }
    }
    ps::Opened legacy = ps::decrypt_secret_string(storage);
    const bool usable =
        storage.size() == 1 || legacy.opened || legacy.needs_sealing || !storage.starts_with("00");
    ps::wipe(legacy.text);
    if (!usable) {
        TW_ERROR(log::target::permanent_password, "Permanent password storage looks encrypted but cannot be decrypted");
    }
    return usable;
}

bool set_permanent_password(std::string_view password) {
    if (is_change_permanent_password_disabled()) return false;
    if (!password.empty()) {
        auto [preset, preset_salt] = get_preset_password_and_salt();
        const bool matches = !preset.empty() && matches_preset(password, preset, preset_salt);
        ps::wipe(preset);
        if (matches) {
            bool stored_empty = false;
            read_config([&](const Config& doc) { stored_empty = doc.password.empty(); });
            if (stored_empty) return true;
        }
    }

    bool changed = false;
    modify_config([&](Config& doc) {
        std::string storage;
        if (!password.empty()) {
            if (doc.salt.empty()) doc.salt = random_string_from_alphabet(kSaltLength, kSaltTable);
            auto made = hash_storage(password, doc.salt);
            if (!made) {
                TW_ERROR(log::target::config, "Failed to compute permanent password storage; refusing update");
                return false;
            }
            storage = std::move(*made);
        }
        changed = true;
        if (storage == doc.password) return false;
        ps::wipe(doc.password);
        doc.password = std::move(storage);
        // Stored here rather than by modify_config, so that the document is written before the
        // trusted devices are emptied, both under this write lock.
        store_config(doc);
        store_trusted_devices({});
        return false;
    });
    return changed;
}

std::pair<std::string, std::string> get_preset_password_and_salt() {
    const CustomClientStrings& strings = custom_client_strings();
    std::shared_lock lock(strings.mutex);
    auto entry = [&](std::string_view key) {
        auto it = strings.map.find(key);
        return it == strings.map.end() ? std::string() : it->second;
    };
    return {entry("password"), entry("salt")};
}

bool preset_password_is_valid() {
    auto [preset, preset_salt] = get_preset_password_and_salt();
    bool valid = false;
    if (!preset.empty()) valid = preset_salt.empty() || preset_digest(preset).has_value();
    ps::wipe(preset);
    return valid;
}

std::pair<std::string, std::string> get_permanent_password_storage_and_salt() {
    std::pair<std::string, std::string> out;
    read_config([&](const Config& doc) { out = {doc.password, doc.salt}; });
    return out;
}

bool has_permanent_password() {
    auto [storage, salt] = get_permanent_password_storage_and_salt();
    const bool usable = storage.empty() ? preset_password_is_valid() : classify_password_storage(storage, !salt.empty());
    ps::wipe(storage);
    return usable;
}

bool is_permanent_password_preset() {
    bool stored_empty = false;
    read_config([&](const Config& doc) { stored_empty = doc.password.empty(); });
    return stored_empty && preset_password_is_valid();
}

std::string get_salt() {
    std::string salt;
    read_config([&](const Config& doc) { salt = doc.salt; });
    if (!salt.empty()) return salt;
    const std::string generated = random_string_from_alphabet(kSaltLength, kSaltTable);
    // Looked at again under the write lock: a salt another caller stored meanwhile wins, so
    // every caller gets the salt the document holds.
    modify_config([&](Config& doc) {
        const bool store = doc.salt.empty() && apply_salt(doc, generated);
        salt = doc.salt;
        return store;
    });
    return salt;
}

void set_salt(std::string_view salt) {
    modify_config([&](Config& doc) { return apply_salt(doc, salt); });
}

std::string random_string_from_alphabet(std::size_t count, std::string_view table) {
    ensure_sodium();
    std::string out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t value = 0;
        randombytes_buf(&value, sizeof value);
        out.push_back(table[value % table.size()]);
    }
    return out;
}

std::string generate_temporary_password() {
    const std::string length_option = get_option(option_temporary_password_length);
    std::size_t length = kTemporaryPasswordDefaultLength;
    if (length_option == "10") length = kTemporaryPasswordLongLength;
    else if (length_option == "8") length = kTemporaryPasswordMediumLength;
    const bool numeric = get_option(option_allow_numeric_one_time_password) == "Y";
    return random_string_from_alphabet(length, numeric ? kDigitTable : kSaltTable);
}

void update_temporary_password() {
    TemporaryPassword& cell = temporary_password();
    std::string fresh = generate_temporary_password();
    std::unique_lock lock(cell.mutex);
    ps::wipe(cell.value);
    cell.value = std::move(fresh);
}

std::string get_temporary_password() {
    TemporaryPassword& cell = temporary_password();
    {
        std::shared_lock lock(cell.mutex);
        if (!cell.value.empty()) return cell.value;
    }
    std::string fresh = generate_temporary_password();
    std::unique_lock lock(cell.mutex);
    if (cell.value.empty()) cell.value = std::move(fresh);
    else ps::wipe(fresh);
    return cell.value;
}

namespace detail {
void forget_temporary_password_for_testing() {
    TemporaryPassword& cell = temporary_password();
    std::unique_lock lock(cell.mutex);
    ps::wipe(cell.value);
}
}  // namespace detail

bool is_hide_cm_allowed() {
    return get_option(option_approve_mode) == "password" &&
           get_option(option_verification_method) == "use-permanent-password" &&
           get_option(option_allow_hide_cm) == "Y";
}

}  // namespace qel::config
