// Pull reader over one JSON text.
#include "json/reader.hpp"
#include "json/plain_bytes.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "json/errors.hpp"
#include "lib/hex_digit.hpp"
#include "lib/utf8_text.hpp"

namespace qel::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a number text that from_chars found out of the double range: an infinity when
// its decimal magnitude is large, zero when it is tiny.
double out_of_range_value(std::string_view num) {
    // The sign is set aside first and put back at the end, so "-1e-400" gives negative zero and
    // "-1e400" negative infinity.
    bool neg = !num.empty() && num[0] == '-';
    std::size_t i = neg ? 1 : 0;
    // The size is judged by the power of ten of the leading non-zero digit plus the written
    // exponent. "123" gives 2, "0.001" gives -3, so "0.001e-400" adds up to -403 and becomes zero,
    // while "1e400" adds up to 400 and becomes an infinity.
    long first_nonzero = 0;  // decimal exponent of the first non-zero digit
    bool found = false;
    long int_digits = 0;
    while (i < num.size() && is_digit(num[i])) {
        if (!found && num[i] != '0') found = true;
        // Leading zeros are not counted, so only digits from the first non-zero one on raise the
        // magnitude.
        if (found) ++int_digits;
        ++i;
    }
    if (found) first_nonzero = int_digits - 1;
    if (i < num.size() && num[i] == '.') {
        ++i;
        long j = 0;
        while (i < num.size() && is_digit(num[i])) {
            ++j;
            if (!found && num[i] != '0') {
                found = true;
                first_nonzero = -j;
            }
            ++i;
        }
    }
    long exp = 0;
    if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < num.size() && (num[i] == '+' || num[i] == '-')) eneg = num[i++] == '-';
        while (i < num.size() && is_digit(num[i])) {
            // The exponent stops growing once it reaches 100000000, so it stays below 1000000000
            // and fits even a 32-bit long however many digits are written. The remaining digits
            // are still stepped over.
            if (exp < 100000000) exp = exp * 10 + (num[i] - '0');
            ++i;
        }
        if (eneg) exp = -exp;
    }
    double mag = (found && exp + first_nonzero > 0) ? std::numeric_limits<double>::infinity() : 0.0;
    return neg ? -mag : mag;
}

// The first quotation mark, backslash or control byte at or after `pos`, or `n`: where a run
// of plain string bytes ends.
std::size_t plain_run_end(const char* d, std::size_t pos, std::size_t n) {
#if defined(__SSE2__)
    // Sixteen bytes at a time; the lowest bit of the mask is the first byte that stops the run.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (pos + 16 <= n) {
        __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + pos));
        // SSE2 has no unsigned byte comparison, so control bytes are found through the maximum:
        // max(byte, 0x1F) equals 0x1F just when the byte is 0x1F or less. A signed comparison
        // would take UTF-8 bytes from 0x80 up for control bytes.
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                    _mm_cmpeq_epi8(_mm_max_epu8(w, last_control), last_control));
        // The zero test must come first, because __builtin_ctz is undefined for zero. Bit k of the
        // mask stands for byte pos + k.
        if (int mask = _mm_movemask_epi8(stop); mask != 0)
            return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        pos += 16;
    }
#else
    // Eight bytes at a time while none is a quotation mark, a backslash or a control byte.
    while (pos + 8 <= n) {
        // The word test tells only that a stopping byte is somewhere in these eight, not where, so
        // pos stays at the start of the word and the byte loop below finds the exact place.
        if (detail::word_has_special_byte(d + pos)) break;
        pos += 8;
    }
#endif
    // Handles the tail that is too short for a full block and, in the eight-byte variant, the word
    // that stopped the loop above. Blocks are never read past n, so the text needs no padding.
    while (pos < n) {
        auto c = static_cast<unsigned char>(d[pos]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos;
    }
    return pos;
}

}  // namespace

std::string Number::describe() const {
    switch (cls) {
        case Class::Unsigned: return err::found_unsigned(u);
        case Class::Signed: return err::found_signed(i);
        case Class::Float: break;
    }
    return err::found_float(f);
}

// Records the place of the failure as well as building the error. The recorded position counts the
// bytes up to and including the offending one, which makes the column one-based; at the end of the
// text it is held at the text size. The flag stays set until reset() clears it, so a reader that
// recovers must go through reset().
Error Reader::syntax(std::string_view message) {
    syntax_failed_ = true;
    error_pos_ = std::min(pos_ + 1, text_.size());
    return Error(std::string(message));
}

