// AppKit's event class as far as its class message doubleClickInterval goes. The answer is
// system state and comes from the installed backend; by default that is this system's Linux
// stand-in, which has no such class.
#pragma once

#include <string>

namespace standin::appkit {

// The answer of looking up the event class and sending it doubleClickInterval; a backend
// catches an exception of the object runtime and reports it as Kind::Exception.
struct DoubleClickAnswer {
    enum class Kind { NoClass, Seconds, Exception };
    Kind kind = Kind::NoClass;
    double seconds = 0;
    // The exception's description, for Kind::Exception.
    std::string exception;
};

class AppKit {
public:
    virtual ~AppKit() = default;
    virtual DoubleClickAnswer double_click_interval() = 0;
};

// This platform's backend (defined in the platform folder); on Linux it has no event class.
AppKit& platform_appkit();

// The backend in use: the installed one, else this platform's.
AppKit& appkit();
// Installs a backend (nullptr goes back to this platform's) and gives the one it replaces; it
// must outlive its use.
AppKit* install_appkit(AppKit* backend);

DoubleClickAnswer double_click_interval();

}  // namespace standin::appkit
