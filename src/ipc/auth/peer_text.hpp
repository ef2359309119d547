// Text helpers for peer-supplied bytes: escaping for the log, ASCII case.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::ipc::auth {

// The text with control characters (C0, DEL and C1), the line and paragraph separators and the
// bidirectional controls written as escapes, and the backslash doubled, so a peer-chosen path
// cannot forge, break up or reorder log lines.
std::string escape_control_chars(std::string_view text);

// Equal after mapping only 'A'..'Z' onto 'a'..'z'; lengths must match.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace tarnwick::ipc::auth
