// The AppKit installer and the double-click query through the backend in use.
#include "standin/appkit_event.hpp"

#include "standin/backend_slot.hpp"

namespace standin::appkit {
namespace {

constinit BackendSlot<AppKit> slot{&platform_appkit};

}  // namespace

AppKit& appkit() { return slot.get(); }

AppKit* install_appkit(AppKit* backend) { return slot.install(backend); }

DoubleClickAnswer double_click_interval() { return appkit().double_click_interval(); }

}  // namespace standin::appkit
