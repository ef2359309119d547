// Generic Protocol Buffers reader and writer over the field tables of rendezvous/wire.hpp.
// Our own rather than the protobuf runtime because the protocol fixes choices that runtime makes
// otherwise: a repeated singular message replaces the earlier one whole, an int32 outside its
// range is refused, and a oneof member is written after the regular fields.
// Included by the translation units that encode or decode messages, not by their users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bytes_codec/bytes.hpp"
#include "lib/result.hpp"
#include "lib/utf8_text.hpp"
#include "rendezvous/wire.hpp"

namespace qel::rendezvous::wire {

// Messages nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 100;
// Largest encoding written: protobuf peers refuse messages of 2 GiB and more.
inline constexpr std::size_t kMaxEncodedSize = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Decoding error texts.
inline constexpr std::string_view kMalformedVarint = "malformed varint";
inline constexpr std::string_view kMalformedTag = "malformed tag";
// Used when the bytes run out inside a varint, a fixed-width value or an open group; a length
// prefix larger than what is left gets kLengthPastEnd instead.
inline constexpr std::string_view kTruncated = "input ends inside a field";
inline constexpr std::string_view kLengthPastEnd = "length reaches past the end of the message";
inline constexpr std::string_view kInvalidUtf8 = "string field is not valid UTF-8";
inline constexpr std::string_view kInt32OutOfRange = "int32 value out of range";
// Reported by read_unknown, where no group is open. An end marker met inside a group is checked by
// skip_group, which reports kGroupMismatch when the numbers differ.
inline constexpr std::string_view kStrayEndGroup = "end-group marker outside a group";
inline constexpr std::string_view kGroupMismatch = "end-group marker does not match its group";
inline constexpr std::string_view kTooDeep = "messages nested too deeply";
inline constexpr std::string_view kTooLarge = "message too large to encode";

// A type counts as a message as soon as it has a static fields() returning its field table. The
// last branch of the value functions below relies on this to recurse.
template <class T>
concept Message = requires { T::fields(); };

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};

// Wire type of a singular value of type T.
template <class T>
constexpr WireType wire_type_of() {
    // Only Varint and Length are ever returned, so no table entry matches a fixed32 or fixed64
    // value; such a value is kept as an unknown field.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                  std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        return WireType::Varint;
    } else {
        static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, bytes_codec::Bytes> || Message<T>,
                      "unsupported field kind");
        return WireType::Length;
    }
}

// ----- primitives -----

inline std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The low three bits hold the wire type and the rest the field number. Number 2 with Length gives
// 18, one byte; from number 16 on the tag reaches 128 and takes two bytes.
constexpr std::uint32_t make_tag(std::uint32_t number, WireType type) {
    return (number << 3) | static_cast<std::uint32_t>(type);
}

// A cursor over bytes it does not own, so they must outlive it. Every read function moves cur
// forward and none may pass end; nested messages share the one reader with a temporarily lower
// end.
struct Reader {
    const std::uint8_t* cur;
    const std::uint8_t* end;  // the current limit: end of the message being read
    int depth = 0;

    std::size_t remaining() const { return static_cast<std::size_t>(end - cur); }
};

// At most ten bytes; bits beyond 64 are dropped, a tenth byte that continues is malformed.
inline Result<void> read_varint(Reader& r, std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (r.cur == r.end) return Error(std::string(kTruncated));
        const std::uint8_t b = *r.cur++;
        // Groups of seven bits arrive lowest first: bytes AC 02 give 44 + (2 << 7) = 300. The
        // tenth byte is shifted by 63, so only its lowest bit survives.
        v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
            out = v;
            return ok();
        }
    }
    return Error(std::string(kMalformedVarint));
}

// Leaves cur on the first content byte and does not skip the content; the caller advances by the
// length after using it.
inline Result<void> read_length(Reader& r, std::size_t& out) {
    std::uint64_t len = 0;
    if (auto res = read_varint(r, len); !res) return res;
    // Compared while still 64 bits wide and against the current limit, so a nested value cannot
    // reach into the message around it and the later cur += len stays within end.
    if (len > r.remaining()) return Error(std::string(kLengthPastEnd));
    out = static_cast<std::size_t>(len);
    return ok();
}

