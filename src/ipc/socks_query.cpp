// Proxy-settings query over the main channel: connect, check the server's user, ask, store.
#include "ipc/socks_query.hpp"

#include <unistd.h>

#include "config/connection_options.hpp"
#include "config/options.hpp"
#include "ipc/connection.hpp"
#include "standin/peer_credentials.hpp"

namespace tarnwick::ipc {

namespace asio = boost::asio;

namespace {

SocksWsSettings local_values() {
    return SocksWsSettings{qel::config::get_socks(), qel::config::get_option(qel::config::kAllowWebsocketOption)};
}

}  // namespace

bool ipc_peer_trusted(int fd, std::optional<std::uint32_t> console_user) {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    if (standin::get_peer_eid(fd, &uid, &gid) != 0) return false;
    return uid == ::geteuid() || uid == 0 || (console_user && uid == *console_user);
}

asio::awaitable<SocksWsSettings> query_socks_ws_over(const SocksWsWire& wire) {
    auto target = ipc_connect_target("");
    if (!target) co_return local_values();
    auto conn = co_await connect_ipc_endpoint(target->path, kSocksQueryConnectMs);
    if (!conn) co_return local_values();
    // The answer changes how this process connects out: take it only from a server that
    // belongs to this user (its credentials are those it had when it started listening).
    if (!ipc_peer_trusted(conn->native_handle(), target->console_user)) co_return local_values();

    auto request = wire.request();
    if (!request) co_return local_values();
    auto sent = co_await conn->send_frame(
        {reinterpret_cast<const std::uint8_t*>(request->data()), request->size()});
    if (!sent) co_return local_values();

    auto frame = co_await conn->next_frame_timeout(kSocksQueryAnswerMs);
    if (!frame) co_return local_values();
    auto answer = wire.answer(frame->span());
    if (!answer) co_return local_values();

    qel::config::set_socks(answer->proxy);
    qel::config::set_option(qel::config::kAllowWebsocketOption, answer->allow_websocket);
    co_return std::move(*answer);
}

}  // namespace tarnwick::ipc
