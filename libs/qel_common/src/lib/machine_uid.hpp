// The machine identifier: looked up once at first use with a bounded retry, kept for the life
// of the process once found, and looked up again on each use while it is missing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace qel::machine_uid {

// Attempts of the first lookup, and for the "root" user; the pause after each failed one.
inline constexpr int kAttempts = 8;
inline constexpr int kAttemptsAsRoot = 16;
inline constexpr std::chrono::milliseconds kRetryPause{50};

using Source = std::function<Result<std::string>()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;
using UserName = std::function<std::string()>;

// The user name the first lookup goes by when nothing tells it the effective user's name.
inline constexpr std::string_view kUnknownUserName = "Unknown";

// The once-only first lookup (up to kAttempts tries, each failure logged and followed by a pause).
void init_machine_uid();

// The identifier: runs the first lookup once, then gives the stored identifier or looks it up
// once more (storing it on success). The error is the lookup's; nothing is logged here.
Result<std::string> identifier();

// The stored identifier without any lookup.
std::optional<std::string> cached();

// Where the first lookup learns the effective user's name (the "root" user gets more
// attempts). The configuration module installs its lookup when the program starts; without
// one the name is `kUnknownUserName`. Not for concurrent use with a lookup. Gives the one it
// replaced.
UserName install_user_name(UserName user_name);

// Test hooks; not for concurrent use. Replacing a part resets the stored identifier and the
// once-only guard.
void set_source(Source source);
void set_sleeper(Sleeper sleeper);
void set_user_name(UserName user_name);
void reset();

}  // namespace qel::machine_uid
