// An independent peer run as a Python 3 child process (Debian's /usr/bin/python3): the script
// prints its port on its first line of output and serves until it is stopped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qel::test {

class PythonPeer {
public:
    // Runs `script` with `args`; throws when it does not report a port within 20 seconds.
    PythonPeer(const std::string& script, const std::vector<std::string>& args);
    // Stops the child and waits for it.
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace qel::test
