// A console device at a path of the test's choice, whose owner stands for the console user.
#pragma once

#include <mutex>
#include <string>

#include "standin/console_owner.hpp"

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
class ScopedConsoleDevice {
public:
    ScopedConsoleDevice() { standin::install_console_owner(&device_); }
    ~ScopedConsoleDevice() { standin::install_console_owner(nullptr); }
    ScopedConsoleDevice(const ScopedConsoleDevice&) = delete;
    ScopedConsoleDevice& operator=(const ScopedConsoleDevice&) = delete;
    ConsoleDevice* operator->() { return &device_; }

private:
    ConsoleDevice device_;
};

}  // namespace standin::fake
