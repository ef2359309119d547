// Entry point of the background service.
#include <csignal>

// Marker segment that lets the system run this program at the login window.
__attribute__((used, section("__CGPreLoginApp"))) static const char prelogin_app_marker[] = "";

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}
