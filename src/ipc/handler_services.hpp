// The small services the request handler answers from: the process's roles from its
// arguments, answer formatting, the pauses and the end of a closing process, the network-probe
// starter, and the seams through which tests replace what would reach the network or end the
// process. Includes Asio's awaitable: only IPC code should include this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tarnwick::ipc {

// ---- process roles ----

// The option that marks the server process.
inline constexpr std::string_view kServerOption = "--server";

// Keeps the first argument after the program name, once, for the two role checks. Bytes are
// compared as they are: an argument that is not UTF-8 is simply not an option.
void set_process_arguments(int argc, const char* const* argv);
// The first argument exists and is exactly "--server".
bool started_as_server();
// There is no first argument, or it does not begin with "--".
bool started_without_option();

// ---- answers ----

// The process-wide times the ClickTime and MouseMoveTime queries answer; nothing sets them.
std::int64_t last_click_time();
std::int64_t last_mouse_move_time();

// The application name differs from the built-in "Tarnwick".
bool is_custom_client();
std::string bool_text(bool value);
// Two lower-case hexadecimal digits per byte, a space before every group of four digits but
// the first: 01 AB FF gives "01ab ff".
std::string key_fingerprint(std::span<const std::uint8_t> bytes);
// The bytes as text, or the empty text when they are not UTF-8.
std::string path_text_or_empty(std::string_view bytes);
// The local option; an empty "enable-udp-punch" or "enable-ipv6-punch" reads "N" unless the
// rendezvous server in use is the product's public one.
std::string local_option_for_query(std::string_view key);
// The product's public server domain, which local_option_for_query looks for.
std::string_view public_server_domain();

// ---- pauses and the end of the process ----

// Waits on the current runtime's timer; other tasks run meanwhile. A negative, not-a-number
// or too large value stops the process.
boost::asio::awaitable<void> sleep_seconds(float seconds);

// Sends "terminate:" to the shared application object; an exception from it stops the process.
void terminate_application();

// Removes the main channel's socket entry through its directory, opened without following a
// link, and only when the directory belongs to the effective user; once it is gone, gives up the
// instance lock of its pid file (the file stays as it is). Failures are ignored.
void remove_main_socket_entry();

// How long a closing process waits for a key-pair store still running.
inline constexpr std::chrono::milliseconds kKeyPairStoreWaitAtExit{3000};

// Ends the process with `status` once pending key-pair stores finished (kKeyPairStoreWaitAtExit
// at most): without running static destructors, which threads still running may be using.
// Returns only when a test replaced the ending.
void end_process(int status);

// ---- network probes ----

// Starts the network probes after an option or proxy change when the direct-connection
// answer differs from `was_direct`; returns at once.
void start_network_probes_after_change(bool was_direct);

// Starts the rendezvous-server latency test on a detached thread of its own. A thread that
// cannot be created is logged and the request dropped.
void spawn_rendezvous_latency_test();

namespace detail {
// Tests only. The probe starter receives what start_network_probes_after_change is given; the
// latency test is the body its thread runs; the process end receives the exit status. Empty
// functions restore the real ones.
void set_probe_starter(std::function<void(bool was_direct)> starter);
void set_latency_test(std::function<void()> body);
void set_process_end(std::function<void(int status)> end);
// The role checks as if the process had been started with `first` as its first argument
// (none: no argument).
void set_first_argument_for_testing(std::optional<std::string> first);
}  // namespace detail

}  // namespace tarnwick::ipc
