// The TOML writer of the configuration files (see the header for why it is our own).
#include "config/toml_writer.hpp"

#include <fmt/format.h>

#include "lib/utf8_text.hpp"

namespace qel::config {

namespace {

// Indentation of the elements of a multi-line array; nested arrays use the same.
constexpr std::string_view kArrayIndent = "    ";

// Turns a tree of TomlValue into TOML text by appending to one string passed down a recursion.
// write_toml starts write_table_body at the root, which gives nested tables headers of their own
// and hands other values to write_value; a table met inside an array goes to write_inline_table
// instead. Quoting is chosen per text: small predicates, the first being for single-line literals,
// tell whether a form can hold the text as it is, and otherwise an escaped or quoted form is used.
// Invalid UTF-8 stops the recursion with an error, and write_toml then drops the partial text.
bool literal_allowed(std::string_view text) {
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control characters below 0x20, so non-ASCII text would lose its literal form without
        // this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\'' || c == 0x7F || (c < 0x20 && c != '\t')) return false;
    }
    return true;
}

// Appends `text` with the escapes of a TOML basic string; a multi-line one keeps its line feeds.
void append_basic_escaped(std::string_view text, bool multiline, std::string& out) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            // Escaped in the multi-line form too, so three double quotes inside the text cannot
            // close the string early.
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n':
                if (multiline) {
                    out += '\n';
                } else {
                    out += "\\n";
                }
                break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                } else {
                    out += ch;
                }
        }
    }
}

std::string basic_string(std::string_view text) {
    std::string out = "\"";
    append_basic_escaped(text, false, out);
    out += '"';
    return out;
}

// A multi-line literal string cannot hold three single quotes in a row or a control character
// other than tab and line feed.
bool multiline_literal_allowed(std::string_view text) {
    if (text.find("'''") != std::string_view::npos) return false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0x7F || (c < 0x20 && c != '\t' && c != '\n')) return false;
    }
    return true;
}

// An empty key must be quoted, and so must one with a dot, which would otherwise read as a path:
// the key a.b is written 'a.b'.
bool bare_key_allowed(std::string_view key) {
    if (key.empty()) return false;
    for (const char c : key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Checked before a key or text is appended, because the escaping works byte by byte and passes
// bytes from 0x80 up through unchanged.
const Error kNotUtf8{"text is not valid UTF-8"};

Result<void> write_value(const TomlValue& value, std::string& out);

// Nested tables stay inline as well, since their values come back through write_value. No entries
// give {}, two give { a = 1, b = 2 }.
Result<void> write_inline_table(const TomlTable& table, std::string& out) {
    out += '{';
    for (std::size_t i = 0; i < table.keys.size(); ++i) {
        if (!utf8::is_valid(table.keys[i])) return kNotUtf8;
        out += i == 0 ? " " : ", ";
        out += toml_key(table.keys[i]);
        out += " = ";
        if (auto r = write_value(table.values[i], out); !r) return r;
    }
    out += table.keys.empty() ? "}" : " }";
    return ok();
}

Result<void> write_value(const TomlValue& value, std::string& out) {
    if (const auto* s = std::get_if<std::string>(&value.v)) {
        if (!utf8::is_valid(*s)) return kNotUtf8;
        out += toml_string(*s);
    } else if (const auto* i = std::get_if<std::int64_t>(&value.v)) {
        out += fmt::format("{}", *i);
    } else if (const auto* m = std::get_if<TomlMultilineText>(&value.v)) {
        if (!utf8::is_valid(m->text)) return kNotUtf8;
        out += toml_multiline_string(m->text);
    } else if (const auto* b = std::get_if<bool>(&value.v)) {
        out += *b ? "true" : "false";
    } else if (const auto* a = std::get_if<TomlArray>(&value.v)) {
        // No elements give [] and one gives [1]; from two on, each element has its own line and a
        // trailing comma, which TOML permits in arrays.
        if (a->size() < 2) {
            out += '[';
            if (!a->empty()) {
                if (auto r = write_value(a->front(), out); !r) return r;
            }
            out += ']';
        } else {
            out += "[\n";
            for (const auto& element : *a) {
                out += kArrayIndent;
                if (auto r = write_value(element, out); !r) return r;
                out += ",\n";
            }
            out += ']';
        }
    } else {
        // The branches above cover the other alternatives, so std::get finds a table here; a new
        // alternative in TomlValue needs its own branch before this one, or std::get throws.
        return write_inline_table(std::get<TomlTable>(value.v), out);
    }
    return ok();
}

// Two passes are needed because a key written after a [header] belongs to that table. A root
// holding table a (x = 1) and then b = 2 comes out as b = 2, a blank line, [a], x = 1.
Result<void> write_table_body(const TomlTable& table, const std::string& header_path, std::string& out) {
    for (std::size_t i = 0; i < table.keys.size(); ++i) {
        if (std::holds_alternative<TomlTable>(table.values[i].v)) continue;
        if (!utf8::is_valid(table.keys[i])) return kNotUtf8;
        out += toml_key(table.keys[i]);
        out += " = ";
        if (auto r = write_value(table.values[i], out); !r) return r;
        out += '\n';
    }
    for (std::size_t i = 0; i < table.keys.size(); ++i) {
        const auto* sub = std::get_if<TomlTable>(&table.values[i].v);
        if (sub == nullptr) continue;
        if (!utf8::is_valid(table.keys[i])) return kNotUtf8;
        // Parts are quoted one by one before joining, so the dots between them are the only ones
        // that separate levels: table b.c inside a gets the header [a.'b.c'].
        std::string path = header_path.empty() ? toml_key(table.keys[i])
                                               : header_path + "." + toml_key(table.keys[i]);
        // The header is written even for an empty table, so the table still exists when the file
        // is read back.
        if (!out.empty()) out += '\n';
        out += '[';
        out += path;
        out += "]\n";
        if (auto r = write_table_body(*sub, path, out); !r) return r;
    }
    return ok();
}

}  // namespace

std::string toml_string(std::string_view text) {
    if (literal_allowed(text)) {
        std::string out = "'";
        out += text;
        out += '\'';
        return out;
    }
    return basic_string(text);
}

std::string toml_multiline_string(std::string_view text) {
    if (multiline_literal_allowed(text)) {
        // TOML drops a line end directly after the opening quotes, so this one adds nothing to the
        // text, and a text that itself begins with a line feed keeps it.
        std::string out = "'''\n";
        out += text;
        out += "'''";
        return out;
    }
    std::string out = "\"\"\"\n";
    append_basic_escaped(text, true, out);
    out += "\"\"\"";
    return out;
}

std::string toml_key(std::string_view key) {
    return bare_key_allowed(key) ? std::string(key) : toml_string(key);
}

Result<std::string> write_toml(const TomlTable& root) {
    std::string out;
    if (auto r = write_table_body(root, "", out); !r) return r.error();
    return out;
}

}  // namespace qel::config
