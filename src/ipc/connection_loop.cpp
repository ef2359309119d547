// The per-connection loop with the protected channel's message rule.
#include "ipc/connection_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/paths.hpp"
#include "ipc/handler.hpp"
#include "ipc/message/data.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"
#include "standin/peer_credentials.hpp"

namespace tarnwick::ipc {

namespace {

namespace asio = boost::asio;
namespace target = qel::log::target;

}  // namespace

std::optional<std::uint32_t> peer_uid(int fd) {
    std::uint32_t uid = 0, gid = 0;
    if (standin::get_peer_eid(fd, &uid, &gid) != 0) return std::nullopt;
    return uid;
}

std::string data_kind_text(std::size_t variant_index) { return fmt::format("Discriminant({})", variant_index); }

std::string peer_uid_text(const std::optional<std::uint32_t>& uid) {
    return uid ? fmt::format("Some({})", *uid) : std::string("None");
}

asio::awaitable<void> serve_ipc_connection(IpcConnection conn, std::string postfix) {
    // Only configuration sync may pass on the service's own channel (exactly that postfix; the
    // other protected postfixes are checked at accept time only).
    const bool sync_only = postfix == qel::config::service_postfix;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // The other connections get their turn before each read, even when this peer's next
        // request is already buffered: no peer holds the runtime for more than one request.
        co_await asio::post(executor, asio::use_awaitable);
        qel::Result<std::optional<Data>> next = co_await conn.next();
        if (!next) {
            TW_TRACE(target::ipc, "ipc '{}' connection closed: {}", postfix, next.error().text);
            co_return;
        }
        if (!*next) {
            if (sync_only) co_return;
            continue;
        }
        Data message = std::move(**next);
        if (sync_only && !std::holds_alternative<data::SyncConfig>(message)) {
            // The peer's user id is asked only when the record is written.
            TW_WARN(target::ipc,
                    "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind={}, peer_uid={}",
                    postfix, data_kind_text(message.index()), peer_uid_text(peer_uid(conn.native_handle())));
            co_return;
        }
        co_await handle_ipc_request(message, conn);
    }
}

}  // namespace tarnwick::ipc
