// Pull reader over one JSON text: tokens, strings, numbers, skipping and capturing values.
//
// Our own reader: the IPC and configuration readers need exact error texts with the line and
// column, the number classes of this system ("-0", fractions, exponents and integers beyond
// 64 bits are floats; leading zeros are an error), member-by-member pulling so that a value of
// the wrong kind can be consumed or left unread, a nesting budget of 127 for values read or
// captured while skipped values are unbudgeted, and captured trees that keep duplicate members
// in document order. None of the JSON libraries at hand offers that combination.
//
// The reader never copies the input; texts without escapes are views into it, texts with
// escapes are decoded into one reused scratch buffer. The text is taken as UTF-8 as given:
// the IPC connection checks a frame body before reading it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/captured.hpp"
#include "lib/result.hpp"

namespace qel::json {

// Arrays and objects that a value read or captured may hold open at once, the outermost
// included; opening one more fails with "recursion limit exceeded".
inline constexpr int kNestingLimit = 127;

// A number as the text wrote it: an integer within 64 bits keeps its class, everything else is
// a 64-bit float.
struct Number {
    enum class Class : std::uint8_t { Unsigned, Signed, Float };
    Class cls = Class::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    std::string describe() const;
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips whitespace and gives the next byte, or -1 at the end of the text.
    int peek() {
        while (pos_ < text_.size()) {
            auto c = static_cast<unsigned char>(text_[pos_]);
            if (c > ' ' || (c != ' ' && c != '\n' && c != '\t' && c != '\r')) return c;
            ++pos_;
        }
        return -1;
    }
    void bump() { ++pos_; }
    std::size_t offset() const { return pos_; }
    std::string_view text() const { return text_; }

    // A syntax error at the byte the reader stands on (or the end of the text).
    Error syntax(std::string_view message);
    bool syntax_failed() const { return syntax_failed_; }

    // Values. Each expects the reader before the value (whitespace allowed).
    // string(): a JSON string; the view is valid until the next string is read.
    Result<std::string_view> string();
    Result<Number> number() {
        // Fast path for the common short unsigned integer (up to 19 digits, no fraction or
        // exponent); everything else goes through the full scanner.
        int c = peek();
        if (c >= '1' && c <= '9') {
            const char* d = text_.data();
            const std::size_t n = text_.size();
            std::size_t p = pos_;
            const std::size_t limit = n - p > 19 ? p + 19 : n;
            std::uint64_t v = 0;
            while (p < limit && static_cast<unsigned>(d[p] - '0') < 10) v = v * 10 + static_cast<unsigned>(d[p++] - '0');
            if (p >= n || (static_cast<unsigned>(d[p] - '0') >= 10 && d[p] != '.' && d[p] != 'e' && d[p] != 'E')) {
                pos_ = p;
                Number num;
                num.u = v;
                return num;
            }
        }
        return number_slow();
    }
    Result<bool> boolean();
    Result<void> null();

    // Containers. begin_* takes a level of the nesting budget and consumes the bracket;
    // next_* consume the separators and give false after consuming the closing bracket,
    // which also gives the level back. next_member leaves the reader before the value.
    Result<void> begin_object();
    Result<void> begin_array();
    Result<bool> next_member(bool& first, std::string_view& key);
    Result<bool> next_element(bool& first) {
        int c = peek();
        if (c == ',' && !first) {
            ++pos_;
            if (peek() == ']') return syntax("trailing comma");
            return true;
        }
        return next_element_slow(first, c);
    }
    // A run of bytes at the reader, each written as plain digits (0 to 255, no leading zero) and
    // separated by bare commas, into buf (at most cap of them); gives how many were read. The
    // reader stops after the last byte taken, before anything it leaves to the general path
    // (whitespace, another kind of value, a "," not followed by such a byte); "]" right after a
    // byte is consumed, gives the level back and sets `closed`. Nothing is consumed when the
    // value at the reader is no such byte.
    std::size_t byte_run(std::uint8_t* buf, std::size_t cap, bool& closed);
    // After the last wanted element of a fixed-size array: "]" closes it; a further element is
    // "trailing characters", a "," before "]" is "trailing comma".
    Result<void> end_array();
    // Single-member objects: the colon after a key, and the closing brace, which gives the
    // level back; anything else in its place is "expected value".
    Result<void> colon();
    Result<void> close_object();
    // Fails as begin_* would when no level is left, without consuming anything.
    Result<void> check_depth();

    // Passes over one value, checking its syntax only; iterative, any depth, no budget.
    Result<void> skip();
    // Captures one value whole; arrays and objects take levels of the budget.
    Result<CapturedValue> capture();
    // Describes the value at the reader for an invalid-type error. Scalars are consumed;
    // an array or an object is left unread ("sequence", "map").
    Result<std::string> unexpected();
    // Only whitespace may follow the value ("trailing characters").
    Result<void> finish();

    // Saving and restoring the position, for readers that recover from a value that did
    // not fit.
    struct Mark {
        std::size_t pos;
        int depth_left;
    };
    Mark mark() const { return {pos_, depth_left_}; }
    void reset(Mark m) { pos_ = m.pos; depth_left_ = m.depth_left; syntax_failed_ = false; }

    // " at line L column C" for the place of the last failure: where a syntax error was
    // found, otherwise where the reader stands.
    std::string position_suffix() const;

private:
    Result<Number> number_slow();
    Result<bool> next_element_slow(bool& first, int c);
    Result<void> ident(std::string_view word);
    Result<void> scan_number(Number* out);
    Result<void> scan_string(std::string* out_scratch, bool* escaped);
    // Fills `out`, a fresh (unit) value, in place.
    Result<void> capture_into(CapturedValue& out);
    Result<void> skip_member_key_colon();
    // Passes over the string at the reader (on its opening quotation mark).
    Result<void> skip_string();

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_left_ = kNestingLimit;
    bool syntax_failed_ = false;
    std::size_t error_pos_ = 0;
    std::string scratch_;
};

}  // namespace qel::json
