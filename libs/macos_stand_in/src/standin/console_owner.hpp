// The owner of the console device: the user logged in at the machine's screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace standin {

// The console device's path: "/dev/console" unless a test replaced it.
std::string console_device_path();

// The user id that owns the console device, or none when it cannot be examined.
std::optional<std::uint32_t> console_owner_uid();

namespace testing {

// Replaces the console device's path for this process (tests only); an empty text restores
// the fixed path. Deliberately not reachable through options or the environment.
void set_console_device_path(std::string path);

}  // namespace testing

}  // namespace standin
