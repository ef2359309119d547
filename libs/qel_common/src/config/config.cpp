// The main configuration document: its TOML form, load and store, first-use initialisation,
// id generation, and the key pair with its cache and storing thread.
#include "config/config.hpp"

#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "config/builtin_settings.hpp"
#include "config/config_json.hpp"
#include "config/paths.hpp"
#include "config/store.hpp"
#include "standin/getifaddrs_link.hpp"
#include "lib/debug_text.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/machine_uid.hpp"
#include "lib/sodium_once.hpp"
#include "password_security/password_security.hpp"

namespace qel::config {

namespace ps = password_security;

namespace {

// Attempts of the first-use initialisation to make a new id.
constexpr int kIdGenerationAttempts = 3;
// The selection rule of the hardware address for the numeric id.
constexpr std::size_t kLinkRecordMin = 20;
// With a six-byte address the name may have at most five characters: "eth0" gives 4 + 6 = 10 and
// passes, "wlp3s0" gives 6 + 6 = 12 and is skipped.
constexpr std::size_t kLinkNamePlusAddressBelow = 12;
constexpr std::size_t kLinkNameMax = 6;
constexpr std::size_t kHardwareAddressBytes = 6;
// What the debug text shows in place of secrets.
constexpr std::string_view kMask = "<hidden>";

// Key material for the key pair's secret key: the machine identifier when there is one (cell
// or one more lookup), else the record's own public key. Never the key-pair cache.
Bytes secret_key_material(const Bytes& public_key) {
    // The cache is left out because get_key_pair holds its mutex while load_config decodes the
    // file; asking the cache from here would lock that mutex twice on one thread.
    auto id = machine_uid::identifier();
    if (id) return Bytes(id->begin(), id->end());
    return public_key;
}

// One element that is not an integer from 0 to 255 refuses the whole array. An empty array is
// accepted and gives empty bytes, not nullopt.
std::optional<Bytes> read_byte_array(const toml::node& node) {
    const auto* array = node.as_array();
    if (array == nullptr) return std::nullopt;
    Bytes out;
    out.reserve(array->size());
    for (const auto& element : *array) {
        const auto* i = element.as_integer();
        // The range is checked before narrowing, since 256 would otherwise turn into 0 and change
        // the key unnoticed.
        if (i == nullptr || i->get() < 0 || i->get() > 255) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(i->get()));
    }
    return out;
}

TomlValue byte_array(const Bytes& bytes) {
    TomlArray array;
    array.reserve(bytes.size());
    for (const auto b : bytes) array.emplace_back(std::int64_t{b});
    return TomlValue(std::move(array));
}

// `key_pair`: two byte arrays (secret key, public key) from older files, or the sealed form
// this system writes: the secret key as a sealed text, then the public key's bytes.
struct KeyPairCodec {
    // A node of the wrong shape gives nullopt. A well-formed pair whose sealed secret cannot be
    // opened gives an empty KeyPair instead, so get_key_pair sees no secret key and makes a new
    // pair.
    static Result<std::optional<KeyPair>> read(const toml::node& node) {
        const auto* array = node.as_array();
        if (array == nullptr || array->size() != 2) return std::optional<KeyPair>();
        // The public key is read first because open_secret_key may need it as key material.
        auto public_key = read_byte_array(*array->get(1));
        if (!public_key) return std::optional<KeyPair>();
        KeyPair pair;
        if (const auto* sealed = array->get(0)->as_string()) {
            const std::string& text = sealed->get();
            // An empty text is what write() puts down for a pair without a secret key, so the
            // public key alone is kept.
            if (text.empty()) return std::optional<KeyPair>(KeyPair{{}, std::move(*public_key)});
            auto secret = open_secret_key(text, *public_key);
            // The public key is dropped together with the secret that would not open, so no half
            // of the old pair stays behind.
            if (!secret) return std::optional<KeyPair>(KeyPair{});
            return std::optional<KeyPair>(KeyPair{std::move(*secret), std::move(*public_key)});
        }
        auto secret = read_byte_array(*array->get(0));
        if (!secret) return std::optional<KeyPair>();
        return std::optional<KeyPair>(KeyPair{std::move(*secret), std::move(*public_key)});
    }