inline Result<void> read_fixed(Reader& r, std::size_t width, std::uint64_t& out) {
    if (r.remaining() < width) return Error(std::string(kTruncated));
    std::uint64_t v = 0;
    // The lowest byte comes first: 01 02 00 00 gives 1 + 2 * 256 = 513. Assembling by shifts makes
    // the result independent of the machine's byte order.
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(r.cur[i]) << (8 * i);
    r.cur += width;
    out = v;
    return ok();
}

// A tag that fits in 32 bits, with a wire type below 6 and a field number above 0.
inline Result<void> read_tag(Reader& r, std::uint32_t& number, WireType& type) {
    std::uint64_t tag = 0;
    if (auto res = read_varint(r, tag); !res) return res;
    if (tag > std::numeric_limits<std::uint32_t>::max()) return Error(std::string(kMalformedTag));
    // Splits what make_tag joins: 18 gives wire type 2 and number 2.
    const auto wt = static_cast<std::uint32_t>(tag & 7);
    number = static_cast<std::uint32_t>(tag >> 3);
    if (wt >= 6 || number == 0) return Error(std::string(kMalformedTag));
    type = static_cast<WireType>(wt);
    return ok();
}

// Skips a group whose start tag was just read, up to its matching end marker; nested groups are
// followed with a list, not recursion.
inline Result<void> skip_group(Reader& r, std::uint32_t number) {
    // Numbers of the groups still open, innermost last. The list grows on the heap, so deep
    // nesting of groups uses neither the call stack nor the kMaxDepth allowance.
    std::vector<std::uint32_t> open{number};
    while (!open.empty()) {
        if (r.cur == r.end) return Error(std::string(kTruncated));
        std::uint32_t n = 0;
        WireType t{};
        if (auto res = read_tag(r, n, t); !res) return res;
        std::uint64_t scratch = 0;
        std::size_t len = 0;
        // Values are parsed only to find where they end, yet a malformed one still fails the whole
        // message.
        switch (t) {
            case WireType::Varint:
                if (auto res = read_varint(r, scratch); !res) return res;
                break;
            case WireType::Fixed64:
                if (auto res = read_fixed(r, 8, scratch); !res) return res;
                break;
            case WireType::Fixed32:
                if (auto res = read_fixed(r, 4, scratch); !res) return res;
                break;
            case WireType::Length:
                if (auto res = read_length(r, len); !res) return res;
                r.cur += len;
                break;
            case WireType::StartGroup:
                open.push_back(n);
                break;
            case WireType::EndGroup:
                // An end marker must close the innermost open group: start 1, start 2, end 1 is
                // refused. The list is not empty here, since the loop condition has just been
                // checked.
                if (open.back() != n) return Error(std::string(kGroupMismatch));
                open.pop_back();
                break;
        }
    }
    return ok();
}

// Called by read_body once the tag is consumed and no table entry has claimed it. The field is
// appended only after its value was read in full.
inline Result<void> read_unknown(Reader& r, UnknownFields& unknown, std::uint32_t number, WireType type) {
    UnknownField f;
    f.number = number;
    f.type = type;
    switch (type) {
        case WireType::Varint:
            if (auto res = read_varint(r, f.value); !res) return res;
            break;
        case WireType::Fixed64:
            if (auto res = read_fixed(r, 8, f.value); !res) return res;
            break;
        case WireType::Fixed32:
            if (auto res = read_fixed(r, 4, f.value); !res) return res;
            break;
        case WireType::Length: {
            std::size_t len = 0;
            if (auto res = read_length(r, len); !res) return res;
            // Only the content is kept; the length prefix is produced again from data.size() on
            // writing.
            f.data = bytes_codec::Bytes(std::span<const std::uint8_t>(r.cur, len));
            r.cur += len;
            break;
        }
        case WireType::StartGroup:
            return skip_group(r, number);  // groups are skipped, not kept
        case WireType::EndGroup:
            return Error(std::string(kStrayEndGroup));
    }
    unknown.push_back(std::move(f));
    return ok();
}

// ----- reading -----

template <Message M>
Result<void> read_body(Reader& r, M& m);

