// The local settings document: lenient TOML reader and writer, and the local option accessors.
#include "config/local_settings.hpp"

#include <mutex>
#include <shared_mutex>

#include <toml++/toml.h>

#include "config/option_map_codec.hpp"
#include "config/store.hpp"

namespace qel::config {

namespace {

// Entries of the size array.
constexpr std::size_t kSizeFields = 4;

// An array of exactly four integers within the signed 32-bit range; anything else is the default.
struct SizeCodec {
    using Size = std::array<std::int32_t, kSizeFields>;
    static Result<std::optional<Size>> read(const toml::node& node) {
        const auto* items = node.as_array();
        // A misfit is reported as no value, not as an error, so the rest of the document still
        // loads.
        if (items == nullptr || items->size() != kSizeFields) return std::optional<Size>();
        Size size{};
        for (std::size_t i = 0; i < kSizeFields; ++i) {
            auto value = I32Codec::read(*items->get(i));
            // One bad element discards the whole array: [10, 20, 30, "x"] gives no size at all,
            // not three numbers and a zero.
            if (!value || !value->has_value()) return std::optional<Size>();
            size[i] = **value;
        }
        return std::optional<Size>(size);
    }
    static std::optional<TomlValue> write(const Size& size) {
        TomlArray array;
        // TOML integers are 64-bit, so each entry is widened before it is added.
        for (std::int32_t value : size) array.emplace_back(std::int64_t{value});
        return TomlValue(std::move(array));
    }
};

struct LocalSettingsCell {
    std::shared_mutex mutex;
    LocalSettings doc;
};

LocalSettingsCell& local_settings_cell() {
    // The file is loaded once, while the static is being initialised; load_local_settings must
    // therefore never reach this cell itself.
    static LocalSettingsCell cell{{}, load_local_settings()};
    return cell;
}

// Handed to the store as its retry. It takes the cell's lock, which is not recursive, so it must
// not run on a thread that already holds it, as set_local_option does while storing. The failure
// is checked again under the lock, because a later change may have reached the file meanwhile.
void retry_local_settings_store() {
    LocalSettingsCell& cell = local_settings_cell();
    std::unique_lock lock(cell.mutex);
    if (last_store_failed(kLocalSettingsSuffix)) store_local_settings(cell.doc);
}

}  // namespace

template <>
struct TomlRecord<LocalSettings> : FieldsRecord<LocalSettings, TomlRecord<LocalSettings>> {
    static auto fields() {
        return std::tuple{
            toml_field<TextCodec>("remote_id", &LocalSettings::remote_id),
            toml_field<TextCodec>("kb_layout_type", &LocalSettings::kb_layout_type),
            toml_field<SizeCodec>("size", &LocalSettings::size),
            toml_field<StringListCodec>("fav", &LocalSettings::fav),
            toml_field<OptionMapCodec>("options", &LocalSettings::options),
            toml_field<OptionMapCodec>("ui_flutter", &LocalSettings::ui_flutter),
        };
    }
};

LocalSettings load_local_settings() { return load_document<LocalSettings>(kLocalSettingsSuffix); }

void store_local_settings(const LocalSettings& doc) {
    store_document(doc, kLocalSettingsSuffix, &retry_local_settings_store);
}

std::string get_local_option(std::string_view key) {
    LocalSettingsCell& cell = local_settings_cell();
    // The document's lock is held across the whole lookup, since the lookup reads the stored map
    // without locking it; the layers' locks nest inside.
    std::shared_lock lock(cell.mutex);
    return lookup_layered_option(override_local_settings(), cell.doc.options,
                                 default_local_settings(), key)
        .value_or(std::string());
}

void set_local_option(std::string_view key, std::string_view value) {
    // Decided before the cell is locked, so the layers' locks are already released by then.
    const bool may_be_saved =
        option_may_be_saved(override_local_settings(), key, default_local_settings(), value);
    LocalSettingsCell& cell = local_settings_cell();
    std::unique_lock lock(cell.mutex);
    bool changed = false;
    // The entry is inserted directly because apply_option_change treats an empty value as a
    // removal. The empty entry then hides a "lang" in the default layer. When saving is not
    // allowed, the other branch removes the stored entry instead.
    if (may_be_saved && key == "lang" && value == "default") {
        // "default" selects the system language: stored as an empty value, always written.
        cell.doc.options.insert_or_assign(std::string(key), std::string());
        changed = true;
    } else {
        changed = apply_option_change(cell.doc.options, key, value, may_be_saved);
    }
    // Setting an unchanged value still writes the file if the last store failed.
    if (changed || last_store_failed(kLocalSettingsSuffix)) store_local_settings(cell.doc);
}

namespace detail {
void reload_local_settings_for_testing() {
    LocalSettingsCell& cell = local_settings_cell();
    std::unique_lock lock(cell.mutex);
    // Replaces the document in memory, including changes that never reached the file.
    cell.doc = load_local_settings();
}
}  // namespace detail

}  // namespace qel::config
