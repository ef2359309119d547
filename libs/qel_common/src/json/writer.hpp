// Compact JSON writer: one pass into one growable buffer, no whitespace, no tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel::json {

class CapturedValue;

// First capacity of a writer's buffer; most IPC messages fit, larger ones grow it.
inline constexpr std::size_t kWriterInitialCapacity = 128;

class Writer {
public:
    Writer() { out_.reserve(kWriterInitialCapacity); }

    void raw(char c) { out_ += c; }
    void raw(std::string_view s) { out_.append(s); }
    // A JSON string: quotation mark, backslash and control characters escaped, everything
    // else (U+007F, the solidus, non-ASCII) copied as it is.
    void string(std::string_view s);
    void null() { out_.append("null", 4); }
    void boolean(bool b) { b ? out_.append("true", 4) : out_.append("false", 5); }
    void unsigned_int(std::uint64_t v);
    void signed_int(std::int64_t v);
    // Shortest decimal that reads back as the same value; plain notation with at least one
    // fractional digit for magnitudes in [1e-6, 1e13), else digits, "e" and the exponent
    // (1e13, 1.5e-7). Not finite: null.
    void f32(float v);
    void f64(double v);
    // The captured tree as compact JSON (a non-finite float as null).
    void captured(const CapturedValue& v);

    // Starts a member of the object being written: a comma unless it is the first, the key
    // and the colon.
    void key(bool& first, std::string_view k) {
        if (!first) out_ += ',';
        first = false;
        string(k);
        out_ += ':';
    }

    // The same for a key known to need no escaping (declared field and variant names).
    void plain_key(bool& first, std::string_view k) {
        if (!first) out_ += ',';
        first = false;
        out_ += '"';
        out_.append(k);
        out_.append("\":", 2);
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }
    void clear() { out_.clear(); }

private:
    std::string out_;
};

}  // namespace qel::json
