// The owner of the console device: the user logged in at the machine's screen. Who that is,
// is system state, so the answer comes from the installed backend; by default that is the
// system's own console device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace standin {

// The console device of the system.
inline constexpr const char* kConsoleDevicePath = "/dev/console";

class ConsoleOwner {
public:
    virtual ~ConsoleOwner() = default;
    // The user id that owns the console device, or none when it cannot be examined.
    virtual std::optional<std::uint32_t> console_owner_uid() = 0;
};

// The backend in use: the installed one, else the one that examines kConsoleDevicePath.
ConsoleOwner& console_owner();
// Installs a backend (nullptr goes back to the system's); it must outlive its use.
void install_console_owner(ConsoleOwner* backend);

std::optional<std::uint32_t> console_owner_uid();

// The user id that owns the file at `path` (stat, following links), or none.
std::optional<std::uint32_t> file_owner_uid(const std::string& path);

}  // namespace standin
