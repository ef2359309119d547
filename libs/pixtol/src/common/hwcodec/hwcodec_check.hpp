// The hardware-codec check: the service's own executable run once more with
// "--check-hwcodec-config" in a supervised child process, at most once per process.
#pragma once

#include <chrono>
#include <functional>

namespace pixtol::hwcodec {

// The argument that makes the executable check the hardware codecs.
inline constexpr const char* kCheckHwCodecArgument = "--check-hwcodec-config";

// Starts the check thread unless "enable-hwcodec" is "N", a configuration has already arrived
// or a check was already started in this process. Returns at once.
void start_check_hwcodec();

// The body of the check thread: starts the child, polls it, kills it when it runs too long
// and logs how it ended.
void check_hwcodec_config_process();

namespace detail {

// The supervision's timing: a child still running after `polls` pauses of `pause` is killed.
struct CheckTiming {
    // About 30 seconds for the child to do its work before it is killed.
    int polls = 30;
    std::chrono::milliseconds pause{1000};
    // Time for the killed child to be reaped before it is looked at once more.
    std::chrono::milliseconds after_kill{30};
    // Told the number (from 1) of the poll that found the child ended; tests only.
    std::function<void(int poll)> on_reaped;
};

// check_hwcodec_config_process with a chosen timing (tests use a short one).
void check_hwcodec_config_process(const CheckTiming& timing);

// Starts `body` on a new detached thread; throws std::system_error when no thread can be made.
using ThreadStarter = void (*)(void (*body)());
// Replaces how the check thread is started (nullptr: a std::thread); tests only.
void set_thread_starter_for_testing(ThreadStarter starter);

// Whether the once-guard has fired, and putting it back to unfired; tests only.
bool check_started_for_testing();
void reset_check_guard_for_testing();

}  // namespace detail

}  // namespace pixtol::hwcodec
