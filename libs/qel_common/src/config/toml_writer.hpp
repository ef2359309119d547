// A small TOML value model and the writer that gives every configuration file its fixed style.
//
// Our own writer because the library formatter sorts keys, writes arrays inline and can emit
// invalid literal strings: our files keep field order, write plain values before tables, use
// literal strings where TOML allows them and spread arrays of two or more elements over lines.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/result.hpp"

namespace qel::config {

struct TomlValue;

// A text written as a multi-line string: literal ('''...''') where allowed, else basic
// ("""...""") with escapes; both open with a line end that is not part of the text.
struct TomlMultilineText {
    std::string text;
};

// An ordered table: entries keep the order in which they were added.
struct TomlTable {
    std::vector<std::string> keys;
    std::vector<TomlValue> values;

    void add(std::string key, TomlValue value);
    bool empty() const { return keys.empty(); }
};

using TomlArray = std::vector<TomlValue>;

struct TomlValue {
    std::variant<std::string, std::int64_t, bool, TomlArray, TomlTable, TomlMultilineText> v;

    TomlValue(std::string s) : v(std::move(s)) {}            // NOLINT: implicit by design
    TomlValue(const char* s) : v(std::string(s)) {}          // NOLINT
    TomlValue(std::int64_t i) : v(i) {}                      // NOLINT
    TomlValue(bool b) : v(b) {}                              // NOLINT
    TomlValue(TomlArray a) : v(std::move(a)) {}              // NOLINT
    TomlValue(TomlTable t) : v(std::move(t)) {}              // NOLINT
    TomlValue(TomlMultilineText t) : v(std::move(t)) {}      // NOLINT
};

inline void TomlTable::add(std::string key, TomlValue value) {
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
}

// Writes a whole document. At each level plain values come first in their order, then each
// table under its own header. Fails only for text TOML cannot hold (invalid UTF-8).
Result<std::string> write_toml(const TomlTable& root);

// One string in its TOML form: literal ('...') where allowed, else basic with escapes.
std::string toml_string(std::string_view text);

// One text in its multi-line TOML form (see TomlMultilineText).
std::string toml_multiline_string(std::string_view text);

// One key: bare where allowed, else quoted like a string.
std::string toml_key(std::string_view key);

}  // namespace qel::config