std::string Reader::position_suffix() const {
    std::size_t end = syntax_failed_ ? error_pos_ : pos_;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, end - line_start);
}

// On a mismatch pos_ is left on the wrong letter, so the error points there: "trux" fails at
// column 4. What follows the word is not examined; in "truex" the "x" is left for whatever reads
// next, such as a separator check or finish().
Result<void> Reader::ident(std::string_view word) {
    // The reader stands on the first letter, which the caller has checked.
    for (std::size_t k = 1; k < word.size(); ++k) {
        ++pos_;
        if (pos_ >= text_.size()) return syntax("EOF while parsing a value");
        if (text_[pos_] != word[k]) return syntax("expected ident");
    }
    ++pos_;
    return ok();
}

Result<bool> Reader::boolean() {
    int c = peek();
    if (c == 't') {
        if (auto r = ident("true"); !r) return r.error();
        return true;
    }
    if (c == 'f') {
        if (auto r = ident("false"); !r) return r.error();
        return false;
    }
    return syntax(c < 0 ? "EOF while parsing a value" : "expected value");
}

Result<void> Reader::null() {
    int c = peek();
    if (c == 'n') return ident("null");
    return syntax(c < 0 ? "EOF while parsing a value" : "expected value");
}

// With a null `out` only the syntax is checked and nothing is converted, which is how skip() uses
// it. The caller must have seen a minus sign or a digit at pos_, since the first byte is read
// without a bounds test.
Result<void> Reader::scan_number(Number* out) {
    const char* d = text_.data();
    const std::size_t n = text_.size();
    const std::size_t start = pos_;
    bool neg = false;
    if (d[pos_] == '-') {
        neg = true;
        ++pos_;
    }
    if (pos_ >= n) return syntax("EOF while parsing a value");
    std::uint64_t mant = 0;
    bool overflow = false;
    bool is_float = false;
    char c = d[pos_];
    if (c == '0') {
        ++pos_;
        // A zero must be the whole integer part: "0", "0.5" and "0e1" pass, "01" does not.
        if (pos_ < n && is_digit(d[pos_])) return syntax("invalid number");
    } else if (c >= '1' && c <= '9') {
        const std::size_t first_digit = pos_;
        while (pos_ < n && is_digit(d[pos_])) ++pos_;
        if (out) {
            // Up to 19 digits always fit in 64 bits; only longer runs need the overflow test.
            constexpr std::size_t kAlwaysFits = 19;
            for (std::size_t k = first_digit; k < pos_; ++k) {
                auto digit = static_cast<std::uint64_t>(d[k] - '0');
                // The test runs before the multiplication, so mant never wraps. For
                // 18446744073709551615 the last step has mant 1844674407370955161 and digit 5, and
                // (max - 5) / 10 is that same value, so it fits. With a last digit of 6 the bound
                // is one lower and the number becomes a float.
                if (pos_ - first_digit > kAlwaysFits &&
                    mant > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                    overflow = true;
                    // Leaving early loses nothing: pos_ is already past all the digits, and the
                    // float conversion below reads the text again from its start.
                    break;
                }
                mant = mant * 10 + digit;
            }
        }
    } else {
        return syntax("invalid number");
    }
    if (pos_ < n && d[pos_] == '.') {
        ++pos_;
        if (pos_ >= n) return syntax("EOF while parsing a value");
        if (!is_digit(d[pos_])) return syntax("invalid number");
        while (pos_ < n && is_digit(d[pos_])) ++pos_;
        is_float = true;
    }
    if (pos_ < n && (d[pos_] == 'e' || d[pos_] == 'E')) {
        ++pos_;
        if (pos_ < n && (d[pos_] == '+' || d[pos_] == '-')) ++pos_;
        if (pos_ >= n) return syntax("EOF while parsing a value");
        if (!is_digit(d[pos_])) return syntax("invalid number");
        while (pos_ < n && is_digit(d[pos_])) ++pos_;
        is_float = true;
    }
    if (!out) return ok();
    if (!is_float && !overflow) {
        if (!neg) {
            out->cls = Number::Class::Unsigned;
            out->u = mant;
            return ok();
        }
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // A magnitude of zero falls through to the float branch, so "-0" keeps its sign as a
        // floating-point negative zero. Magnitudes above 2^63, such as -9223372036854775809, fall
        // through too.
        if (mant != 0 && mant <= kMinMagnitude) {
            out->cls = Number::Class::Signed;
            // The smallest int64 has no positive counterpart, so it is given directly; converting
            // 2^63 and negating it would overflow.
            out->i = mant == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mant);
            return ok();
        }
    }
    out->cls = Number::Class::Float;
    // Converts the whole text again, sign included, rather than scaling mant, so the result is
    // correctly rounded. When the value is out of range from_chars leaves out->f unchanged, so it
    // has to be filled in separately.
    auto res = std::from_chars(d + start, d + pos_, out->f);
    if (res.ec == std::errc::result_out_of_range) {
        out->f = out_of_range_value(text_.substr(start, pos_ - start));
    } else if (res.ec != std::errc()) {
        return syntax("invalid number");
    }
    return ok();
}

