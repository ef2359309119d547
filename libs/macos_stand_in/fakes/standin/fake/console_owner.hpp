// A console device at a path of the test's choice, whose owner stands for the console user.
#pragma once

#include <mutex>
#include <string>

#include "standin/console_owner.hpp"
#include "standin/fake/scoped_install.hpp"

namespace standin::fake {

class ConsoleDevice final : public standin::ConsoleOwner {
public:
    void set_path(std::string path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    std::optional<std::uint32_t> console_owner_uid() override {
        std::lock_guard lock(mutex_);
        return standin::file_owner_uid(path_);
    }

private:
    std::mutex mutex_;
    std::string path_ = standin::kConsoleDevicePath;
};

// Installs a console device (the system's path at first) for the life of the guard.
using ScopedConsoleDevice = ScopedInstall<ConsoleDevice, &standin::install_console_owner>;

}  // namespace standin::fake
