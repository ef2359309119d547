// Compact JSON writer.
#include "json/writer.hpp"
#include "json/plain_bytes.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/captured.hpp"

namespace qel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escape class of each byte: 0 copy, 1 short escape, 2 \u00XX.
struct EscapeTable {
    // Zero-initialised, so a byte not set below keeps class 0; that includes 0x80 and up, which
    // lets UTF-8 sequences through unchanged.
    unsigned char cls[256]{};
    char short_form[256]{};
    constexpr EscapeTable() {
        // Must run before the short forms are set: every control starts as class 2, then the five
        // with a letter form are overwritten with class 1.
        for (int c = 0; c < 0x20; ++c) cls[c] = 2;
        cls[static_cast<unsigned char>('"')] = 1;  short_form[static_cast<unsigned char>('"')] = '"';
        cls[static_cast<unsigned char>('\\')] = 1; short_form[static_cast<unsigned char>('\\')] = '\\';
        // Pairs of control byte and escape letter, which is why the loop steps by two.
        const char controls[] = {'\b', 'b', '\f', 'f', '\n', 'n', '\r', 'r', '\t', 't'};
        for (int k = 0; k < 10; k += 2) {
            cls[static_cast<unsigned char>(controls[k])] = 1;
            short_form[static_cast<unsigned char>(controls[k])] = controls[k + 1];
        }
    }
};
constexpr EscapeTable kEscapes;

// Writes the shortest round-trip digits of a finite non-zero value in this system's float form.
// sci is the shortest scientific form from to_chars ("-1.5e-07").
void format_float(std::string& out, std::string_view sci) {
    std::size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    std::string digits;
    // The input must hold an 'e': it ends the digits and is where the exponent is read from.
    std::size_t e = sci.find('e');
    for (std::size_t k = i; k < e; ++k)
        if (sci[k] != '.') digits += sci[k];
    int exp = 0;
    // from_chars accepts a minus sign but not a plus, so the '+' of "1e+13" has to be stepped
    // over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    // Plain notation for magnitudes from 1e-6 up to below 1e13, judged on the shortest digits.
    if (exp >= -6 && exp < 13) {
        // value = 0.d1d2... * 10^(exp+1)
        int point = exp + 1;  // digits before the decimal point
        // "1.5e-06" has digits "15" and point -5: "0.", five zeros, "15", giving 0.0000015.
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // "1.5e+03" has digits "15" and point 4: two zeros fill up the integer part, giving
            // 1500.0.
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // "1.2345e+02" has point 3, which splits the digits into 123.45.
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point));
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    // Formatting the exponent again drops the plus sign and zero padding of the input: "1.5e-07"
    // becomes 1.5e-7.
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, exp);
    out.append(buf, r.ptr);
}

// A template so that to_chars sees the real type: 0.1f gives 0.1, while the same value widened to
// double would need 0.10000000149011612.
template <class F>
void write_float(std::string& out, F v) {
    if (!std::isfinite(v)) {
        out.append("null", 4);
        return;
    }
    // Negative zero also compares equal to 0, so only the sign bit tells the two apart.
    if (v == 0) {
        out.append(std::signbit(v) ? "-0.0" : "0.0");
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    format_float(out, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

}  // namespace

// Doubling keeps repeated small appends cheap, and the floor covers a large append or an empty
// buffer: 128 bytes with 120 written and 300 wanted grows to 420, not 256. The resize may move the
// buffer, so pointers obtained from room() earlier are no longer valid.
void Writer::grow(std::size_t n) {
    std::size_t want = buf_.size() * 2;
    if (want < len_ + n) want = len_ + n;
    buf_.resize(want);
}

void Writer::string(std::string_view s) {
    raw('"');
    const char* d = s.data();
    const std::size_t n = s.size();
    // Start of the bytes passed over but not yet written; they are copied in one go when an escape
    // or the end is reached.
    std::size_t run = 0;
    std::size_t i = 0;
    for (;;) {
        // Eight bytes at a time while none needs an escape.
        while (i + 8 <= n) {
            // Leaves i at the start of the word, so the code below advances one byte and the word
            // test is tried again from there. Tails shorter than eight bytes also go byte by byte.
            if (detail::word_has_special_byte(d + i)) break;
            i += 8;
        }
        if (i >= n) break;
        auto c = static_cast<unsigned char>(d[i]);
        unsigned char cls = kEscapes.cls[c];
        if (cls != 0) {
            raw(std::string_view(d + run, i - run));
            if (cls == 1) {
                char esc[2] = {'\\', kEscapes.short_form[c]};
                raw(std::string_view(esc, 2));
            } else {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                raw(std::string_view(esc, 6));
            }
            run = i + 1;
        }
        ++i;
    }
    raw(std::string_view(d + run, n - run));
    raw('"');
}

void Writer::unsigned_int(std::uint64_t v) {
    // Bytes and small counts are the most frequent numbers.
    if (v < 10) {
        raw(static_cast<char>('0' + v));
        return;
    }
    if (v < 1000) {
        char buf[3];
        std::size_t n = v < 100 ? 2 : 3;
        // Fills from the right, lowest digit first: 407 stores 7, 0, then 4.
        for (std::size_t k = n; k-- > 0; v /= 10) buf[k] = static_cast<char>('0' + v % 10);
        raw(std::string_view(buf, n));
        return;
    }
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::signed_int(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::f32(float v) {
    std::string s;
    write_float(s, v);
    raw(s);
}
void Writer::f64(double v) {
    std::string s;
    write_float(s, v);
    raw(s);
}

// Recurses once per nesting level, so stack use follows the depth of the tree.
void Writer::captured(const CapturedValue& v) {
    switch (v.kind()) {
        case CapturedValue::Kind::Unit: null(); return;
        case CapturedValue::Kind::Bool: boolean(v.as_bool()); return;
        case CapturedValue::Kind::Unsigned: unsigned_int(v.as_unsigned()); return;
        case CapturedValue::Kind::Signed: signed_int(v.as_signed()); return;
        case CapturedValue::Kind::Float: f64(v.as_float()); return;
        case CapturedValue::Kind::Text: string(v.as_text()); return;
        case CapturedValue::Kind::Seq: {
            raw('[');
            bool first = true;
            for (const auto& item : v.items()) {
                if (!first) raw(',');
                first = false;
                captured(item);
            }
            raw(']');
            return;
        }
        case CapturedValue::Kind::Map: {
            raw('{');
            bool first = true;
            for (const auto& m : v.members()) {
                // Captured keys can be any text, so they take the escaping key() rather than
                // plain_key().
                key(first, m.key);
                captured(m.value);
            }
            raw('}');
            return;
        }
    }
}

}  // namespace qel::json
