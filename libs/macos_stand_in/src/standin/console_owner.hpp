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

// This platform's backend (defined in the platform folder): the owner of kConsoleDevicePath.
ConsoleOwner& platform_console_owner();

// The backend in use: the installed one, else this platform's.
ConsoleOwner& console_owner();
// Installs a backend (nullptr goes back to this platform's) and gives the one it replaces; it
// must outlive its use.
ConsoleOwner* install_console_owner(ConsoleOwner* backend);

std::optional<std::uint32_t> console_owner_uid();

// The user id that owns the file at `path` (stat, following links), or none.
std::optional<std::uint32_t> file_owner_uid(const std::string& path);

}  // namespace standin