    // The "00" in front of the base64 text is the marker open_secret_key demands; the two must
    // change together, or stored keys no longer open.
    static std::optional<TomlValue> write(const KeyPair& pair) {
        TomlArray array;
        if (pair.secret_key.empty()) {
            array.push_back(std::string());
        } else {
            Bytes material = secret_key_material(pair.public_key);
            Bytes raw = ps::seal_with_material(pair.secret_key.data(), pair.secret_key.size(), material);
            ps::wipe(material);
            array.push_back("00" + ps::base64_encode(raw));
        }
        array.push_back(byte_array(pair.public_key));
        return TomlValue(std::move(array));
    }

    // Opens with the identifier's key, then with the record's public key.
    static std::optional<Bytes> open_secret_key(const std::string& text, const Bytes& public_key) {
        // The length check also turns away a bare "00", which has no sealed bytes after the
        // marker.
        if (text.size() <= 2 || !text.starts_with("00")) return std::nullopt;
        auto raw = ps::base64_decode(std::string_view(text).substr(2));
        if (!raw) return std::nullopt;
        Bytes material = secret_key_material(public_key);
        auto secret = ps::open_with_material(*raw, material);
        // This second try covers a file sealed while no machine identifier was to be had, when the
        // public key served as material. It is skipped when the first try already used the public
        // key.
        if (!secret && material != public_key) secret = ps::open_with_material(*raw, public_key);
        ps::wipe(material);
        return secret;
    }
};

}  // namespace

// The file's field list: that of the JSON form (checked below), with these deliberate
// differences in what the fields hold, all made by the store's preparation or the codecs here:
// - "id" is cleared before a store, so the file keeps the id only sealed in "enc_id" (a file
//   from before sealing may still hold a plain "id", which is read); JSON carries it in plain.
// - "password" holds the sealed or hashed storage form; JSON what memory holds.
// - "key_pair" holds the secret key sealed as a text, then the public key's bytes; JSON both
//   keys as byte lists.
template <>
struct TomlRecord<Config> : FieldsRecord<Config, TomlRecord<Config>> {
    static constexpr auto fields() {
        return std::make_tuple(toml_field<TextUnlessEmptyCodec>("id", &Config::id),
                               toml_field<TextCodec>("enc_id", &Config::enc_id),
                               toml_field<TextCodec>("password", &Config::password),
                               toml_field<TextCodec>("salt", &Config::salt),
                               toml_field<KeyPairCodec>("key_pair", &Config::key_pair),
                               toml_field<BoolCodec>("key_confirmed", &Config::key_confirmed),
                               toml_field<BoolMapCodec>("keys_confirmed", &Config::keys_confirmed));
    }
};
static_assert(same_fields(TomlRecord<Config>::fields(), json::RecordDecl<Config>::fields),
              "the main document's TOML and JSON forms list the same fields in the same order");

