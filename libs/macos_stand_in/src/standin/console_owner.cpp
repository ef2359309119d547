// The console-owner installer, and the owner of a file through stat.
#include "standin/console_owner.hpp"

#include <sys/stat.h>

#include "standin/backend_slot.hpp"

namespace standin {

namespace {

constinit BackendSlot<ConsoleOwner> slot{&platform_console_owner};

}  // namespace

ConsoleOwner& console_owner() { return slot.get(); }

ConsoleOwner* install_console_owner(ConsoleOwner* backend) { return slot.install(backend); }

std::optional<std::uint32_t> console_owner_uid() { return console_owner().console_owner_uid(); }

std::optional<std::uint32_t> file_owner_uid(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

}  // namespace standin