// Reads one value whose tag is already consumed. The output is assigned only after the value has
// been read and checked, so a failure leaves it as it was.
template <class T>
Result<void> read_value(Reader& r, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        std::uint64_t v = 0;
        if (auto res = read_varint(r, v); !res) return res;
        out = v != 0;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        std::uint64_t v = 0;
        if (auto res = read_varint(r, v); !res) return res;
        // A negative int32 travels sign-extended to 64 bits, so ten FF..01 bytes come back as -1.
        // The five-byte varint 4294967295 is positive here and is refused rather than wrapped to
        // -1.
        const auto s = static_cast<std::int64_t>(v);
        if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max()) {
            return Error(std::string(kInt32OutOfRange));
        }
        out = static_cast<std::int32_t>(s);
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        std::uint64_t v = 0;
        if (auto res = read_varint(r, v); !res) return res;
        out = static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::size_t len = 0;
        if (auto res = read_length(r, len); !res) return res;
        std::string_view text(reinterpret_cast<const char*>(r.cur), len);
        // Checked before the text is stored, so a decoded string field always holds text that
        // utf8::is_valid accepted.
        if (!utf8::is_valid(text)) return Error(std::string(kInvalidUtf8));
        out.assign(text);
        r.cur += len;
    } else if constexpr (std::is_same_v<T, bytes_codec::Bytes>) {
        std::size_t len = 0;
        if (auto res = read_length(r, len); !res) return res;
        out = bytes_codec::Bytes(std::span<const std::uint8_t>(r.cur, len));
        r.cur += len;
    } else {
        static_assert(Message<T>);
        // The outermost message is read at depth 0, so up to 100 levels can lie beneath it; one
        // more is refused before its length is read.
        if (r.depth >= kMaxDepth) return Error(std::string(kTooDeep));
        std::size_t len = 0;
        if (auto res = read_length(r, len); !res) return res;
        const std::uint8_t* outer_end = r.end;
        // Lowering the limit makes the nested read_body stop where this message ends and checks
        // every length inside against it. The old limit is put back below, or the outer message
        // would end here too.
        r.end = r.cur + len;
        ++r.depth;
        // A fresh message takes the place of an earlier one whole.
        T fresh{};
        auto res = read_body(r, fresh);
        // Depth and limit are restored before the result is looked at, so the reader is consistent
        // on both paths.
        --r.depth;
        r.end = outer_end;
        if (!res) return res;
        out = std::move(fresh);
    }
    return ok();
}

// Reads the field into `m` when the table entry names this number and wire type.
template <class M, std::uint32_t N, class T>
bool try_read(Reader& r, M& m, const Field<N, M, T>& f, std::uint32_t number, WireType type,
              Result<void>& result) {
    if (number != N) return false;
    T& slot = m.*(f.member);
    if constexpr (IsVector<T>::value) {
        using E = typename T::value_type;
        // Each list element has its own tag, so one call appends one element. A list of numbers
        // packed into a single length-delimited value has wire type Length, does not match, and
        // ends up among the unknown fields.
        if (type != wire_type_of<E>()) return false;
        E element{};
        result = read_value(r, element);
        if (result) slot.push_back(std::move(element));
    } else if constexpr (IsOptional<T>::value) {
        using E = typename T::value_type;
        if (type != wire_type_of<E>()) return false;
        E value{};
        result = read_value(r, value);
        if (result) slot = std::move(value);
    } else {
        if (type != wire_type_of<T>()) return false;
        // When a singular field occurs more than once, the last occurrence wins.
        result = read_value(r, slot);
    }
    return true;
}

template <class T, class O>
bool try_read_member(Reader& r, O& o, std::uint32_t alt_number, std::uint32_t number, WireType type,
                     Result<void>& result) {
    // The oneof is touched only after a successful read, so a member set earlier survives a
    // failing one. A member read as zero or empty still counts as set.
    if (number != alt_number || type != wire_type_of<T>()) return false;
    T value{};
    result = read_value(r, value);
    // Reading any member replaces whichever member was set before.
    if (result) o.value.template emplace<T>(std::move(value));
    return true;
}

template <class M, class... Alts>
bool try_read(Reader& r, M& m, const OneofField<M, Oneof<Alts...>>& f, std::uint32_t number, WireType type,
              Result<void>& result) {
    auto& o = m.*(f.member);
    // The fold stops at the first member that claims the field; false means none did.
    return (try_read_member<typename Alts::type>(r, o, Alts::number, number, type, result) || ...);
}

template <Message M>
Result<void> read_body(Reader& r, M& m) {
    // The end is either the end of the input or the limit set by read_value for a nested message.
    // An empty body is valid and leaves every field at its default.
    while (r.cur != r.end) {
        std::uint32_t number = 0;
        WireType type{};
        if (auto res = read_tag(r, number, type); !res) return res;
        Result<void> result;
        // Entries are tried in table order until one claims the field. A claimed field may still
        // have failed, which is why `result` is checked separately below.
        const bool matched = std::apply(
            [&](const auto&... f) { return (try_read(r, m, f, number, type, result) || ...); }, M::fields());
        if (!matched) result = read_unknown(r, m.unknown_fields, number, type);
        if (!result) return result;
    }
    return ok();
}

