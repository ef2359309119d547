// The application object and the launcher, as far as a closing process uses them: starting a
// new instance of the application bundle and asking the shared application to terminate.
#pragma once

#include <string>

namespace standin::app {

// Where the launcher lives on macOS; it is started by this path with an argument list, never
// through a search path or a shell.
inline constexpr const char* kOpenToolPath = "/usr/bin/open";

// Starts a new instance of the bundle at `bundle_path` ("open -n <bundle>") without waiting
// for it and without capturing its output. Gives 0, or the errno of a failed start.
// Linux has no bundles: the stand-in launches nothing and gives 0.
int open_new_instance(const std::string& bundle_path);

// The outcome of sending "terminate:" to the shared application object.
struct TerminateAnswer {
    enum class Kind { NoApplication, Sent, Exception };
    Kind kind = Kind::NoApplication;
    // The exception's description, for Kind::Exception.
    std::string exception;
};

// Sends "terminate:" (no sender) to the shared application. Linux has no application object:
// NoApplication.
TerminateAnswer terminate_shared_application();

}  // namespace standin::app
