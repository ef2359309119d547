// CapturedValue equality, description and the infinity check.
#include "json/captured.hpp"

#include <cmath>

#include "json/errors.hpp"

namespace qel::json {

// Compares, describes and searches captured trees by switching on the kind, so only the union
// member that the kind selects is read. Equality needs equal kinds first: Unsigned 1 differs from
// Float 1.0.
bool CapturedValue::operator==(const CapturedValue& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Unit: return true;
        case Kind::Bool: return u_.b == o.u_.b;
        case Kind::Unsigned: return u_.u == o.u_.u;
        case Kind::Signed: return u_.i == o.u_.i;
        case Kind::Float: return u_.f == o.u_.f;
        case Kind::Text: return text_ == o.text_;
        case Kind::Seq: return items_ == o.items_;
        // Members compare pairwise in document order, duplicates included, so {"a":1,"b":2}
        // differs from {"b":2,"a":1}.
        case Kind::Map: return members_ == o.members_;
    }
    return false;
}

std::string CapturedValue::describe() const {
    switch (kind_) {
        case Kind::Unit: return "unit value";
        case Kind::Bool: return err::found_bool(u_.b);
        case Kind::Unsigned: return err::found_unsigned(u_.u);
        case Kind::Signed: return err::found_signed(u_.i);
        case Kind::Float: return err::found_float(u_.f);
        case Kind::Text: return err::found_string(text_);
        // Containers are named without their contents, so describing a deep tree does not recurse.
        case Kind::Seq: return "sequence";
        case Kind::Map: return "map";
    }
    return "unit value";
}

bool has_infinity(const CapturedValue& v) {
    if (v.kind() == CapturedValue::Kind::Float) return std::isinf(v.as_float());
    // Both loops run for every kind but Float; a value with no children falls through to false.
    for (const auto& item : v.items())
        if (has_infinity(item)) return true;
    for (const auto& m : v.members())
        if (has_infinity(m.value)) return true;
    return false;
}

}  // namespace qel::json