namespace {

// The process-wide document behind its reader-writer lock, created on first use.
struct DocumentState {
    // init_mutex serialises only the first load and `ready` announces that it is done; from then
    // on `lock` guards `doc`.
    std::mutex init_mutex;
    std::atomic<bool> ready{false};
    std::shared_mutex lock;
    Config doc;
};

// The key-pair cache behind its (not re-entrant) mutex.
struct KeyPairCache {
    std::mutex mutex;
    std::optional<KeyPair> pair;
};

// Storing threads of generated pairs still running (for tests that wait for them).
struct PendingStores {
    std::mutex mutex;
    std::condition_variable done;
    // Raised before a storing thread starts and lowered after its store has returned, so zero
    // means no store is under way.
    int running = 0;
};

DocumentState& document_state() {
    static DocumentState s;
    return s;
}

KeyPairCache& key_pair_cache() {
    static KeyPairCache c;
    return c;
}

PendingStores& pending_stores() {
    static PendingStores p;
    return p;
}

// Declared ahead because document() needs init_config, and store_config hands on
// retry_config_store, before either is defined.
Config init_config();
void retry_config_store();

DocumentState& document() {
    DocumentState& s = document_state();
    // The acquire load pairs with the release store below, so a thread that sees `ready` also sees
    // the finished document and can skip the mutex. Nothing that init_config reaches on this
    // thread may call document(), because init_mutex is not recursive.
    if (!s.ready.load(std::memory_order_acquire)) {
        std::lock_guard guard(s.init_mutex);
        // Checked again under the mutex: another thread may have finished the load while this one
        // waited, and a second load would overwrite its document.
        if (!s.ready.load(std::memory_order_relaxed)) {
            s.doc = init_config();
            s.ready.store(true, std::memory_order_release);
        }
    }
    return s;
}

// Settles the id in order of preference: the sealed one, then a plain one from an older file, then
// a newly generated one. Only the last two write the file.
Config init_config() {
    Config doc = load_config();
    // A password that fails validation is only logged here and does not stop the id from being
    // settled.
    if (auto valid = ps::validate_password_storage(doc.password, doc.salt); !valid) {
        TW_ERROR(log::target::config, "Failed to validate or decrypt permanent password storage: {}",
                 valid.error().text);
    }
    ps::Opened enc = ps::decrypt_secret_string(doc.enc_id);
    if (enc.opened) {
        doc.id = std::move(enc.text);
        return doc;
    }
    // A plain id counts only when there is no sealed one at all; an enc_id that is present but
    // cannot be opened leads to a new id.
    if (doc.enc_id.empty() && !doc.id.empty()) {
        ps::Opened plain = ps::decrypt_secret_string(doc.id);
        // A text in "id" that opens as a sealed secret is not a plain id, so it is not taken over.
        // A truly plain one is stored at once, which moves it into "enc_id".
        if (!plain.opened) {
            store_config(doc);
            return doc;
        }
    }
    TW_WARN(log::target::config, "ID is invalid, generating new one");
    for (int attempt = 0; attempt < kIdGenerationAttempts; ++attempt) {
        if (auto id = generate_id()) {
            doc.id = std::move(*id);
            store_config(doc);
            return doc;
        }
        TW_ERROR(log::target::config, "Failed to generate new id");
    }
    // After three failed attempts the document goes out unstored with the id it was loaded with;
    // if that is empty, get_id tries to generate again on each call.
    return doc;
}

// Runs on its own thread because get_key_pair starts it while holding the cache mutex. Loading or
// storing the document may open sealed secrets, whose fallback takes that same mutex; here it can
// simply wait for it.
void store_key_pair_in_document(KeyPair pair) {
    {
        DocumentState& s = document();
        std::unique_lock lock(s.lock);
        // Copied, not moved, so the process-wide document keeps the plain secret key while this
        // thread's own copy is wiped below.
        s.doc.key_pair = pair;
        store_config(s.doc);
    }
    ps::wipe(pair.secret_key);
    PendingStores& p = pending_stores();
    std::lock_guard guard(p.mutex);
    // Lowered only after the store has returned and the document lock is released, so a waiter
    // that sees zero knows the write was attempted.
    --p.running;
    p.done.notify_all();
}

}  // namespace

std::string debug_text(const Config& c) {
    std::string keys = "{";
    bool first = true;
    for (const auto& [k, v] : c.keys_confirmed) {
        keys += fmt::format("{}{}: {}", first ? "" : ", ", debug_quoted(k), v);
        first = false;
    }
    keys += "}";
    // The arguments follow the braces by position: the three masks stand for password, salt and
    // secret key, and the public key is printed as numbers. Keep them in step when adding a field,
    // or a secret may land in the log.
    return fmt::format(
        "Config {{ id: {}, enc_id: {}, password: {}, salt: {}, key_pair: ({}, {}), key_confirmed: {}, "
        "keys_confirmed: {} }}",
        debug_quoted(c.id), debug_quoted(c.enc_id), kMask, kMask, kMask,
        fmt::format("[{}]", fmt::join(c.key_pair.public_key, ", ")), c.key_confirmed, keys);
}

// Reads the file afresh on every call and touches neither the process-wide document nor the
// key-pair cache, which is why get_key_pair may call it while holding the cache mutex.
Config load_config() {
    Config doc = load_document<Config>("");
    TW_TRACE(log::target::config, "{}", debug_text(doc));
    return doc;
}

