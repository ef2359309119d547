// Fuzzes the TOML load of the three configuration documents through the files they live in,
// under a temporary home. The first byte picks the document, the rest is its file. Oracle:
// the document the service starts with, written, loaded and written again, gives the same
// text and the same document.
//
// Sealing draws its nonces from the random source; a fixed one, restarted before each write,
// makes two writes of one document comparable. Writes skip fsync, which only costs time here.
#include <sodium.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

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

// The held document keeps the id in the plain and its sealed form only as the file had it.
config::Config without_sealed_id(config::Config doc) {
    doc.enc_id.clear();
    return doc;
}

// The key pair's secret is sealed anew on every write, so its nonce is the first draw of a
// write only where no other secret was sealed before it: from the second write on, which
// keeps the sealed password and id it finds in the file.
void fuzz_config(std::string_view text) {
    write_file(config::config_file_path(""), text);
    config::detail::reset_config_state();
    const config::Config first = config::get_config();
    std::string written = written_by("", [&] { config::store_config(first); });
    config::Config held = first;
    for (int round = 0; round < 2; ++round) {
        config::detail::reset_config_state();
        const config::Config again = config::get_config();
        check(without_sealed_id(again) == without_sealed_id(held));
        const std::string rewritten = written_by("", [&] { config::store_config(again); });
        if (round == 1) check(rewritten == written);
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
    check(second == first);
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
