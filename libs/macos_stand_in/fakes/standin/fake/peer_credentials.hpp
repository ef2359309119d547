// The platform's peer credentials with a running executable of the test's choice, so that a
// server run inside a test binary can stand for a service file of a chosen name.
#pragma once

#include <mutex>
#include <string>

#include "standin/fake/scoped_install.hpp"
#include "standin/peer_credentials.hpp"

namespace standin::fake {

class ChosenExecutable final : public standin::PeerCredentials {
public:
    // What current_executable_path reports from now on; empty: the platform's answer.
    void set_path(std::string path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }

    int local_peer_pid(int fd, std::int32_t* pid) override { return platform().local_peer_pid(fd, pid); }
    int get_peer_eid(int fd, std::uint32_t* uid, std::uint32_t* gid) override {
        return platform().get_peer_eid(fd, uid, gid);
    }
    int proc_pidpath(std::int32_t pid, void* buffer, std::uint32_t size) override {
        return platform().proc_pidpath(pid, buffer, size);
    }
    std::error_code current_executable_path(std::string& out) override {
        {
            std::lock_guard lock(mutex_);
            if (!path_.empty()) {
                out = path_;
                return {};
            }
        }
        return platform().current_executable_path(out);
    }

private:
    static standin::PeerCredentials& platform() { return standin::platform_peer_credentials(); }

    std::mutex mutex_;
    std::string path_;
};

// Installs a chosen executable (the platform's at first) for the life of the guard.
using ScopedExecutablePath = ScopedInstall<ChosenExecutable, &standin::install_peer_credentials>;

}  // namespace standin::fake
