// Application-object and launcher stand-in: nothing to launch or terminate on Linux.
#include "standin/application.hpp"

namespace standin::app {

int open_new_instance(const std::string& /*bundle_path*/) { return 0; }

TerminateAnswer terminate_shared_application() { return {}; }

}  // namespace standin::app
