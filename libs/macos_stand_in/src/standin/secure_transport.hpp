// Stand-in for the system TLS client (Secure Transport): a client session that does its I/O
// through two callbacks which may report "would block", driven step by step by its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace standin::secure_transport {

enum class Status : std::uint8_t {
    Ok,          // the step finished
    WouldBlock,  // the read callback had nothing yet: call again when more input is there
    Closed,      // the peer closed the session
    Error,       // the session failed; see last_error()
};

// I/O callbacks: return the number of bytes moved, 0 for "would block" (read only), or -1 for
// a failure. A read of -2 reports the end of the connection.
using ReadFunc = std::function<std::ptrdiff_t(std::span<std::uint8_t>)>;
using WriteFunc = std::function<std::ptrdiff_t(std::span<const std::uint8_t>)>;
inline constexpr std::ptrdiff_t kIoEnd = -2;

struct Options {
    std::string peer_domain_name;     // sent as server name and checked against the certificate
    bool break_on_server_auth = false;  // true: certificate checks off
};

class Context {
public:
    virtual ~Context() = default;
    // Runs the handshake as far as input allows.
    virtual Status handshake() = 0;
    // Reads plain bytes; `n` is set on Ok (0 never: the end is Closed).
    virtual Status read(std::span<std::uint8_t> out, std::size_t& n) = 0;
    // Writes plain bytes; `n` is set on Ok.
    virtual Status write(std::span<const std::uint8_t> in, std::size_t& n) = 0;
    // Sends the closing alert.
    virtual void close() = 0;
    // Plain bytes the session holds that a read returns without new input.
    virtual std::size_t pending() const = 0;
    virtual std::string last_error() const = 0;
};

// A client context with the system's defaults (server name on, host-name checks on, the
// system's trusted roots, no client certificate, TLS 1.0 as the lowest version); a null result
// and `error` set when it cannot be created.
std::unique_ptr<Context> create_client_context(const Options& options, ReadFunc read, WriteFunc write,
                                               std::string& error);

}  // namespace standin::secure_transport