// ----- size pass -----

template <Message M>
std::size_t body_size(const M& m);

// Mirrors write_value branch by branch: the writer does not check bounds, so any change to one
// must be made in the other.
template <class T>
std::size_t value_size(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        // Sign extension makes every negative int32 cost ten bytes; casting straight to 32
        // unsigned bits would count five for -1, while the writer emits ten.
        return varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        return varint_size(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bytes_codec::Bytes>) {
        return varint_size(v.size()) + v.size();
    } else {
        const std::size_t n = body_size(v);
        return varint_size(n) + n;
    }
}

// Decides which regular fields are left out of the encoding. Leaving out zero, false or empty
// loses nothing, as the reader starts from those values; an optional is left out only when it
// holds no value.
template <class T>
bool is_default(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == 0;
    } else if constexpr (IsOptional<T>::value) {
        return !v.has_value();
    } else {
        return v.empty();  // string, bytes, repeated list
    }
}

template <class M, std::uint32_t N, class T>
std::size_t field_size(const M& m, const Field<N, M, T>& f) {
    const T& v = m.*(f.member);
    if (is_default(v)) return 0;
    if constexpr (IsVector<T>::value) {
        using E = typename T::value_type;
        const std::size_t tag = varint_size(make_tag(N, wire_type_of<E>()));
        std::size_t n = 0;
        // Elements are counted with a tag each and without a default check, since dropping a zero
        // would shorten the list. The numbers 0, 5 and 7 under field 1 take 3 * (1 + 1) = 6 bytes.
        for (const E& e : v) n += tag + value_size(e);
        return n;
    } else if constexpr (IsOptional<T>::value) {
        // A present but empty message still counts: a tag and a zero length, 2 bytes for field
        // numbers below 16. That keeps it distinct from an absent one.
        return varint_size(make_tag(N, WireType::Length)) + value_size(*v);
    } else {
        return varint_size(make_tag(N, wire_type_of<T>())) + value_size(v);
    }
}

template <class M, class... Alts>
std::size_t field_size(const M& m, const OneofField<M, Oneof<Alts...>>& f) {
    const auto& o = m.*(f.member);
    std::size_t n = 0;
    // Called with an empty Alt object for each member, used only for its type. Since the value
    // types of a oneof differ, get_if finds at most one of them, and n stays 0 when no member is
    // set.
    auto one = [&](auto alt) {
        using A = decltype(alt);
        using T = typename A::type;
        if (const T* v = o.template get_if<T>()) {
            n = varint_size(make_tag(A::number, wire_type_of<T>())) + value_size(*v);
        }
    };
    (one(Alts{}), ...);
    return n;
}

inline std::size_t unknown_size(const UnknownFields& unknown) {
    std::size_t n = 0;
    for (const UnknownField& f : unknown) {
        n += varint_size(make_tag(f.number, f.type));
        switch (f.type) {
            case WireType::Varint: n += varint_size(f.value); break;
            case WireType::Fixed64: n += 8; break;
            case WireType::Fixed32: n += 4; break;
            // Stands for Length, since read_unknown never stores a group.
            default: n += varint_size(f.data.size()) + f.data.size(); break;
        }
    }
    return n;
}

// Computes the body's encoded size bottom-up and stores it in every message on the way.
template <Message M>
std::size_t body_size(const M& m) {
    // The trailing zero gives the fold a value when a message has an empty table.
    std::size_t n = std::apply([&](const auto&... f) { return (field_size(m, f) + ... + std::size_t{0}); },
                               M::fields());
    n += unknown_size(m.unknown_fields);
    // The writer needs a nested message's length before its content and takes it from here instead
    // of measuring each level again. The message must not change between the two passes, and
    // because a const message is written to, threads sharing one must not encode it at the same
    // time.
    m.cached_size.value = n;
    return n;
}

// ----- writing (into a buffer already sized by the size pass) -----

struct Writer {
    std::uint8_t* p;

