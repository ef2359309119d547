// The direct-connection rule over the proxy setting and "allow-websocket".
#include "config/connection_options.hpp"

#include "config/options.hpp"
#include "config/socks.hpp"

namespace qel::config {

bool direct_connection_allowed() {
    if (get_socks()) return false;
    return get_option(kAllowWebsocketOption) != "Y";
}

}  // namespace qel::config
