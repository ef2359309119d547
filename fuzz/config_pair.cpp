// Fuzzes the configuration push payload on both reading roads. Oracles: whatever the text road
// reads, the captured road reads the same (the text road is the stricter one; capturing alone
// may fail on the nesting budget, since the text road skips unknown members without one); and
// what is read is written, read again and equal.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "config/config_json.hpp"

namespace {

namespace j = qel::json;
using qel::config::ConfigPair;
using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);

    j::Reader r(text);
    auto streamed = qel::config::read_config_pair_json(r);
    const bool text_ok = streamed.ok() && r.finish().ok();

    auto captured = j::capture_json(text);
    if (captured.ok()) {
        auto decoded = qel::config::read_config_pair_from_content(std::move(*captured));
        if (text_ok) check(decoded.ok() && *decoded == *streamed);
    } else if (text_ok) {
        check(captured.error().text.starts_with("recursion limit exceeded"));
    }

    if (text_ok) {
        j::Writer w;
        bool first = true;
        qel::config::write_config_pair_json(w, first, *streamed);
        std::string written = w.take().substr(4);  // without "c":
        j::Reader again(written);
        auto back = qel::config::read_config_pair_json(again);
        check(back.ok() && again.finish().ok() && *back == *streamed);
    }
    return 0;
}
