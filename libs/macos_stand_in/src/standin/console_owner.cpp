// The console device's owner through stat, with a path that tests may replace.
#include "standin/console_owner.hpp"

#include <mutex>

#include <sys/stat.h>

namespace standin {

namespace {

constexpr const char* kConsoleDevice = "/dev/console";

std::mutex& path_mutex() {
    static std::mutex m;
    return m;
}

std::string& injected_path() {
    static std::string p;
    return p;
}

}  // namespace

std::string console_device_path() {
    std::lock_guard lock(path_mutex());
    return injected_path().empty() ? std::string(kConsoleDevice) : injected_path();
}

std::optional<std::uint32_t> console_owner_uid() {
    struct stat st {};
    if (::stat(console_device_path().c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint32_t>(st.st_uid);
}

namespace testing {

void set_console_device_path(std::string path) {
    std::lock_guard lock(path_mutex());
    injected_path() = std::move(path);
}

}  // namespace testing

}  // namespace standin
