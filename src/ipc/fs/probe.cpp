// The liveness probe: connect, check who serves the socket, ask for the documents.
#include "ipc/fs/probe.hpp"

#include <optional>
#include <string_view>
#include <variant>

#include <unistd.h>

#include "config/paths.hpp"
#include "ipc/connection.hpp"
#include "ipc/message/data.hpp"
#include "standin/peer_credentials.hpp"

namespace tarnwick::ipc::fs {

namespace {

namespace asio = boost::asio;

// A SyncConfig answer that carries the two documents.
bool is_sync_config_with_documents(const std::optional<Data>& answer) {
    if (!answer) return false;
    const auto* sync = std::get_if<data::SyncConfig>(&*answer);
    // An empty SyncConfig is what the request handler sends to acknowledge a push, so only one
    // with a value counts here.
    return sync != nullptr && sync->value.has_value();
}

bool served_by_this_user_or_root(IpcConnection& conn) {
    std::uint32_t uid = 0, gid = 0;
    // When the peer's identity cannot be read, the server counts as foreign. The group id is
    // fetched with it but decides nothing.
    if (standin::get_peer_eid(conn.native_handle(), &uid, &gid) != 0) return false;
    return uid == 0 || uid == ::geteuid();
}

}  // namespace

asio::awaitable<bool> probe_ipc_socket_at(std::string postfix, std::string path) {
    auto conn = co_await connect_ipc_endpoint(std::move(path), kProbeTimeoutMs);
    if (!conn.ok()) co_return false;
    if (!served_by_this_user_or_root(*conn)) co_return false;
    // For every other postfix the accepted connection and the peer check are enough, and nothing
    // is sent.
    if (postfix != qel::config::service_postfix) co_return true;

    // The configuration request: SyncConfig without payload.
    if (!(co_await conn->send(Data{data::SyncConfig{}})).ok()) co_return false;
    // This wait has its own 1000 ms on top of the connect's, so a server that accepts but stays
    // silent makes the probe false.
    auto answer = co_await conn->next_timeout(kProbeTimeoutMs);
    co_return answer.ok() && is_sync_config_with_documents(*answer);
}

asio::awaitable<bool> probe_ipc_socket(std::string postfix) {
    // Built before postfix is moved into the call below.
    std::string path = qel::config::ipc_path(postfix);
    co_return co_await probe_ipc_socket_at(std::move(postfix), std::move(path));
}

}  // namespace tarnwick::ipc::fs
