// Entry point of the background service.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "common/custom_client.hpp"
#include "common/hwcodec/hwcodec_check.hpp"
#include "common/nat_test.hpp"
#include "common/rendezvous_latency.hpp"
#include "config/paths.hpp"
#include "ipc/probe_starter.hpp"
#include "ipc/process_role.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "lib/logging.hpp"
#include "platform/macos/service.hpp"
#include "standin/large_blocks.hpp"
#include "standin/object_format.hpp"
#include "standin/peer_credentials.hpp"

// Marker segment that lets the system run this program at the login window.
__attribute__((used, section(STANDIN_SEGMENT_SECTION("__CGPreLoginApp", "__cgpreloginapp")))) static const char
    prelogin_app_marker[] = "";

namespace {

// A closed standard descriptor would be reused by the first file or socket the service opens,
// which a stray write to stdout or stderr would then corrupt: each closed one gets /dev/null.
void open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` itself: every lower one is open by now.
        if (::open("/dev/null", O_RDWR) != fd) std::abort();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The hardware-codec check starts this executable once more with this single argument.
    // There is no hardware codec to check here: the child ends at once, before it could touch
    // the parent's socket, log or files.
    if (argc == 2 && std::strcmp(argv[1], pixtol::hwcodec::kCheckHwCodecArgument) == 0) return 0;
    open_closed_standard_descriptors();
    // Before the first large buffer: the answers that wait for slow peers are large, and the
    // memory they held must go back to the system once their connections end.
    const bool large_blocks_returned = standin::return_large_blocks_when_freed();
    // The role checks of a closing request read the first argument; nothing else is interpreted.
    tarnwick::ipc::set_process_arguments(argc, argv);
    // The handler starts the network probes only through what is registered here.
    tarnwick::ipc::register_network_probes({tarnwick::common::start_network_probes_on_change,
                                            tarnwick::common::rendezvous_latency_thread});
    std::signal(SIGPIPE, SIG_IGN);
    // The peer checks compare against the file this process was started from, also after an
    // upgrade has replaced it on disk.
    standin::remember_current_executable_path();
    // First, on the main thread alone: may rename the application before any path is derived.
    // Its error records come before logging exists and are dropped.
    tarnwick::common::load_custom_client_config();
    // The handle is released at once; the logger stays installed for the life of the process.
    qel::log::init_log(qel::config::log_dir(), false, "service");
    if (!large_blocks_returned) {
        TW_WARN(qel::log::target::platform_macos, "Large freed blocks stay with the allocator: it refused the policy");
    }
#ifdef TW_SERVED_POSTFIX
    // The test host of the request handler: this same start-up serving another channel.
    tarnwick::platform::macos::run_service(TW_SERVED_POSTFIX);
#else
    tarnwick::platform::macos::run_service();
#endif
    return 0;
}
