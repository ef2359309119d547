// Fuzzes JSON reading on both roads with a round-trip oracle: whatever is read is written, read
// again and must be equal. Numbers that read as infinite are written as null and are exempt.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "json/json.hpp"

namespace {

using fuzz::check;

namespace j = qel::json;

struct Rec {
    std::int32_t id = 0;
    std::string name;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Rec&) const = default;
};

struct Lenient {
    std::string id;
    std::int64_t n = 0;
    std::map<std::string, bool> flags;
    std::optional<Rec> strict;
    bool operator==(const Lenient&) const = default;
};

enum class Button { Left, Right };

using Key = j::ExternalEnum<"Key", j::UnitVariant<"Alt">, j::ValueVariant<"Layout", char32_t>,
                            j::ValueVariant<"Raw", std::uint16_t>>;

struct Inner : j::AdjacentEnum<"Inner", j::TupleVariant<"Move", std::int32_t, std::uint64_t>,
                               j::ValueVariant<"Down", Button>, j::UnitVariant<"Refresh">,
                               j::OptionalVariant<"Count", std::uint64_t>> {
    using AdjacentEnum::AdjacentEnum;
};

struct Msg : j::AdjacentEnum<"Msg", Rec, j::UnitVariant<"Close">, j::ValueVariant<"Text", std::string>,
                             j::OptionalVariant<"Opt", std::int32_t>, j::ValueVariant<"Key", Key>,
                             j::ValueVariant<"Inner", Inner>, j::ValueVariant<"Buf", std::vector<j::ByteBuf>>,
                             j::TupleVariant<"Triple", std::string, std::int64_t, std::optional<bool>>,
                             j::OptionalVariant<"Sync", std::pair<Lenient, Lenient>>,
                             j::ValueVariant<"Any", j::CapturedValue>> {
    using AdjacentEnum::AdjacentEnum;
};

}  // namespace

template <>
struct qel::json::RecordDecl<Rec> {
    static constexpr std::string_view name = "Rec";
    static constexpr auto fields =
        std::make_tuple(field("id", &Rec::id), field("name", &Rec::name), field("bytes", &Rec::bytes));
};

template <>
struct qel::json::RecordDecl<Lenient> {
    static constexpr std::string_view name = "Lenient";
    static constexpr auto rules = Rules::Lenient;
    static constexpr auto array_form = ArrayForm::UpTo;
    static constexpr auto fields =
        std::make_tuple(field("id", &Lenient::id, kOmitEmpty), field("n", &Lenient::n),
                        field("flags", &Lenient::flags), field("strict", &Lenient::strict, kStrictField));
};

template <>
struct qel::json::EnumNames<Button> {
    static constexpr std::array<std::string_view, 2> names{"Left", "Right"};
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);

    // Captured road: capture, write, capture again.
    auto captured = j::capture_json(text);
    auto checked = j::check_json(text);
    if (captured.ok()) {
        check(checked.ok());
        if (!j::has_infinity(*captured)) {
            auto again = j::capture_json(j::captured_to_json(*captured));
            check(again.ok() && *again == *captured);
        }
    } else if (checked.ok()) {
        // Only the nesting budget separates capturing from skipping.
        check(captured.error().text.starts_with("recursion limit exceeded"));
    }

    // Declared types, tag first and content first as the input has them.
    auto msg = j::from_json<Msg>(text);
    if (msg.ok()) {
        std::string written = j::to_json(*msg);
        auto again = j::from_json<Msg>(written);
        bool exempt = false;
        if (auto* any = std::get_if<j::ValueVariant<"Any", j::CapturedValue>>(&msg->as_variant()))
            exempt = j::has_infinity(any->value);
        if (!exempt) check(again.ok() && *again == *msg && j::to_json(*again) == written);
    }

    // 32-bit floats: the shortest form reads back to the same value.
    auto f = j::from_json<float>(text);
    if (f.ok() && std::isfinite(*f)) {
        auto back = j::from_json<float>(j::to_json(*f));
        check(back.ok() && std::signbit(*back) == std::signbit(*f) && *back == *f);
    }
    return 0;
}
