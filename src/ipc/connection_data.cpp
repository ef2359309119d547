// The IPC connection's message operations bound to the IPC message Data.
#include "ipc/connection.hpp"
#include "ipc/message/data.hpp"

namespace tarnwick::ipc {

namespace asio = boost::asio;

namespace {

// Binds the connection's generic message operations to Data by handing them a JSON writer and a
// JSON reader as plain functions. Writing reports success each time, because write_data_json
// returns the text itself, while reading passes on whatever result read_data_json gives.
qel::Result<void> write_data(const Data& message, std::string& out) {
    out = write_data_json(message);
    return qel::ok();
}

qel::Result<Data> read_data(std::string_view text) { return read_data_json(text); }

}  // namespace

asio::awaitable<qel::Result<void>> IpcConnection::send(const Data& message) {
    co_return co_await send_message(message, write_data);
}

asio::awaitable<qel::Result<std::optional<Data>>> IpcConnection::next() {
    co_return co_await next_message<Data>(read_data);
}

asio::awaitable<qel::Result<std::optional<Data>>> IpcConnection::next_timeout(std::uint64_t timeout_ms) {
    co_return co_await next_message<Data>(read_data, timeout_ms);
}

}  // namespace tarnwick::ipc
