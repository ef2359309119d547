// The login name of the user the process runs as, with a fallback that is always present.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace tarnwick {

// Shown when the login name cannot be found or is not valid UTF-8.
inline constexpr std::string_view kUnknownUserName = "Unknown";

// The effective user's login name; "Unknown" on any failure. Never fails.
std::string current_user_name();

// The name current_user_name gives for one outcome of the user-database lookup: "Unknown"
// for a failed lookup or bytes that are not UTF-8, else the bytes without trailing NULs.
std::string user_name_from_lookup(const qel::Result<std::string>& looked_up);

}  // namespace tarnwick