// Works on a copy because clearing the id and sealing the password must not reach the document in
// memory. It takes no document lock itself; the setters call it while holding theirs.
void store_config(const Config& config) {
    Config copy = config;
    if (auto valid = ps::validate_password_storage(copy.password, copy.salt); !valid) {
        TW_ERROR(log::target::config, "Clearing invalid permanent password storage before storing config: {}",
                 valid.error().text);
        // Password and salt are emptied together in the copy, so the file loses both while the
        // caller's document keeps its values.
        ps::wipe(copy.password);
        copy.salt.clear();
    } else if (!copy.password.empty() && !ps::password_hash_from_storage(copy.password)) {
        // Reached only for a non-empty password that is not in hashed form and so has to be
        // sealed. The file is read again to give encrypt_or_keep the form stored there now, and
        // the secrets loaded along with it are wiped afterwards.
        Config stored = load_config();
        std::string sealed = ps::encrypt_or_keep(copy.password, stored.password);
        ps::wipe(copy.password);
        copy.password = std::move(sealed);
        ps::wipe(stored.password);
        ps::wipe(stored.key_pair.secret_key);
    }
    ps::Opened enc = ps::decrypt_secret_string(copy.enc_id);
    // A seal that still opens to the current id is kept, so an unchanged id is not sealed anew.
    // The new seal goes into the copy only, so after set_id the document in memory still holds the
    // old enc_id.
    if (!(enc.opened && enc.text == copy.id)) {
        copy.enc_id = ps::encrypt_secret_string(copy.id, ps::kDocumentSecretMaxChars);
    }
    // Has to come after the comparison and the sealing above, which both need the plain id.
    copy.id.clear();
    // retry_config_store takes the document's write lock, which callers such as set_id hold at
    // this point, so it must not run on this thread before they have returned.
    store_document(copy, "", &retry_config_store);
    ps::wipe(copy.key_pair.secret_key);
    ps::wipe(copy.password);
}

// The first entry that passes every check decides, so the order of the entries matters. The name
// lies in front of the address in `data`.
std::optional<std::string> numeric_id_from_mac(const std::vector<standin::link::LinkAddress>& entries) {
    for (const auto& e : entries) {
        if (e.record_length < kLinkRecordMin || e.address_length == 0) continue;
        if (static_cast<std::size_t>(e.name_length) + e.address_length >= kLinkNamePlusAddressBelow) continue;
        if (e.name_length > kLinkNameMax) continue;
        // Six bytes are read below whatever address_length says, so it is `data` itself that must
        // be long enough.
        if (e.data.size() < e.name_length + kHardwareAddressBytes) continue;
        const std::uint8_t* m = e.data.data() + e.name_length;
        bool all_zero = true;
        for (std::size_t i = 0; i < kHardwareAddressBytes; ++i) all_zero = all_zero && m[i] == 0;
        // An interface without a real address, such as loopback, would otherwise yield the id 0.
        if (all_zero) continue;
        // The low 29 bits of the address form the id, at most 536870911. For 00:1a:2b:3c:4d:5e,
        // 0x2b & 0x1F is 0x0b, and 0x0b3c4d5e gives "188501342". The first two bytes play no part.
        const std::uint32_t id = (static_cast<std::uint32_t>(m[2] & 0x1F) << 24) |
                                 (static_cast<std::uint32_t>(m[3]) << 16) |
                                 (static_cast<std::uint32_t>(m[4]) << 8) | m[5];
        TW_INFO(log::target::config, "Generated id {}", id);
        return std::to_string(id);
    }
    return std::nullopt;
}

std::optional<std::string> numeric_id_from_mac() { return numeric_id_from_mac(standin::link::link_addresses()); }

