// The request handler's configuration-sync arm: apply and acknowledge a push, then raise the
// restart requests; answer a request for the documents.
#include "ipc/handler.hpp"

#include <utility>

#include "config/config.hpp"
#include "config/config2.hpp"
#include "ipc/sync_options.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"

namespace tarnwick::ipc {

namespace {

namespace asio = boost::asio;
namespace target = qel::log::target;

// g++ 12 destroys temporaries inside a co_await expression twice: every operand below is a
// named local, and the payload is reached through the caller's message.
asio::awaitable<void> handle_sync_config(std::optional<ConfigPair>& payload, IpcConnection& conn) {
    if (!payload) {
        const Data answer(data::SyncConfig{ConfigPair{qel::config::get_config(), qel::config::get_config2()}});
        qel::Result<void> sent = co_await conn.send(answer);
        if (!sent) qel::log::report(sent.error().text, target::ipc);
        co_return;
    }
    // Taken before anything of the push is stored. The guard runs the follow-up checks once:
    // below, or when this task is destroyed while the acknowledgement is pending.
    SnapshotGuard guard(snapshot_sync_options());
    qel::config::set_config(std::move(payload->first));
    qel::config::set_config2(std::move(payload->second));
    payload.reset();
    // No lock is held here: the stores above released theirs, so other connections' pushes
    // may run while this acknowledgement is written.
    const Data acknowledgement(data::SyncConfig{});
    qel::Result<void> sent = co_await conn.send(acknowledgement);
    if (!sent) qel::log::report(sent.error().text, target::ipc);
    guard.release();
}

}  // namespace

asio::awaitable<void> handle_ipc_request(Data& message, IpcConnection& conn) {
    if (auto* sync = std::get_if<data::SyncConfig>(&message)) {
        co_await handle_sync_config(sync->value, conn);
    }
}

}  // namespace tarnwick::ipc
