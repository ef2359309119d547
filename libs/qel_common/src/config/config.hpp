// The main configuration document: device id, permanent-password storage, key pair and key
// confirmation, its process-wide instance and the key-pair cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"

namespace standin::link {
struct LinkAddress;
}

namespace qel::config {

using Bytes = std::vector<std::uint8_t>;

// An Ed25519 key pair as libsodium makes it (64-byte secret key, 32-byte public key). Lengths
// are not checked; an empty secret key means no pair.
struct KeyPair {
    Bytes secret_key;
    Bytes public_key;

    bool empty() const { return secret_key.empty(); }
    bool operator==(const KeyPair&) const = default;
};

struct Config {
    std::string id;        // plain in memory, never written to the file
    std::string enc_id;    // the id sealed
    std::string password;  // permanent-password storage, or a legacy password in plain text
    std::string salt;
    KeyPair key_pair;      // plain in memory; the secret key is sealed in the file
    bool key_confirmed = false;
    std::map<std::string, bool> keys_confirmed;

    bool operator==(const Config&) const = default;
};

// The document's debug text, with the password storage and the secret key masked.
std::string debug_text(const Config& config);

// The document read from its file (the default document on any failure), with a trace record.
Config load_config();
// Seals the secrets of a copy and writes it to the file; failures are only logged.
void store_config(const Config& config);

// A new device id: the host name when the built-in switch "allow-hostname-as-id" is on, else
// the numeric id from a hardware address; none when neither can be made.
std::optional<std::string> generate_id();
// generate_id with its sources given: the switch, the host-name lookup and the numeric id.
std::optional<std::string> generate_id_from(bool hostname_as_id, const std::function<Result<std::string>()>& host_name,
                                            const std::function<std::optional<std::string>()>& numeric_id);
std::optional<std::string> numeric_id_from_mac();
std::optional<std::string> numeric_id_from_mac(const std::vector<standin::link::LinkAddress>& entries);

// The device key pair: from the cache, else from the file, else generated (and stored by a
// short-lived thread).
KeyPair get_key_pair();

Config get_config();
bool set_config(Config config);
std::string get_id();
void set_id(std::string id);
bool get_key_confirmed();
void set_key_confirmed(bool confirmed);

// Runs `change` on the process-wide document under its write lock; when it returns true the
// document is stored before the lock is released. For setters of other modules (passwords).
void modify_config(const std::function<bool(Config&)>& change);
// Runs `look` on the process-wide document under its read lock.
void read_config(const std::function<void(const Config&)>& look);

// Waits until every key-pair storing thread has finished, at most `bound`; false when one
// was still running then. For a process about to end, so a pair already handed out is kept.
bool wait_for_key_pair_stores(std::chrono::milliseconds bound);

namespace detail {
// The fallback of opening a sealed secret: the cached pair, or the file's pair put into the
// cache; never generates. Takes the key-pair cache mutex, so never call it while holding it.
std::optional<KeyPair> key_pair_for_fallback();

// Test hooks: waits until every key-pair storing thread has finished; forgets the process-wide
// document and the key-pair cache so the next access loads anew.
void wait_for_key_pair_stores();
void reset_config_state();
}  // namespace detail

}  // namespace qel::config
