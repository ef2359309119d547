// CapturedValue: a JSON value held whole as a tree (members in document order, duplicates kept).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel::json {

struct CapturedMember;

// The kinds a capture produces: null is Unit; integers of 0 or more within 64 bits are
// Unsigned, negative ones within 64 bits Signed; every other number (fraction, exponent,
// "-0", beyond 64 bits) is Float.
class CapturedValue {
public:
    enum class Kind : std::uint8_t { Unit, Bool, Unsigned, Signed, Float, Text, Seq, Map };

    // Special members are defined below, once CapturedMember is complete.
    CapturedValue();
    ~CapturedValue();
    CapturedValue(const CapturedValue&);
    CapturedValue(CapturedValue&&) noexcept;
    CapturedValue& operator=(const CapturedValue&);
    CapturedValue& operator=(CapturedValue&&) noexcept;
    static CapturedValue unit();
    static CapturedValue boolean(bool b);
    static CapturedValue unsigned_int(std::uint64_t n);
    static CapturedValue signed_int(std::int64_t n);
    static CapturedValue floating(double f);
    static CapturedValue text(std::string s);
    static CapturedValue seq();
    static CapturedValue seq(std::vector<CapturedValue> items);
    static CapturedValue map();
    static CapturedValue map(std::vector<CapturedMember> members);

    Kind kind() const { return kind_; }
    bool is_unit() const { return kind_ == Kind::Unit; }
    bool as_bool() const { return u_.b; }
    std::uint64_t as_unsigned() const { return u_.u; }
    std::int64_t as_signed() const { return u_.i; }
    double as_float() const { return u_.f; }
    std::string& as_text() { return text_; }
    const std::string& as_text() const { return text_; }
    std::vector<CapturedValue>& items() { return items_; }
    const std::vector<CapturedValue>& items() const { return items_; }
    std::vector<CapturedMember>& members() { return members_; }
    const std::vector<CapturedMember>& members() const { return members_; }

    // Structural equality; floats compare by value (NaN never arises from JSON text).
    bool operator==(const CapturedValue& other) const;

    // How error texts describe this value: "unit value", "boolean `true`", "integer `5`",
    // "floating point `1.5`", "string \"x\"", "sequence", "map".
    std::string describe() const;

private:
    friend class Reader;
    Kind kind_ = Kind::Unit;
    union {
        bool b;
        std::uint64_t u;
        std::int64_t i;
        double f;
    } u_{};
    std::string text_;
    std::vector<CapturedValue> items_;
    std::vector<CapturedMember> members_;
};

struct CapturedMember {
    std::string key;
    CapturedValue value;
    bool operator==(const CapturedMember&) const = default;
};

inline CapturedValue::CapturedValue() = default;
inline CapturedValue::~CapturedValue() = default;
inline CapturedValue::CapturedValue(const CapturedValue&) = default;
inline CapturedValue::CapturedValue(CapturedValue&&) noexcept = default;
inline CapturedValue& CapturedValue::operator=(const CapturedValue&) = default;
inline CapturedValue& CapturedValue::operator=(CapturedValue&&) noexcept = default;

inline CapturedValue CapturedValue::unit() { return {}; }
inline CapturedValue CapturedValue::seq() { return seq(std::vector<CapturedValue>{}); }
inline CapturedValue CapturedValue::map() { return map(std::vector<CapturedMember>{}); }
inline CapturedValue CapturedValue::boolean(bool b) {
    CapturedValue v;
    v.kind_ = Kind::Bool;
    v.u_.b = b;
    return v;
}
inline CapturedValue CapturedValue::unsigned_int(std::uint64_t n) {
    CapturedValue v;
    v.kind_ = Kind::Unsigned;
    v.u_.u = n;
    return v;
}
inline CapturedValue CapturedValue::signed_int(std::int64_t n) {
    CapturedValue v;
    v.kind_ = Kind::Signed;
    v.u_.i = n;
    return v;
}
inline CapturedValue CapturedValue::floating(double f) {
    CapturedValue v;
    v.kind_ = Kind::Float;
    v.u_.f = f;
    return v;
}
inline CapturedValue CapturedValue::text(std::string s) {
    CapturedValue v;
    v.kind_ = Kind::Text;
    v.text_ = std::move(s);
    return v;
}
inline CapturedValue CapturedValue::seq(std::vector<CapturedValue> items) {
    CapturedValue v;
    v.kind_ = Kind::Seq;
    v.items_ = std::move(items);
    return v;
}
inline CapturedValue CapturedValue::map(std::vector<CapturedMember> members) {
    CapturedValue v;
    v.kind_ = Kind::Map;
    v.members_ = std::move(members);
    return v;
}

// True when a number anywhere in the tree is an infinite float. The writer writes such a number
// as null, so the tree does not read back as it was.
bool has_infinity(const CapturedValue& v);

}  // namespace qel::json
