// Rendezvous-server choice, latency table, NAT type and serial.
#include "config/rendezvous.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "config/config2.hpp"
#include "config/options.hpp"
#include "lib/log.hpp"
#include "lib/log_targets.hpp"

#ifndef TW_DEFAULT_RENDEZVOUS_SERVER
#error "TW_DEFAULT_RENDEZVOUS_SERVER must be defined by the build"
#endif

namespace qel::config {

namespace {

// The map is ordered by server name, which fixes both the order of the logged table and the winner
// between equal latencies.
struct LatencyTable {
    std::mutex mutex;
    std::map<std::string, std::int64_t> latencies;
};

LatencyTable& server_latencies() {
    static LatencyTable table;
    return table;
}

// The copy lets callers test and return the text after the lock is released.
std::string copy_text(const ServerText& cell) {
    std::shared_lock lock(cell.mutex);
    return cell.text;
}

// The table as {"server": latency, ...}; the caller holds the table's mutex.
std::string render_latencies(const std::map<std::string, std::int64_t>& latencies) {
    std::string out = "{";
    bool first = true;
    for (const auto& [server, latency] : latencies) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("\"{}\": {}", server, latency);
    }
    out += "}";
    return out;
}

}  // namespace

std::string_view default_rendezvous_server() { return TW_DEFAULT_RENDEZVOUS_SERVER; }

ServerText& server_override_text() {
    static ServerText cell;
    return cell;
}

ServerText& server_fallback_text() {
    static ServerText cell;
    return cell;
}

// Each source is asked only while the ones before it gave empty text: override, custom option,
// fallback, the server stored by update_server_latency, then the first of the server list.
std::string get_rendezvous_server() {
    std::string server = copy_text(server_override_text());
    if (server.empty()) server = get_option(kCustomRendezvousServerOption);
    if (server.empty()) server = copy_text(server_fallback_text());
    if (server.empty()) {
        server = read_config2([](const Config2& doc) { return doc.rendezvous_server; });
    }
    // front() needs a non-empty list, which get_rendezvous_servers guarantees by ending in the
    // default server.
    if (server.empty()) server = get_rendezvous_servers().front();
    // A text that already contains a colon is kept as it is; only a bare host gets the default
    // port.
    if (server.find(':') == std::string::npos) server += fmt::format(":{}", kRendezvousPort);
    return server;
}

std::vector<std::string> get_rendezvous_servers() {
    if (std::string text = copy_text(server_override_text()); !text.empty()) return {text};
    if (std::string text = get_option(kCustomRendezvousServerOption); !text.empty()) {
        return {text};
    }
    if (std::string text = copy_text(server_fallback_text()); !text.empty()) return {text};
    const std::int32_t serial = read_config2([](const Config2& doc) { return doc.serial; });
    // The server list option counts only once the stored serial has passed the threshold. At or
    // below it, or when the option holds no usable entry, the built-in server is used.
    if (serial > kSerialThreshold) {
        std::vector<std::string> servers = split_server_list(get_option(kRendezvousServersOption));
        if (!servers.empty()) return servers;
    }
    return {std::string(default_rendezvous_server())};
}

std::vector<std::string> split_server_list(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string_view item =
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                               : comma - start);
        // An entry without a dot is dropped, which also removes empty ones:
        // "a.example,,local,b.example" gives a.example and b.example. Spaces are not trimmed.
        if (item.find('.') != std::string_view::npos) items.emplace_back(item);
        // Must come before the next step, because npos + 1 wraps to 0 and the scan would start
        // over.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

std::int64_t max_server_latency() {
    LatencyTable& table = server_latencies();
    std::lock_guard lock(table.mutex);
    // Kept optional so that a table of negative latencies gives its true maximum, such as -1 for
    // -5 and -1; 0 stands for an empty table.
    std::optional<std::int64_t> largest;
    for (const auto& [server, latency] : table.latencies) {
        if (!largest || latency > *largest) largest = latency;
    }
    return largest.value_or(0);
}

void reset_server_latencies() {
    LatencyTable& table = server_latencies();
    std::lock_guard lock(table.mutex);
    table.latencies = {};
}

// Records the latency, picks the server with the lowest positive one and stores it as the
// preferred server. With a at 30, b at 20 and c at 0 the choice is b.
void update_server_latency(const std::string& server, std::int64_t latency) {
    LatencyTable& table = server_latencies();
    {
        std::lock_guard lock(table.mutex);
        table.latencies.insert_or_assign(server, latency);
    }
    std::optional<std::string> choice;
    {
        std::lock_guard lock(table.mutex);
        std::int64_t bound = std::numeric_limits<std::int64_t>::max();
        for (const auto& [candidate, measured] : table.latencies) {
            // Zero and negative latencies never win. The strict comparison keeps the first name on
            // a tie.
            if (measured > 0 && measured < bound) {
                choice = candidate;
                bound = measured;
            }
        }
    }
    // With no positive latency in the table the stored server stays in place.
    if (!choice) return;
    // The table's mutex must be free at this point: the callback locks it again for the log, and
    // std::mutex is not recursive.
    change_config2([&](Config2& doc) {
        if (doc.rendezvous_server == *choice) return false;
        TW_DEBUG(log::target::config, "Update rendezvous_server in config to {}", *choice);
        // Locking and rendering the table is skipped unless debug output is on. The table may have
        // changed since the choice was made, so the logged values can be newer.
        if (log::enabled(log::Level::Debug, log::target::config)) {
            std::string rendered;
            {
                std::lock_guard lock(table.mutex);
                rendered = render_latencies(table.latencies);
            }
            TW_DEBUG(log::target::config, "{}", rendered);
        }
        doc.rendezvous_server = *choice;
        return true;
    });
}

void set_nat_type(std::int32_t value) {
    // The callback returns true only if it altered the document, so setting the same value again
    // reports no change.
    change_config2([&](Config2& doc) {
        if (doc.nat_type == value) return false;
        doc.nat_type = value;
        return true;
    });
}

std::int32_t get_nat_type() {
    return read_config2([](const Config2& doc) { return doc.nat_type; });
}

void set_serial(std::int32_t value) {
    change_config2([&](Config2& doc) {
        if (doc.serial == value) return false;
        doc.serial = value;
        return true;
    });
}

std::int32_t get_serial() {
    const std::int32_t stored = read_config2([](const Config2& doc) { return doc.serial; });
    // Callers never see a serial below the threshold, while get_rendezvous_servers compares the
    // raw stored value.
    return stored > kSerialThreshold ? stored : kSerialThreshold;
}

}  // namespace qel::config
