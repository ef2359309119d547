// Compact JSON writer: one pass into one growable buffer, no whitespace, no tree.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qel::json {

class CapturedValue;

// First capacity of a writer's buffer; most IPC messages fit, larger ones grow it.
inline constexpr std::size_t kWriterInitialCapacity = 128;

class Writer {
public:
    Writer() : buf_(kWriterInitialCapacity, '\0') {}

    void raw(char c) {
        *room(1) = c;
        ++len_;
    }
    void raw(std::string_view s) {
        if (s.empty()) return;
        std::memcpy(room(s.size()), s.data(), s.size());
        len_ += s.size();
    }
    // A JSON string: quotation mark, backslash and control characters escaped, everything
    // else (U+007F, the solidus, non-ASCII) copied as it is.
    void string(std::string_view s);
    void null() { raw(std::string_view("null", 4)); }
    void boolean(bool b) { raw(b ? std::string_view("true", 4) : std::string_view("false", 5)); }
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
        if (!first) raw(',');
        first = false;
        string(k);
        raw(':');
    }
    // The same for a key known to need no escaping (declared field and variant names).
    void plain_key(bool& first, std::string_view k) {
        char* p = room(k.size() + 4);
        if (!first) *p++ = ',';
        first = false;
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        len_ = static_cast<std::size_t>(p - buf_.data());
    }

    std::string_view str() const { return {buf_.data(), len_}; }
    std::string take() {
        buf_.resize(len_);
        len_ = 0;
        return std::move(buf_);
    }
    void clear() { len_ = 0; }

private:
    // Space for n more bytes at the end of what was written.
    char* room(std::size_t n) {
        if (buf_.size() - len_ < n) grow(n);
        return buf_.data() + len_;
    }
    void grow(std::size_t n);

    std::string buf_;  // written bytes are [0, len_); the rest is spare capacity
    std::size_t len_ = 0;
};

}  // namespace qel::json