// The cache mutex is held from the lookup to the filling of the cache, so callers racing on first
// use all get one pair instead of each generating their own.
KeyPair get_key_pair() {
    KeyPairCache& cache = key_pair_cache();
    std::lock_guard guard(cache.mutex);
    if (cache.pair) return *cache.pair;
    // Reads the file, not get_config: a first use of the document could open sealed secrets and
    // come back for the cache mutex held here.
    Config doc = load_config();
    KeyPair pair;
    if (!doc.key_pair.secret_key.empty()) {
        pair = std::move(doc.key_pair);
    } else {
        TW_INFO(log::target::config, "Generated new keypair for id: {}", doc.id);
        // libsodium has to be initialised before its key generation is used.
        ensure_sodium();
        Bytes public_key(crypto_sign_PUBLICKEYBYTES);
        Bytes secret_key(crypto_sign_SECRETKEYBYTES);
        crypto_sign_keypair(public_key.data(), secret_key.data());
        pair = KeyPair{secret_key, public_key};
        ps::wipe(secret_key);
        {
            PendingStores& p = pending_stores();
            std::lock_guard pg(p.mutex);
            // Counted before the thread exists; counting inside the thread would let a waiter see
            // zero while a store is still to come.
            ++p.running;
        }
        std::thread(store_key_pair_in_document, pair).detach();
    }
    ps::wipe(doc.password);
    // Cached without waiting for the storing thread, so later callers get this same pair even
    // before it is in the file.
    cache.pair = pair;
    return pair;
}

// Hands out a full copy, including the plain secret key and the password storage.
Config get_config() {
    DocumentState& s = document();
    std::shared_lock lock(s.lock);
    return s.doc;
}

bool set_config(Config config) {
    KeyPair stored_pair;
    {
        DocumentState& s = document();
        std::unique_lock lock(s.lock);
        if (config == s.doc) {
            // Held already, but maybe never written: a failed store is made up for here, and
            // still nothing counts as changed.
            if (last_store_failed("")) store_config(s.doc);
            return false;
        }
        s.doc = std::move(config);
        store_config(s.doc);
        // Taken while the document is locked, so the cache can be compared after that lock is
        // released and the two locks are not held together here.
        stored_pair = s.doc.key_pair;
    }
    KeyPairCache& cache = key_pair_cache();
    {
        std::lock_guard guard(cache.mutex);
        // An equal or empty cache is left alone. A differing pair is dropped, not replaced, and
        // the next get_key_pair reads the file, which was written above.
        if (cache.pair && *cache.pair != stored_pair) {
            ps::wipe(cache.pair->secret_key);
            cache.pair.reset();
            TW_INFO(log::target::config, "key pair cache invalidated");
        }
    }
    ps::wipe(stored_pair.secret_key);
    return true;
}

// Asks for the numeric id only when the switch is off or the host name cannot be had. Spaces
// become hyphens, so "my office pc" gives "my-office-pc".
std::optional<std::string> generate_id_from(bool hostname_as_id, const std::function<Result<std::string>()>& host_name,
                                            const std::function<std::optional<std::string>()>& numeric_id) {
    if (hostname_as_id) {
        auto name = host_name();
        if (name) {
            std::string id = std::move(*name);
            for (char& c : id) {
                if (c == ' ') c = '-';
            }
            return id;
        }
        TW_WARN(log::target::config, "Failed to get hostname, \"{}\", fallback to auto id", name.error().text);
    }
    return numeric_id();
}

std::optional<std::string> generate_id() {
    // The lambda picks the overload without arguments; the bare name would be ambiguous here.
    return generate_id_from(builtin_switch(switch_allow_hostname_as_id), lookup_host_name,
                            [] { return numeric_id_from_mac(); });
}

// The shared lock ends before set_id is called, because set_id takes the same lock exclusively and
// would wait for this thread forever.
std::string get_id() {
    std::string id;
    {
        DocumentState& s = document();
        std::shared_lock lock(s.lock);
        id = s.doc.id;
    }
    if (!id.empty()) return id;
    auto generated = generate_id();
    if (!generated) return {};
    set_id(*generated);
    return *generated;
}

void set_id(std::string id) {
    DocumentState& s = document();
    std::unique_lock lock(s.lock);
    if (s.doc.id == id) {
        // An unchanged id is written only to make up for a failed store; otherwise the call costs
        // no file access.
        if (last_store_failed("")) store_config(s.doc);
        return;
    }
    s.doc.id = std::move(id);
    store_config(s.doc);
}

