// The second configuration document: rendezvous server, NAT type, serial, unlock pin, trusted
// devices, proxy and stored options; its TOML form, first-use load and sealed store.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "config/options.hpp"
#include "config/socks.hpp"

namespace qel::config {

// File suffix of the second document.
inline constexpr std::string_view kConfig2Suffix = "2";

struct Config2 {
    std::string rendezvous_server;
    std::int32_t nat_type = 0;
    std::int32_t serial = 0;
    std::string unlock_pin;       // plain in memory, sealed in the file
    std::string trusted_devices;  // sealed in memory and in the file, never opened here
    std::optional<Socks5Server> socks;  // password plain in memory, sealed in the file
    OptionMap options;

    bool operator==(const Config2&) const = default;
};

// The document in the file, secrets as the file holds them; the default document on failure.
Config2 load_config2();

// Writes the document with its unlock pin and proxy password sealed; an unchanged secret keeps
// the sealed text the file already holds. Failures are only logged.
void store_config2(const Config2& doc);

// Loads the file, opens the unlock pin and proxy password, and writes the file again at once
// when either was held in plain text. Gives the value the process-wide document starts with.
Config2 init_config2();

// Full copy of the process-wide document.
Config2 get_config2();

// Replaces the process-wide document when it differs and writes it; true when it replaced.
bool set_config2(Config2 doc);

namespace detail {
struct Config2Cell {
    std::shared_mutex mutex;
    Config2 doc;
};
// The process-wide document, created by `init_config2` on first use.
Config2Cell& config2_cell();
// Tests only: runs `init_config2` again, as a fresh process would (new home, new file).
void reload_config2_for_testing();
}  // namespace detail

// Runs `read(const Config2&)` under the document's read lock and returns its result.
template <class F>
decltype(auto) read_config2(F&& read) {
    auto& cell = detail::config2_cell();
    std::shared_lock lock(cell.mutex);
    return std::forward<F>(read)(std::as_const(cell.doc));
}

// True when the last store of the second document failed (see `last_store_failed`).
bool config2_store_failed();

// Runs `change(Config2&)` under the document's write lock; when it returns true the document
// is stored before the lock is released. When it returns false but the last store failed, the
// document is stored all the same, so a held value that never reached the file gets there.
// Returns what `change` returned.
template <class F>
bool change_config2(F&& change) {
    auto& cell = detail::config2_cell();
    std::unique_lock lock(cell.mutex);
    if (!std::forward<F>(change)(cell.doc)) {
        if (config2_store_failed()) store_config2(cell.doc);
        return false;
    }
    store_config2(cell.doc);
    return true;
}

}  // namespace qel::config
