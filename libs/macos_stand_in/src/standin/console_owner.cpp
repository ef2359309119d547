// The console device's owner through stat of the system's console device.
#include "standin/console_owner.hpp"

#include <atomic>

#include <sys/stat.h>

namespace standin {

namespace {

class SystemConsoleOwner final : public ConsoleOwner {
public:
    std::optional<std::uint32_t> console_owner_uid() override { return file_owner_uid(kConsoleDevicePath); }
};

// Constant-initialised: no start-up code runs for it.
std::atomic<ConsoleOwner*> installed_backend{nullptr};

}  // namespace

ConsoleOwner& console_owner() {
    if (ConsoleOwner* b = installed_backend.load(std::memory_order_acquire)) return *b;
    static ConsoleOwner* const system_backend = new SystemConsoleOwner();
    return *system_backend;
}

void install_console_owner(ConsoleOwner* backend) { installed_backend.store(backend, std::memory_order_release); }

std::optional<std::uint32_t> console_owner_uid() { return console_owner().console_owner_uid(); }

std::optional<std::uint32_t> file_owner_uid(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

}  // namespace standin
