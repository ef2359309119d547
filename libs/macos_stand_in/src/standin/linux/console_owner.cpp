// The Linux console owner: the owner of the system's console device.
#include "standin/console_owner.hpp"

namespace standin {

namespace {

class SystemConsoleOwner final : public ConsoleOwner {
public:
    std::optional<std::uint32_t> console_owner_uid() override { return file_owner_uid(kConsoleDevicePath); }
};

}  // namespace

ConsoleOwner& platform_console_owner() {
    static ConsoleOwner* const backend = new SystemConsoleOwner();
    return *backend;
}

}  // namespace standin
