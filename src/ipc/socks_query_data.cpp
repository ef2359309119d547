// The proxy-settings query bound to the IPC message Data.
#include "ipc/message/data.hpp"
#include "ipc/socks_query.hpp"
#include "lib/utf8_text.hpp"

namespace tarnwick::ipc {

// Turns the query's request and answer into JSON text of Data and runs the query with that pair of
// functions. A body that fails a check gives no answer, which the query meets with the local
// values.
SocksWsWire socks_ws_data_wire() {
    return SocksWsWire{
        [] { return qel::Result<std::string>(write_data_json(Data{data::SocksWs{}})); },
        [](std::span<const std::uint8_t> body) -> std::optional<SocksWsSettings> {
            const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
            if (!qel::utf8::is_valid(text)) return std::nullopt;
            auto message = read_data_json(text);
            if (!message) return std::nullopt;
            auto* answer = std::get_if<data::SocksWs>(&*message);
            // The request has this same empty form, so an echoed request is not taken for an
            // answer.
            if (answer == nullptr || !answer->value) return std::nullopt;
            return SocksWsSettings{std::move(answer->value->first), std::move(answer->value->second)};
        }};
}

boost::asio::awaitable<SocksWsSettings> query_socks_ws() {
    const SocksWsWire wire = socks_ws_data_wire();
    // The query holds the wire by reference, so it must stay in this coroutine's frame until the
    // await ends.
    co_return co_await query_socks_ws_over(wire);
}

}  // namespace tarnwick::ipc
