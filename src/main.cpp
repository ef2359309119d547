// Entry point of the background service.
#include <csignal>

#include "common/custom_client.hpp"
#include "lib/logging.hpp"

// Marker segment that lets the system run this program at the login window.
__attribute__((used, section("__CGPreLoginApp"))) static const char prelogin_app_marker[] = "";

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // First, on the main thread alone: may rename the application before any path is derived.
    // Its error records come before logging exists and are dropped.
    tarnwick::common::load_custom_client_config();
    // The handle is released at once; the logger stays installed for the life of the process.
    qel::log::init_log(false, "service");
    return 0;
}