Result<Number> Reader::number_slow() {
    int c = peek();
    if (c < 0) return syntax("EOF while parsing a value");
    if (c != '-' && !is_digit(static_cast<char>(c))) return syntax("expected value");
    Number num;
    if (auto r = scan_number(&num); !r) return r.error();
    return num;
}

// The scratch buffer is touched only once an escape turns up; `escaped` tells the caller whether
// the text is in the buffer or can be taken straight from the input. With a null scratch the
// string is checked in the same way but not decoded.
Result<void> Reader::scan_string(std::string* scratch, bool* escaped) {
    const char* d = text_.data();
    const std::size_t n = text_.size();
    ++pos_;  // opening quote
    // `run` marks the start of plain bytes not yet copied. They are appended in one piece at the
    // next escape or at the closing mark, and `run` moves past each escape once that is decoded.
    std::size_t run = pos_;
    *escaped = false;
    for (;;) {
        pos_ = plain_run_end(d, pos_, n);
        if (pos_ >= n) return syntax("EOF while parsing a string");
        auto c = static_cast<unsigned char>(d[pos_]);
        if (c == '"') {
            if (*escaped && scratch) scratch->append(d + run, pos_ - run);
            ++pos_;
            return ok();
        }
        if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
        if (scratch) {
            // The buffer may still hold an earlier string, so it is emptied at the first escape of
            // this one and only then; later escapes add to it.
            if (!*escaped) scratch->clear();
            scratch->append(d + run, pos_ - run);
        }
        *escaped = true;
        ++pos_;
        if (pos_ >= n) return syntax("EOF while parsing a string");
        char e = d[pos_];
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return syntax("invalid escape");
        }
        ++pos_;
        if (plain) {
            if (scratch) *scratch += plain;
            run = pos_;
            continue;
        }
        // Reads exactly four hexadecimal digits and leaves pos_ after them, or on the digit that
        // failed so that the error points at it.
        auto hex4 = [&](std::uint32_t& v) -> Result<void> {
            v = 0;
            for (int k = 0; k < 4; ++k) {
                if (pos_ >= n) return syntax("EOF while parsing a string");
                int h = hex_value(d[pos_]);
                if (h < 0) return syntax("invalid escape");
                v = v * 16 + static_cast<std::uint32_t>(h);
                ++pos_;
            }
            return ok();
        };
        std::uint32_t cp = 0;
        if (auto r = hex4(cp); !r) return r;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ >= n) return syntax("EOF while parsing a string");
            if (d[pos_] != '\\') return syntax("unexpected end of hex escape");
            ++pos_;
            if (pos_ >= n) return syntax("EOF while parsing a string");
            if (d[pos_] != 'u') return syntax("unexpected end of hex escape");
            ++pos_;
            std::uint32_t low = 0;
            if (auto r = hex4(low); !r) return r;
            if (low < 0xDC00 || low > 0xDFFF) return syntax("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (scratch) utf8::append(*scratch, cp);
        run = pos_;
    }
}

Result<std::string_view> Reader::string() {
    int c = peek();
    if (c != '"') return syntax(c < 0 ? "EOF while parsing a value" : "expected value");
    std::size_t start = pos_ + 1;
    // Most texts have no escapes: one scan finds the closing quotation mark. Anything else
    // is read again from the opening mark by the full scanner.
    if (std::size_t stop = plain_run_end(text_.data(), start, text_.size());
        stop < text_.size() && text_[stop] == '"') {
        pos_ = stop + 1;
        return text_.substr(start, stop - start);
    }
    // The quick scan did not move pos_, which still stands on the opening mark, where
    // scan_string() expects it. An unfinished string or a raw control byte also comes this way, so
    // that the full scanner reports it at its exact place.
    bool escaped = false;
    if (auto r = scan_string(&scratch_, &escaped); !r) return r.error();
    if (escaped) return std::string_view(scratch_);
    return text_.substr(start, pos_ - 1 - start);
}

