// The Linux AppKit stand-in: there is no event class to ask.
#include "standin/appkit_event.hpp"

namespace standin::appkit {
namespace {

class LinuxAppKit final : public AppKit {
public:
    DoubleClickAnswer double_click_interval() override { return {}; }
};

}  // namespace

AppKit& platform_appkit() {
    static AppKit* const backend = new LinuxAppKit();
    return *backend;
}

}  // namespace standin::appkit
