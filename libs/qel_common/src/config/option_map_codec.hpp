// TOML codec of an option map (a table whose values are all strings), for the document readers.
#pragma once

#include <optional>

#include <toml++/toml.h>

#include "config/options.hpp"
#include "config/toml_fields.hpp"

namespace qel::config {

// A value that is not a table, or a table holding a value that is not a string, gives the empty
// map.
struct OptionMapCodec {
    static Result<std::optional<OptionMap>> read(const toml::node& node) {
        const auto* table = node.as_table();
        if (table == nullptr) return std::optional<OptionMap>();
        OptionMap out;
        for (const auto& [key, value] : *table) {
            const auto* text = value.as_string();
            if (text == nullptr) return std::optional<OptionMap>();
            out.emplace(std::string(key.str()), text->get());
        }
        return std::optional<OptionMap>(std::move(out));
    }
    static std::optional<TomlValue> write(const OptionMap& map) {
        TomlTable table;
        for (const auto& [key, value] : map) table.add(key, TomlValue(value));
        return TomlValue(std::move(table));
    }
};

}  // namespace qel::config