    void varint(std::uint64_t v) {
        // While more than seven bits remain, the low seven go out with the continuation bit set:
        // 300 becomes AC 02.
        while (v >= 0x80) {
            *p++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<std::uint8_t>(v);
    }
    void fixed(std::uint64_t v, std::size_t width) {
        for (std::size_t i = 0; i < width; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
    }
    void raw(const std::uint8_t* data, std::size_t n) {
        // An empty container may hand out a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n == 0) return;
        std::memcpy(p, data, n);
        p += n;
    }
};

template <Message M>
void write_body(Writer& w, const M& m);

template <class T>
void write_value(Writer& w, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        w.varint(v ? 1 : 0);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        w.varint(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        w.varint(v.size());
        w.raw(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
    } else if constexpr (std::is_same_v<T, bytes_codec::Bytes>) {
        w.varint(v.size());
        w.raw(v.data(), v.size());
    } else {
        // Valid only because body_size has visited this nested message in the same encoding; the
        // prefix must equal the number of bytes write_body emits next.
        w.varint(v.cached_size.value);
        write_body(w, v);
    }
}

// Mirrors field_size: the same fields are skipped and the same tags counted, otherwise the bytes
// written no longer match the buffer.
template <class M, std::uint32_t N, class T>
void write_field(Writer& w, const M& m, const Field<N, M, T>& f) {
    const T& v = m.*(f.member);
    if (is_default(v)) return;
    if constexpr (IsVector<T>::value) {
        using E = typename T::value_type;
        for (const E& e : v) {
            w.varint(make_tag(N, wire_type_of<E>()));
            write_value(w, e);
        }
    } else if constexpr (IsOptional<T>::value) {
        w.varint(make_tag(N, WireType::Length));
        write_value(w, *v);
    } else {
        w.varint(make_tag(N, wire_type_of<T>()));
        write_value(w, v);
    }
}

template <class M, class... Alts>
void write_field(Writer& w, const M& m, const OneofField<M, Oneof<Alts...>>& f) {
    const auto& o = m.*(f.member);
    auto one = [&](auto alt) {
        using A = decltype(alt);
        using T = typename A::type;
        // With no default check, a member set to false or 0 is still written, and the reader can
        // tell it from an unset oneof.
        if (const T* v = o.template get_if<T>()) {
            w.varint(make_tag(A::number, wire_type_of<T>()));
            write_value(w, *v);  // written whatever its value
        }
    };
    (one(Alts{}), ...);
}

// Regular fields in ascending number, then the set oneof member, then the unknown fields. The
// table lists regular fields in ascending order and its oneof last, so it is walked twice.
template <Message M>
void write_body(Writer& w, const M& m) {
    std::apply(
        [&](const auto&... f) {
            // Field has a `number` and OneofField has none, which is how the two walks tell the
            // entries apart at compile time.
            auto regular = [&](const auto& entry) {
                if constexpr (requires { entry.number; }) write_field(w, m, entry);
            };
            auto member = [&](const auto& entry) {
                if constexpr (!requires { entry.number; }) write_field(w, m, entry);
            };
            (regular(f), ...);
            (member(f), ...);
        },
        M::fields());
    // Unknown fields follow in the order they were read, so their place among the known fields is
    // not kept, only their content.
    for (const UnknownField& f : m.unknown_fields) {
        w.varint(make_tag(f.number, f.type));
        switch (f.type) {
            case WireType::Varint: w.varint(f.value); break;
            case WireType::Fixed64: w.fixed(f.value, 8); break;
            case WireType::Fixed32: w.fixed(f.value, 4); break;
            default:
                w.varint(f.data.size());
                w.raw(f.data.data(), f.data.size());
                break;
        }
    }
}

// ----- whole messages -----

template <Message M>
Result<M> decode(std::span<const std::uint8_t> bytes) {
    // The reader points straight into `bytes`. An empty input makes cur equal end, and the result
    // is a default message.
    Reader r{bytes.data(), bytes.data() + bytes.size(), 0};
    M m{};
    // On failure the partly filled message is dropped and only the error is returned.
    if (auto res = read_body(r, m); !res) return std::move(res).error();
    return m;
}

template <Message M>
Result<std::vector<std::uint8_t>> encode(const M& m) {
    // Has to run before write_body: it gives the buffer size and fills the cached sizes used as
    // length prefixes.
    const std::size_t n = body_size(m);
    // Checked before the buffer is allocated. Nested sizes are part of this sum, so the one check
    // covers them as well.
    if (n > kMaxEncodedSize) return Error(std::string(kTooLarge));
    std::vector<std::uint8_t> out(n);
    Writer w{out.data()};
    write_body(w, m);
    return out;
}

}  // namespace qel::rendezvous::wire