Result<void> Reader::check_depth() {
    if (depth_left_ == 0) return syntax("recursion limit exceeded");
    return ok();
}

Result<void> Reader::begin_object() {
    // Tested before anything is consumed, so the error points at the bracket. The bracket itself
    // is not checked here: the caller must have peeked it, as pos_ simply moves over it.
    if (depth_left_ == 0) return syntax("recursion limit exceeded");
    --depth_left_;
    ++pos_;
    return ok();
}

Result<void> Reader::begin_array() { return begin_object(); }

// The caller sets `first` to true before the first call and passes the same variable each time; it
// is what tells a missing comma from the start of the object. The key may be a view into the
// scratch buffer, so it must be used or copied before the value is read.
Result<bool> Reader::next_member(bool& first, std::string_view& key) {
    int c = peek();
    if (c == '}') {
        ++pos_;
        ++depth_left_;
        return false;
    }
    if (first) {
        first = false;
    } else if (c == ',') {
        ++pos_;
        c = peek();
        if (c == '}') return syntax("trailing comma");
    } else {
        return syntax(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
    }
    if (c != '"') return syntax(c < 0 ? "EOF while parsing an object" : "key must be a string");
    auto k = string();
    if (!k) return k.error();
    key = *k;
    c = peek();
    if (c != ':') return syntax(c < 0 ? "EOF while parsing an object" : "expected `:`");
    ++pos_;
    return true;
}

// `c` must be the byte next_element() has just peeked, with pos_ still on it. For a first element
// only the end of the text is ruled out; in "[,1]" the comma is left for the value reader to
// reject.
Result<bool> Reader::next_element_slow(bool& first, int c) {
    if (c == ']') {
        ++pos_;
        ++depth_left_;
        return false;
    }
    if (first) {
        if (c < 0) return syntax("EOF while parsing a list");
        first = false;
        return true;
    }
    if (c == ',') {
        ++pos_;
        if (peek() == ']') return syntax("trailing comma");
        return true;
    }
    return syntax(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
}

std::size_t Reader::byte_run(std::uint8_t* buf, std::size_t cap, bool& closed) {
    const char* d = text_.data();
    const std::size_t n = text_.size();
    // Past the end this gives 10, and a character below '0' wraps to a huge unsigned number, so a
    // single comparison with 9 covers both the end of the text and every non-digit.
    auto digit = [&](std::size_t q) { return q < n ? static_cast<unsigned>(d[q] - '0') : 10u; };
    std::size_t count = 0;
    // pos_ moves only when a byte is accepted and then rests on the comma after it, while q looks
    // ahead. In "12,300]" the 12 is stored, 300 is refused, and pos_ is still on the comma, so
    // next_element() can carry on from there.
    std::size_t q = pos_;  // where the next byte would start
    // Far from the end of the text a byte and the character after it are read unchecked.
    while (count < cap && q + 4 <= n) {
        unsigned v = static_cast<unsigned>(d[q] - '0');
        if (v > 9) return count;
        std::size_t e = q + 1;
        if (unsigned d1 = static_cast<unsigned>(d[e] - '0'); d1 <= 9) {
            if (v == 0) return count;
            v = v * 10 + d1;
            ++e;
            if (unsigned d2 = static_cast<unsigned>(d[e] - '0'); d2 <= 9) {
                v = v * 10 + d2;
                ++e;
                // Refuses values above 255 and numbers of four or more digits. The d[e] read here
                // is the fourth byte from q, which is why the loop asks for q + 4 <= n.
                if (v > 255 || static_cast<unsigned>(d[e] - '0') <= 9) return count;
            }
        }
        const char next = d[e];
        if (next == ',') {
            buf[count++] = static_cast<std::uint8_t>(v);
            pos_ = e;
            q = e + 1;
            continue;
        }
        if (next == '.' || next == 'e' || next == 'E') return count;
        buf[count++] = static_cast<std::uint8_t>(v);
        if (next == ']') {
            pos_ = e + 1;
            ++depth_left_;
            // `closed` is only ever set to true here, so the caller must clear it beforehand. It
            // can be set together with a full buffer, when the bracket directly follows the last
            // byte that fits.
            closed = true;
        } else {
            pos_ = e;
        }
        return count;
    }
    // The same rules for the last few bytes of the text, with each read checked against the end.
    // It goes on from the q and count reached above, and both loops must accept the same forms, or
    // a result would depend on how near the end a byte lies.
    while (count < cap) {
        unsigned v = digit(q);
        if (v > 9) break;
        std::size_t e = q + 1;
        if (unsigned d1 = digit(e); d1 <= 9) {
            if (v == 0) break;  // a leading zero: the general path reports it
            v = v * 10 + d1;
            ++e;
            if (unsigned d2 = digit(e); d2 <= 9) {
                v = v * 10 + d2;
                ++e;
                if (v > 255 || digit(e) <= 9) break;
            }
        }
        if (e < n && (d[e] == '.' || d[e] == 'e' || d[e] == 'E')) break;
        buf[count++] = static_cast<std::uint8_t>(v);
        pos_ = e;
        if (e < n && d[e] == ',') {
            q = e + 1;
            continue;
        }
        if (e < n && d[e] == ']') {
            pos_ = e + 1;
            ++depth_left_;
            closed = true;
        }
        break;
    }
    return count;
}

Result<void> Reader::end_array() {
    int c = peek();
    if (c == ']') {
        ++pos_;
        ++depth_left_;
        return ok();
    }
    if (c == ',') {
        // The comma is passed before the error is raised, so the position reported is that of the
        // extra element or the bracket and not of the comma.
        ++pos_;
        if (peek() == ']') return syntax("trailing comma");
        return syntax("trailing characters");
    }
    if (c < 0) return syntax("EOF while parsing a list");
    return syntax("trailing characters");
}

Result<void> Reader::colon() {
    int c = peek();
    if (c != ':') return syntax(c < 0 ? "EOF while parsing an object" : "expected `:`");
    ++pos_;
    return ok();
}

Result<void> Reader::close_object() {
    int c = peek();
    if (c == '}') {
        ++pos_;
        ++depth_left_;
        return ok();
    }
    return syntax(c < 0 ? "EOF while parsing an object" : "expected value");
}

Result<void> Reader::skip_string() {
    if (std::size_t stop = plain_run_end(text_.data(), pos_ + 1, text_.size());
        stop < text_.size() && text_[stop] == '"') {
        pos_ = stop + 1;
        return ok();
    }
    bool escaped = false;
    return scan_string(nullptr, &escaped);
}

Result<void> Reader::skip() {
    // Containers still open, innermost last: 'a' for an array, 'o' for an object. The value
    // loop never recurses, so no input depth can exhaust the stack.
    std::string open;
    // Each turn reads one value. `continue` goes straight to the first value inside a container
    // just opened; `break` means a value is complete. For [1,{"a":2}] `open` grows to "a" and then
    // "ao", and the two closing brackets empty it again.
    for (;;) {
        // One value.
        int c = peek();
        switch (c) {
            case '"':
                if (auto r = skip_string(); !r) return r;
                break;
            case 't':
                if (auto r = ident("true"); !r) return r;
                break;
            case 'f':
                if (auto r = ident("false"); !r) return r;
                break;
            case 'n':
                if (auto r = ident("null"); !r) return r;
                break;
            case '[':
                ++pos_;
                c = peek();
                // An empty array is a complete value at once and is never pushed. This also lets
                // the loop below treat a bracket straight after a comma as an error.
                if (c == ']') {
                    ++pos_;
                    break;
                }
                if (c < 0) return syntax("EOF while parsing a list");
                open += 'a';
                continue;
            case '{':
                ++pos_;
                c = peek();
                if (c == '}') {
                    ++pos_;
                    break;
                }
                // The first key and colon are consumed here and later ones after each comma, so
                // the value loop always starts at a value and needs no state for keys.
                if (auto r = skip_member_key_colon(); !r) return r;
                open += 'o';
                continue;
            case -1:
                return syntax("EOF while parsing a value");
            default:
                if (c == '-' || is_digit(static_cast<char>(c))) {
                    if (auto r = scan_number(nullptr); !r) return r;
                    break;
                }
                return syntax("expected value");
        }
        // After a value: close what ends here, or go on with the next element or member.
        for (;;) {
            // With nothing open the value just read was the outermost one. pos_ stays directly
            // behind it, and whitespace or separators after it are left to the caller.
            if (open.empty()) return ok();
            c = peek();
            bool in_array = open.back() == 'a';
            if (c == (in_array ? ']' : '}')) {
                ++pos_;
                open.pop_back();
                // A closed container is itself a finished value of the one around it, so the same
                // checks run again for the next level out.
                continue;
            }
            if (c == ',') {
                ++pos_;
                if (in_array) {
                    if (peek() == ']') return syntax("trailing comma");
                } else {
                    if (peek() == '}') return syntax("trailing comma");
                    if (auto r = skip_member_key_colon(); !r) return r;
                }
                break;
            }
            if (in_array) return syntax(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
            return syntax(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
        }
    }
}

Result<void> Reader::skip_member_key_colon() {
    int c = peek();
    if (c != '"') return syntax(c < 0 ? "EOF while parsing an object" : "key must be a string");
    if (auto r = skip_string(); !r) return r;
    c = peek();
    if (c != ':') return syntax(c < 0 ? "EOF while parsing an object" : "expected `:`");
    ++pos_;
    return ok();
}

// Recurses once per nested container, and begin_array() and begin_object() take from the nesting
// budget first, so the budget bounds the stack depth as well. After a failure `out` may be partly
// filled.
Result<void> Reader::capture_into(CapturedValue& out) {
    using Kind = CapturedValue::Kind;
    int c = peek();
    switch (c) {
        case '"': {
            auto s = string();
            if (!s) return s.error();
            out.kind_ = Kind::Text;
            out.text_.assign(s->data(), s->size());
            return ok();
        }
        case 't':
        case 'f': {
            auto b = boolean();
            if (!b) return b.error();
            out.kind_ = Kind::Bool;
            out.u_.b = *b;
            return ok();
        }
        case 'n':
            // The kind is not written for null, which is why `out` has to be a fresh value:
            // anything set before would remain.
            return ident("null");
        case '[': {
            if (auto r = begin_array(); !r) return r;
            out.kind_ = Kind::Seq;
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return more.error();
                if (!*more) return ok();
                // The element is added first and filled in place, which saves moving a finished
                // subtree. The reference stays valid because the nested call adds only to the
                // containers of the element itself.
                out.items_.emplace_back();
                if (auto r = capture_into(out.items_.back()); !r) return r;
            }
        }
        case '{': {
            if (auto r = begin_object(); !r) return r;
            out.kind_ = Kind::Map;
            bool first = true;
            std::string_view key;
            for (;;) {
                auto more = next_member(first, key);
                if (!more) return more.error();
                if (!*more) return ok();
                auto& member = out.members_.emplace_back();
                // The key is copied before the value is read, since a string with escapes inside
                // the value would overwrite the scratch buffer the key may point into.
                member.key.assign(key.data(), key.size());
                if (auto r = capture_into(member.value); !r) return r;
            }
        }
        case -1:
            return syntax("EOF while parsing a value");
        default: {
            if (c != '-' && !is_digit(static_cast<char>(c))) return syntax("expected value");
            auto num = number();
            if (!num) return num.error();
            switch (num->cls) {
                case Number::Class::Unsigned: out.kind_ = Kind::Unsigned; out.u_.u = num->u; break;
                case Number::Class::Signed: out.kind_ = Kind::Signed; out.u_.i = num->i; break;
                case Number::Class::Float: out.kind_ = Kind::Float; out.u_.f = num->f; break;
            }
            return ok();
        }
    }
}

Result<CapturedValue> Reader::capture() {
    CapturedValue v;
    if (auto r = capture_into(v); !r) return r.error();
    return v;
}

Result<std::string> Reader::unexpected() {
    int c = peek();
    switch (c) {
        case '"': {
            auto s = string();
            if (!s) return s.error();
            return err::found_string(*s);
        }
        case 't':
        case 'f': {
            auto b = boolean();
            if (!b) return b.error();
            return err::found_bool(*b);
        }
        case 'n':
            if (auto r = ident("null"); !r) return r.error();
            return std::string("unit value");
        // Only the kind is named and the bracket is not consumed, so a caller that wants to go on
        // has to pass over the value itself, for example with skip().
        case '[': return std::string("sequence");
        case '{': return std::string("map");
        case -1: return syntax("EOF while parsing a value");
        // Bytes that start no value also land here; number() rejects them with "expected value".
        default: {
            auto num = number();
            if (!num) return num.error();
            return num->describe();
        }
    }
}

Result<void> Reader::finish() {
    if (peek() >= 0) return syntax("trailing characters");
    return ok();
}

}  // namespace qel::json
