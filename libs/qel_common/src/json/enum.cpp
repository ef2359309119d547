// Tag and name helpers shared by the tagged enumerations.
#include "json/enum.hpp"

#include <fmt/format.h>

namespace qel::json::detail {

// The returned position is used by the codecs of enum.hpp to index their per-variant function
// tables, so names must list the variants in the order of the alternatives. The match is exact,
// including case, and the first of two equal names wins.
Result<std::size_t> match_variant(std::string_view name, Names names) {
    for (std::size_t i = 0; i < names.size; ++i)
        if (names.data[i].size() == name.size() && names.data[i] == name) return i;
    return err::unknown_variant(name, names.data, names.size);
}

Error newtype_as_name() { return err::invalid_type("unit variant", expect("newtype variant")); }

Result<ExternalHead> read_external_head(Reader& r, Names names) {
    int c = r.peek();
    if (c == '"') {
        auto s = r.string();
        if (!s) return s.error();
        auto i = match_variant(*s, names);
        if (!i) return i.error();
        return ExternalHead{*i, false};
    }
    // A negative peek means the text has ended, which gets its own message. Anything else here
    // starts neither of the two accepted forms.
    if (c != '{') return r.syntax(c < 0 ? "EOF while parsing a value" : "expected value");
    if (auto b = r.begin_object(); !b) return b.error();
    c = r.peek();
    if (c != '"') {
        // The key is read as a variant identifier: another value is of the wrong type, and a
        // character that starts no value (an empty object's "}") is a syntax error.
        auto found = r.unexpected();
        if (!found) return found.error();
        return err::invalid_type(*found, expect("variant identifier"));
    }
    // From here on the object form is committed. The brace stays open on return, so the caller has
    // to consume the payload and then the closing brace.
    auto s = r.string();
    if (!s) return s.error();
    auto i = match_variant(*s, names);
    if (!i) return i.error();
    if (auto col = r.colon(); !col) return col.error();
    return ExternalHead{*i, true};
}

// The payload pointer refers into v, so v must stay alive and unmodified until the payload has
// been decoded. That is why v is taken by reference although the callers own it as an rvalue.
Result<CapturedHead> decode_external_head(CapturedValue& v, Names names) {
    if (v.kind() == CapturedValue::Kind::Text) {
        auto i = match_variant(v.as_text(), names);
        if (!i) return i.error();
        return CapturedHead{*i, nullptr};
    }
    if (v.kind() == CapturedValue::Kind::Map) {
        // An empty map and a map with two members both fail here, before any key is looked at,
        // which makes the front() below valid.
        if (v.members().size() != 1) return err::invalid_value("map", expect("map with a single key"));
        auto& m = v.members().front();
        auto i = match_variant(m.key, names);
        if (!i) return i.error();
        return CapturedHead{*i, &m.value};
    }
    return err::invalid_type(v.describe(), expect("string or map"));
}

Result<void> read_unit_payload(Reader& r) {
    if (r.peek() == 'n') return r.null();
    return read_mismatch(r, expect("unit"));
}

Result<void> decode_unit_payload(const CapturedValue& v) {
    if (v.is_unit()) return ok();
    // An empty map stands for unit as well on this road, whereas read_unit_payload accepts null
    // alone.
    if (v.kind() == CapturedValue::Kind::Map && v.members().empty()) return ok();
    return err::invalid_type(v.describe(), expect("unit"));
}

Result<std::size_t> read_tag(Reader& r, Names names) {
    auto head = read_external_head(r, names);
    if (!head) return head.error();
    if (!head->in_object) return head->index;
    if (auto u = read_unit_payload(r); !u) return u.error();
    // Consumes the brace that read_external_head left open; without it the enclosing object's next
    // member would be read from the wrong place.
    if (auto c = r.close_object(); !c) return c.error();
    return head->index;
}

Result<std::size_t> decode_tag(CapturedValue&& v, Names names) {
    auto head = decode_external_head(v, names);
    if (!head) return head.error();
    // A null payload means the tag was a bare text, so there is nothing more to check.
    if (head->payload) {
        if (auto u = decode_unit_payload(*head->payload); !u) return u.error();
    }
    return head->index;
}

Result<std::size_t> read_array_tag(Reader& r, Names names) {
    // Unlike read_tag, this does not accept the {name: null} form.
    if (r.peek() != '"') {
        auto found = r.unexpected();
        if (!found) return found.error();
        return err::invalid_type(*found, expect("variant identifier"));
    }
    auto s = r.string();
    if (!s) return s.error();
    return match_variant(*s, names);
}

Result<std::size_t> decode_array_tag(CapturedValue&& v, Names names) {
    if (v.kind() == CapturedValue::Kind::Text) return match_variant(v.as_text(), names);
    if (v.kind() == CapturedValue::Kind::Unsigned) {
        // With three names the indexes 0 to 2 pass, and 3 fails with "variant index 0 <= i < 3" as
        // the expectation.
        if (v.as_unsigned() < names.size) return static_cast<std::size_t>(v.as_unsigned());
        return err::invalid_value(v.describe(),
                                  expect_count("variant index 0 <= i < ", {}, {}, {}, {},
                                               static_cast<std::int64_t>(names.size), {}));
    }
    return err::invalid_type(v.describe(), expect("variant identifier"));
}

}  // namespace qel::json::detail
