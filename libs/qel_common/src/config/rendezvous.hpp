// Rendezvous-server choice, the latency table that picks the fastest server, the NAT type and
// the configuration serial.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qel::config {

// Port appended to a server text that has no ':' at all.
inline constexpr int kRendezvousPort = 21116;
// The server list option counts only while the stored serial is above this; `get_serial`
// reports at least this value.
inline constexpr std::int32_t kSerialThreshold = 3;

inline constexpr std::string_view kCustomRendezvousServerOption = "custom-rendezvous-server";
inline constexpr std::string_view kRendezvousServersOption = "rendezvous-servers";

// Built-in default server host (no port); a build setting.
std::string_view default_rendezvous_server();

// A process-wide server text behind its own lock; nothing in the service writes these two,
// and while empty they take no part in the choice.
struct ServerText {
    mutable std::shared_mutex mutex;
    std::string text;
};
// Consulted before every other source.
ServerText& server_override_text();
// Consulted after "custom-rendezvous-server" and before the stored server.
ServerText& server_fallback_text();

// Server in use; always carries a ':' (":21116" is added when the text has none).
std::string get_rendezvous_server();

// Candidate servers, never empty.
std::vector<std::string> get_rendezvous_servers();

// Comma-separated items of `text` that contain a '.', in order, untrimmed, duplicates kept.
std::vector<std::string> split_server_list(std::string_view text);

// The largest measurement in the latency table; 0 when it is empty.
std::int64_t max_server_latency();

// Empties the latency table.
void reset_server_latencies();

// Records one measurement (microseconds; -1 unreachable, 0 unmeasured) and moves the stored
// server to the fastest server measured above 0.
void update_server_latency(const std::string& server, std::int64_t latency);

void set_nat_type(std::int32_t value);
std::int32_t get_nat_type();

void set_serial(std::int32_t value);
// The stored serial, but never below 3.
std::int32_t get_serial();

}  // namespace qel::config