bool get_key_confirmed() {
    DocumentState& s = document();
    std::shared_lock lock(s.lock);
    return s.doc.key_confirmed;
}

void set_key_confirmed(bool confirmed) {
    DocumentState& s = document();
    std::unique_lock lock(s.lock);
    if (s.doc.key_confirmed == confirmed) {
        if (last_store_failed("")) store_config(s.doc);
        return;
    }
    s.doc.key_confirmed = confirmed;
    // Withdrawing the confirmation also forgets every entry of keys_confirmed; confirming leaves
    // them as they are.
    if (!confirmed) s.doc.keys_confirmed.clear();
    store_config(s.doc);
}

void modify_config(const std::function<bool(Config&)>& change) {
    DocumentState& s = document();
    std::unique_lock lock(s.lock);
    // `change` runs in every case, and a failed earlier store forces a write even when it returns
    // false. It must not call get_id, set_id or anything else that takes the document lock.
    if (change(s.doc) || last_store_failed("")) store_config(s.doc);
}

namespace {
void retry_config_store() {
    // Changes nothing, so the document is written only if the last store still counts as failed.
    modify_config([](Config&) { return false; });
}
}  // namespace

void read_config(const std::function<void(const Config&)>& look) {
    DocumentState& s = document();
    std::shared_lock lock(s.lock);
    // The reference is good only during the call, and `look` must not call a setter, which would
    // wait for the lock held here.
    look(s.doc);
}

bool wait_for_key_pair_stores(std::chrono::milliseconds bound) {
    PendingStores& p = pending_stores();
    std::unique_lock lock(p.mutex);
    // Returns at once when no store is running. Running out of time stops no thread; it only ends
    // the wait.
    return p.done.wait_for(lock, bound, [&] { return p.running == 0; });
}

namespace {

// The layers below this module take the device key pair and the user's name from here. They
// are installed when the program starts, before anything seals a secret or looks up the
// machine identifier.
[[maybe_unused]] const bool lower_layers_served = [] {
    // The first source may generate a pair through get_key_pair, the second never does and may
    // answer with nothing. Both wipe their copy of the secret key, so only the public key leaves.
    ps::install_key_pair_source({
        [] {
            KeyPair pair = get_key_pair();
            ps::wipe(pair.secret_key);
            return pair.public_key;
        },
        []() -> std::optional<Bytes> {
            std::optional<KeyPair> pair = detail::key_pair_for_fallback();
            if (!pair) return std::nullopt;
            ps::wipe(pair->secret_key);
            return std::move(pair->public_key);
        },
    });
    machine_uid::install_user_name([] {
        auto name = lookup_user_name_text();
        return name ? *name : std::string(machine_uid::kUnknownUserName);
    });
    return true;
}();

}  // namespace

namespace detail {

std::optional<KeyPair> key_pair_for_fallback() {
    KeyPairCache& cache = key_pair_cache();
    std::lock_guard guard(cache.mutex);
    if (!cache.pair) {
        Config doc = load_config();
        // Only a pair with a secret key is cached. Caching an empty one would make get_key_pair
        // return it instead of generating a pair.
        if (!doc.key_pair.secret_key.empty()) cache.pair = doc.key_pair;
        ps::wipe(doc.key_pair.secret_key);
        ps::wipe(doc.password);
    }
    return cache.pair;
}

void wait_for_key_pair_stores() {
    PendingStores& p = pending_stores();
    std::unique_lock lock(p.mutex);
    p.done.wait(lock, [&] { return p.running == 0; });
}

void reset_config_state() {
    // Comes first, since a storing thread still running would load the document again and write
    // its pair into the state being reset.
    wait_for_key_pair_stores();
    // Uses document_state, not document, so that a reset does not itself trigger a load.
    DocumentState& s = document_state();
    {
        std::lock_guard guard(s.init_mutex);
        std::unique_lock lock(s.lock);
        s.doc = Config{};
        s.ready.store(false);
    }
    KeyPairCache& cache = key_pair_cache();
    std::lock_guard guard(cache.mutex);
    cache.pair.reset();
}

}  // namespace detail

}  // namespace qel::config
