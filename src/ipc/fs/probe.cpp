// The liveness probe: connect, check who serves the socket, ask for the documents.
#include "ipc/fs/probe.hpp"

#include <string_view>

#include <unistd.h>

#include "config/paths.hpp"
#include "ipc/connection.hpp"
#include "peer_credentials.hpp"

namespace tarnwick::ipc::fs {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kServicePostfix = "_service";

// The configuration request: SyncConfig without payload, in its compact JSON form.
constexpr std::string_view kSyncConfigRequest = R"({"t":"SyncConfig"})";

// A SyncConfig answer that carries the two documents: tag first, then a content array.
bool is_sync_config_with_documents(const FrameBody& body) {
    constexpr std::string_view kPrefix = R"({"t":"SyncConfig","c":[)";
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    return text.substr(0, kPrefix.size()) == kPrefix;
}

bool served_by_this_user_or_root(IpcConnection& conn) {
    std::uint32_t uid = 0, gid = 0;
    if (standin::get_peer_eid(conn.native_handle(), &uid, &gid) != 0) return false;
    return uid == 0 || uid == ::geteuid();
}

}  // namespace

asio::awaitable<bool> probe_ipc_socket_at(std::string postfix, std::string path) {
    auto conn = co_await connect_ipc_endpoint(std::move(path), kProbeTimeoutMs);
    if (!conn.ok()) co_return false;
    if (!served_by_this_user_or_root(*conn)) co_return false;
    if (postfix != kServicePostfix) co_return true;

    const auto* request = reinterpret_cast<const std::uint8_t*>(kSyncConfigRequest.data());
    if (!(co_await conn->send_frame({request, kSyncConfigRequest.size()})).ok()) co_return false;
    auto answer = co_await conn->next_frame_timeout(kProbeTimeoutMs);
    co_return answer.ok() && is_sync_config_with_documents(*answer);
}

asio::awaitable<bool> probe_ipc_socket(std::string postfix) {
    std::string path = qel::config::ipc_path(postfix);
    co_return co_await probe_ipc_socket_at(std::move(postfix), std::move(path));
}

}  // namespace tarnwick::ipc::fs
