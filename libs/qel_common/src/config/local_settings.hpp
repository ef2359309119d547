// The local settings document: the stored layer of the local options and five carried fields.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/options.hpp"

namespace qel::config {

// File suffix of the local document.
inline constexpr std::string_view kLocalSettingsSuffix = "_local";

struct LocalSettings {
    std::string remote_id;
    std::string kb_layout_type;
    std::array<std::int32_t, 4> size{0, 0, 0, 0};
    std::vector<std::string> fav;
    OptionMap options;
    OptionMap ui_flutter;

    bool operator==(const LocalSettings&) const = default;
};

// The document in the file; the default document on any failure.
LocalSettings load_local_settings();

// Writes the document; failures are only logged.
void store_local_settings(const LocalSettings& doc);

// Effective local option (override, stored, default); empty text when no layer holds it.
std::string get_local_option(std::string_view key);

// Stores one local option under the saving rule; "lang" = "default" stores an empty value.
void set_local_option(std::string_view key, std::string_view value);

namespace detail {
// Tests only: loads the process-wide local document again, as a fresh process would.
void reload_local_settings_for_testing();
}  // namespace detail

}  // namespace qel::config
