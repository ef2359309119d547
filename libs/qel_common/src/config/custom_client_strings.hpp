// The text members of the signed custom client configuration that no option layer takes
// (such as a preset "password" and its "salt"), kept for the rest of the process.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qel::config {

// Key -> text, behind its own reader-writer lock. Filled once at start-up by the custom client
// configuration (exclusive lock, one entry at a time); only read afterwards.
struct CustomClientStrings {
    mutable std::shared_mutex mutex;
    std::map<std::string, std::string, std::less<>> map;
};

// The process-wide map, created empty on first use.
CustomClientStrings& custom_client_strings();

// The text stored under `key`, if any; takes the read lock for the lookup only.
std::optional<std::string> custom_client_string(std::string_view key);

}  // namespace qel::config
