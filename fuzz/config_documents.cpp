// Fuzzes the TOML load of the three configuration documents through the files they live in,
// under a temporary home. The first byte picks the document, the rest is its file. Oracle:
// the document the service starts with, written and loaded again, comes back the same, except
// for what a write may not keep:
// - a secret of more than 128 characters (the id, a legacy password, the unlock pin, the
//   proxy password) is stored empty; an id lost that way is generated anew;
// - an id that looks sealed but does not open here is written as it is and then no longer
//   opens, so the id is generated anew;
// - a permanent password that looks sealed but does not open here is stored empty, with its
//   salt.
// From the second write on, a write of what was loaded gives the same text.
//
// Sealing draws its nonces from the random source; a fixed one, restarted before each write,
// makes two writes of one document comparable. Writes skip fsync, which only costs time here.
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/config2.hpp"
#include "config/local_settings.hpp"
#include "config/paths.hpp"
#include "config/store.hpp"
#include "fuzz_check.hpp"

namespace {

using fuzz::check;
namespace config = qel::config;

// ---- a fixed random source: a ChaCha20 stream from a fixed seed, one block per draw ----

std::uint64_t draws = 0;

void fixed_buf(void* const buffer, const std::size_t size) {
    unsigned char seed[randombytes_SEEDBYTES] = {};
    std::memcpy(seed, &draws, sizeof draws);
    ++draws;
    randombytes_buf_deterministic(buffer, size, seed);
}

std::uint32_t fixed_random() {
    std::uint32_t value = 0;
    fixed_buf(&value, sizeof value);
    return value;
}

const char* fixed_name() { return "fuzz-fixed"; }

randombytes_implementation fixed_source = {fixed_name, fixed_random, nullptr, nullptr, fixed_buf, nullptr};

// ---- files ----

class NoSyncLayer : public config::FileLayer {
public:
    int fsync(int) override { return 0; }
};

std::filesystem::path home;

void remove_home() {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Writes with the random source restarted and gives the file's text.
template <class Store>
std::string written_by(std::string_view suffix, Store&& store) {
    draws = 0;
    store();
    return read_file(config::config_file_path(suffix));
}

// ---- what a write may not keep ----

// The most characters a secret of these documents is sealed with.
constexpr std::size_t kSecretChars = 128;

// Characters of a UTF-8 text (the documents hold only valid UTF-8): bytes that start one.
std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool over_long(std::string_view secret) { return char_count(secret) > kSecretChars; }

// "00" and standard padded Base64 of 16 bytes or more. Input bytes were never sealed with this
// machine's key, so such a text from the file does not open here.
bool looks_sealed(std::string_view text) {
    if (text.size() < 3 || !text.starts_with("00")) return false;
    const std::string_view rest = text.substr(2);
    std::vector<unsigned char> raw(rest.size());
    std::size_t length = 0;
    const char* end = nullptr;
    return sodium_base642bin(raw.data(), raw.size(), rest.data(), rest.size(), nullptr, &length, &end,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           end == rest.data() + rest.size() && length >= 16;
}

std::string kept_secret(const std::string& secret) { return over_long(secret) ? std::string() : secret; }

// An id that its first write does not keep, so that the next load generates one anew.
bool id_lost(const config::Config& doc) { return over_long(doc.id) || looks_sealed(doc.id); }

// The main document as loading its first write gives it back.
config::Config after_first_write(config::Config doc) {
    if (id_lost(doc)) doc.id = config::generate_id().value_or("");
    if (looks_sealed(doc.password)) {
        doc.password.clear();
        doc.salt.clear();
    }
    doc.password = kept_secret(doc.password);
    return doc;
}

config::Config2 after_first_write(config::Config2 doc) {
    doc.unlock_pin = kept_secret(doc.unlock_pin);
    if (doc.socks) doc.socks->password = kept_secret(doc.socks->password);
    return doc;
}

// The held document keeps the id in the plain and its sealed form only as the file had it.
config::Config without_sealed_id(config::Config doc) {
    doc.enc_id.clear();
    return doc;
}

// The key pair's secret is sealed anew on every write, so its nonce is the first draw of a
// write only where no other secret was sealed before it: from the write after the one that
// first seals the id, which keeps the sealed password and id it finds in the file. That is the
// second write and the third is compared with it; an id generated anew is first sealed by the
// second write, and then the fourth is compared with the third.
void fuzz_config(std::string_view text) {
    write_file(config::config_file_path(""), text);
    config::detail::reset_config_state();
    const config::Config first = config::get_config();
    std::string written = written_by("", [&] { config::store_config(first); });
    config::Config held = after_first_write(first);
    const int rounds = id_lost(first) ? 3 : 2;
    for (int round = 0; round < rounds; ++round) {
        config::detail::reset_config_state();
        const config::Config again = config::get_config();
        check(without_sealed_id(again) == without_sealed_id(held));
        const std::string rewritten = written_by("", [&] { config::store_config(again); });
        if (round == rounds - 1) check(rewritten == written);
        written = rewritten;
        held = again;
    }
}

void fuzz_config2(std::string_view text) {
    write_file(config::config_file_path(config::kConfig2Suffix), text);
    config::detail::reload_config2_for_testing();
    const config::Config2 first = config::get_config2();
    const std::string written = written_by(config::kConfig2Suffix, [&] { config::store_config2(first); });
    config::detail::reload_config2_for_testing();
    const config::Config2 second = config::get_config2();
    check(second == after_first_write(first));
    check(written_by(config::kConfig2Suffix, [&] { config::store_config2(second); }) == written);
}

void fuzz_local(std::string_view text) {
    write_file(config::config_file_path(config::kLocalSettingsSuffix), text);
    const config::LocalSettings first = config::load_local_settings();
    const std::string written =
        written_by(config::kLocalSettingsSuffix, [&] { config::store_local_settings(first); });
    const config::LocalSettings second = config::load_local_settings();
    check(second == first);
    check(written_by(config::kLocalSettingsSuffix, [&] { config::store_local_settings(second); }) == written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    check(randombytes_set_implementation(&fixed_source) == 0);
    char dir[] = "/tmp/fuzz-config-XXXXXX";
    check(::mkdtemp(dir) != nullptr);
    home = dir;
    std::atexit(remove_home);
    ::setenv("HOME", dir, 1);
    config::set_app_name("FuzzDocs");
    static NoSyncLayer layer;
    config::set_file_layer(&layer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: fuzz_config(text); break;
        case 1: fuzz_config2(text); break;
        case 2: fuzz_local(text); break;
    }
    return 0;
}
