// Whole-text entry points for capturing and checking JSON.
#include "json/json.hpp"

namespace qel::json {

Result<CapturedValue> capture_json(std::string_view text) {
    Reader r(text);
    auto v = r.capture();
    // The check for trailing text runs only after a successful capture, so the first error is the
    // one reported.
    Result<void> res = v ? r.finish() : Result<void>(v.error());
    // The suffix must come from the same reader, which still stands where reading stopped.
    if (!res) return Error(res.error().text + r.position_suffix());
    return std::move(*v);
}

Result<void> check_json(std::string_view text) {
    Reader r(text);
    // Walks the value without building a tree.
    Result<void> res = r.skip();
    if (res) res = r.finish();
    if (!res) return Error(res.error().text + r.position_suffix());
    return ok();
}

std::string captured_to_json(const CapturedValue& v) {
    Writer w;
    w.captured(v);
    return w.take();
}

}  // namespace qel::json
