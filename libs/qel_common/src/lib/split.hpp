// Splitting a text at every occurrence of a separator.
#pragma once

#include <string_view>
#include <vector>

namespace qel {

// The pieces of `text` between occurrences of `sep` (non-empty), empty pieces included: a text
// without `sep` is one piece, and n separators give n + 1 pieces.
inline std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + sep.size();
    }
}

}  // namespace qel
