// The running service against bare baselines, each as a ratio measured in the same run:
// a push without payload against a bare Unix-socket round trip of the same bytes between two
// processes (goal: within 3x at the median); a push that changes one option against a bare
// write, fsync and rename of a file of the same size (goal: within 1.5x); and the service's
// resident memory idle and after 1,000 pushes (goals: under 8 MiB idle, under 1 MiB growth).
//
// The measuring process must be an admitted peer of "_service": the program places the
// test-key variant of the service and a hard link of itself, named like the application,
// side by side in a temporary directory, starts the service there and runs the benchmarks
// from the link.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/custom_config_signing.hpp"
#include "support/files.hpp"
#include "bytes_codec/frame_codec.hpp"
#include "ipc/message/data.hpp"

// Runs in two stages from one executable. Without the environment variable, main goes to the outer
// stage, which makes the directory, starts the service, waits for its pid file and runs the linked
// copy with the variable set. That copy finds the variable, fills placement() from it and only
// then runs the benchmarks, which reach the service through the socket path held there and
// exchange length-prefixed frames. Back in the outer stage, the service is stopped and the
// directories are removed. Without the two build macros a stub main is compiled instead.
extern char** environ;

#if defined(TW_SERVICE_TEST_KEY_BINARY) && defined(TW_TEST_SECRET_KEY_FILE)

namespace {

namespace fs = std::filesystem;
using qel::test::read_file;
using tarnwick::ipc::ConfigPair;
using tarnwick::ipc::Data;
namespace data = tarnwick::ipc::data;

// Set in the placed copy: "<work directory>\n<application name>\n<service pid>".
constexpr const char* kPlacedEnv = "TW_BENCH_SERVICE_PLACED";
constexpr int kMemoryPushes = 1000;
constexpr int kAnswerTimeoutMs = 10000;

// What both stages know about the run. The outer stage sets it while it lays out the directory,
// the inner one from the variable's three lines. The socket path follows from app alone and lies
// outside root, for example /tmp/TwBench4711-service/ipc_service, which is why run_outer removes
// that directory separately.
struct Placement {
    fs::path root;
    std::string app;
    pid_t service = -1;
    fs::path socket() const { return fs::path("/tmp") / (app + "-service") / "ipc_service"; }
    fs::path home() const { return root / "home"; }
};
Placement& placement() {
    static Placement p;
    return p;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "service benchmark: %s (%s)\n", what, std::strerror(errno));
    std::exit(1);
}

// ---- framed exchange over a blocking socket ----

std::string frame_of(const std::string& body) {
    auto header = qel::bytes_codec::frame_header(body.size());
    if (!header) die("frame too long");
    return std::string(reinterpret_cast<const char*>(header->bytes.data()), header->size) + body;
}

// send may take only part of the bytes, hence the loop, and a call interrupted by a signal is
// repeated. MSG_NOSIGNAL turns a closed peer into an error that die reports; otherwise SIGPIPE
// would end the process without a message.
void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0 && errno != EINTR) die("send failed");
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

void read_exact(int fd, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n == 0) die("peer closed");
        if (n < 0 && errno != EINTR) die("read failed");
        if (n > 0) done += static_cast<std::size_t>(n);
    }
}

std::string read_frame(int fd) {
    char first = 0;
    read_exact(fd, &first, 1);
    // The low two bits of the first byte hold the header length less one; the remaining bits are
    // the body length, low byte first. A 300-byte body gives 300 * 4 + 1 = 1201, or the bytes B1
    // 04: B1 & 3 is 1, so the header has two bytes, 0xB1 + 0x04 * 256 is 1201 again, and shifting
    // right by 2 gives 300.
    const std::size_t header_len = (static_cast<unsigned char>(first) & 3u) + 1;
    char rest[3] = {};
    read_exact(fd, rest, header_len - 1);
    std::uint64_t value = static_cast<unsigned char>(first);
    for (std::size_t i = 1; i < header_len; ++i) value |= std::uint64_t{static_cast<unsigned char>(rest[i - 1])} << (8 * i);
    std::string body(value >> 2, '\0');
    read_exact(fd, body.data(), body.size());
    return body;
}

int connect_service() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = placement().socket().string();
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect failed");
    return fd;
}

// One request and its answer; gives the answer's body.
std::string round_trip(int fd, const std::string& request_frame) {
    write_all(fd, request_frame);
    return read_frame(fd);
}

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it gives the
// upper of the two middle values, index 1000 of 2000. An empty list gives 0, which the ratio
// counters test for before dividing.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class F>
double time_us(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// A child that answers every `request_size`-byte request with `answer` (one bare round trip)
// until the parent closes its end. The child closes the descriptors in `parent_only`, so the
// parent's close is the end of stream it waits for.
pid_t start_echo_child(int fd, std::size_t request_size, const std::string& answer,
                       std::initializer_list<int> parent_only) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    for (int other : parent_only) ::close(other);
    // From here on only the child runs, and it never returns to the caller. It ends through _exit,
    // so the exit handlers and buffered output it inherited from the parent are not run a second
    // time.
    std::string request(request_size, '\0');
    for (;;) {
        std::size_t done = 0;
        while (done < request_size) {
            const ssize_t n = ::read(fd, request.data() + done, request_size - done);
            if (n <= 0) ::_exit(0);
            done += static_cast<std::size_t>(n);
        }
        std::size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = ::write(fd, answer.data() + sent, answer.size() - sent);
            if (n <= 0) ::_exit(0);
            sent += static_cast<std::size_t>(n);
        }
    }
}

// The frame is made once and reused, so the timed round trips contain no encoding of the request,
// and its size tells the echo child how much to read per request.
const std::string& ack_frame() {
    static const std::string f = frame_of(tarnwick::ipc::write_data_json(Data(data::SyncConfig{})));
    return f;
}

// The documents the service holds, from a push without payload.
ConfigPair held_documents(int fd) {
    const std::string body = round_trip(fd, ack_frame());
    auto message = tarnwick::ipc::read_data_json(body);
    if (!message) die("no message in the answer");
    auto* sync = std::get_if<data::SyncConfig>(&*message);
    if (sync == nullptr || !sync->value) die("the answer carries no documents");
    return *sync->value;
}

// docs is taken by value because the option is changed in it. Callers pass a different value each
// time, so that every push really changes one option.
std::string push_frame(ConfigPair docs, int value) {
    docs.second.options["bench-toggle"] = std::to_string(value);
    return frame_of(tarnwick::ipc::write_data_json(Data(data::SyncConfig{std::move(docs)})));
}

std::uint64_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmRSS:    5120 kB"; strtoull skips the blanks after the
        // six-character label and stops at the unit. A result of 0 means that the process or the
        // line was not found.
        if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// ---- the benchmarks ----

void BM_ResidentMemoryIdleAndAfterPushes(benchmark::State& state) {
    const pid_t service = placement().service;
    for (auto _ : state) {
        // Taken before this benchmark connects. It is also registered first, so in the default
        // order no other benchmark has used the service yet.
        const std::uint64_t idle = resident_kib(service);
        const int fd = connect_service();
        const ConfigPair docs = held_documents(fd);
        for (int i = 0; i < kMemoryPushes; ++i) round_trip(fd, push_frame(docs, i));
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::uint64_t after = resident_kib(service);
        state.counters["idle_KiB"] = static_cast<double>(idle);
        state.counters["after_1000_pushes_KiB"] = static_cast<double>(after);
        // Converted before subtracting, as unsigned values would wrap to a huge number if the
        // service had shrunk. The growth goal below adds to idle instead, for the same reason.
        state.counters["growth_KiB"] = static_cast<double>(after) - static_cast<double>(idle);
        state.counters["idle_goal_met"] = idle < 8 * 1024;
        state.counters["growth_goal_met"] = after < idle + 1024;
    }
}
BENCHMARK(BM_ResidentMemoryIdleAndAfterPushes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PushWithoutPayloadVsBareRoundTrip(benchmark::State& state) {
    const int service_fd = connect_service();
    const std::string answer = round_trip(service_fd, ack_frame());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair failed");
    // The child gets the answer with its header put back, so both sides carry the same bytes. It
    // has to close pair[0]: while it held that end itself, the parent's close would give no end of
    // stream, and the waitpid after the loop would not return.
    const pid_t echo = start_echo_child(pair[1], ack_frame().size(), frame_of(answer), {pair[0], service_fd});
    ::close(pair[1]);
    std::vector<double> service_us, bare_us;
    for (auto _ : state) {
        service_us.push_back(time_us([&] { benchmark::DoNotOptimize(round_trip(service_fd, ack_frame())); }));
        bare_us.push_back(time_us([&] { benchmark::DoNotOptimize(round_trip(pair[0], ack_frame())); }));
    }
    ::close(pair[0]);
    ::close(service_fd);
    ::waitpid(echo, nullptr, 0);
    const double s = median(service_us), b = median(bare_us);
    state.counters["service_median_us"] = s;
    state.counters["bare_median_us"] = b;
    state.counters["ratio"] = b > 0 ? s / b : 0;
    state.counters["goal_3x_met"] = b > 0 && s / b <= 3.0;
}
BENCHMARK(BM_PushWithoutPayloadVsBareRoundTrip)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_OneOptionPushVsBareFileReplace(benchmark::State& state) {
    const int fd = connect_service();
    const ConfigPair docs = held_documents(fd);
    // Puts the option into the documents before the file size is read below. The loop starts at 0,
    // so its first push changes the value too.
    round_trip(fd, push_frame(docs, -1));
    // The bare baseline writes a file of the second document's size beside it.
    fs::path second;
    for (const auto& e : fs::recursive_directory_iterator(placement().home() / "Library" / "Preferences")) {
        if (e.path().filename() == placement().app + "2.toml") second = e.path();
    }
    if (second.empty()) die("second document file not found");
    const std::string content(fs::file_size(second), 'x');
    const fs::path target = second.parent_path() / "bare.toml", temp = second.parent_path() / "bare.toml.tmp";
    std::vector<double> service_us, bare_us;
    int value = 0;
    for (auto _ : state) {
        const std::string push = push_frame(docs, value++);
        service_us.push_back(time_us([&] { benchmark::DoNotOptimize(round_trip(fd, push)); }));
        bare_us.push_back(time_us([&] {
            const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out < 0 || ::write(out, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
                ::fsync(out) != 0 || ::close(out) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
                die("bare file replace failed");
            }
        }));
    }
    ::close(fd);
    const double s = median(service_us), b = median(bare_us);
    state.counters["service_median_us"] = s;
    state.counters["bare_median_us"] = b;
    state.counters["ratio"] = b > 0 ? s / b : 0;
    state.counters["goal_1.5x_met"] = b > 0 && s / b <= 1.5;
}
BENCHMARK(BM_OneOptionPushVsBareFileReplace)->Iterations(300)->Unit(benchmark::kMicrosecond);

// ---- placement: the outer process sets up, starts the service and runs the placed copy ----

std::string signed_custom_config(const std::string& app) {
    auto text = qel::test::signed_custom_config(TW_TEST_SECRET_KEY_FILE, app);
    if (!text) die("test secret key unreadable");
    return *text;
}

pid_t spawn(const std::string& program, char** argv, const std::vector<std::string>& extra_env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "HOME=", 5) != 0) entries.emplace_back(*e);
    }
    entries.push_back("HOME=" + placement().home().string());
    entries.insert(entries.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    // The environment is ready before the fork, so the child has nothing to do but execve. The
    // pointers lead into entries, which must not grow once they are taken.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

int run_outer(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "service benchmark: the service admits only root peers here; run as root\n");
        return 0;
    }
    if (sodium_init() < 0) die("sodium_init");
    Placement& p = placement();
    std::string pattern = (fs::temp_directory_path() / "tw-bench-service-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
    p.root = pattern;
    // The pid gives runs going on at the same time different names, and so different socket
    // directories.
    p.app = "TwBench" + std::to_string(::getpid());
    fs::create_directories(p.root / "bin");
    fs::create_directories(p.root / "Resources");
    fs::create_directories(p.home());
    fs::create_hard_link(TW_SERVICE_TEST_KEY_BINARY, p.root / "bin" / "service");
    // A hard link, as /proc/self/exe resolves a symbolic link to its target and would lose the new
    // name. Both links need the temporary directory to be on the same file system as the binaries.
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), p.root / "bin" / p.app);
    // The temporary stream is destroyed at the end of the statement, so the file is written out
    // and closed before the service starts.
    std::ofstream(p.root / "Resources" / "custom.txt") << signed_custom_config(p.app) << "\n";

    std::string service_path = (p.root / "bin" / "service").string();
    char* service_argv[] = {service_path.data(), nullptr};
    p.service = spawn(service_path, service_argv, {});
    const fs::path pid_file = p.socket().string() + ".pid";
    // Comparing with the spawned pid ignores a file left by another process. About 3000 waits of
    // 10 ms give the service some 30 seconds.
    for (int i = 0; read_file(pid_file) != std::to_string(p.service); ++i) {
        if (i > 3000) die("the service did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle before the idle figure

    const std::string placed = p.root.string() + "\n" + p.app + "\n" + std::to_string(p.service);
    // Passing the arguments on lets benchmark flags given to the outer process reach the inner
    // one; only argv[0] is replaced.
    std::vector<char*> inner_argv(argv, argv + argc);
    std::string inner_path = (p.root / "bin" / p.app).string();
    inner_argv[0] = inner_path.data();
    inner_argv.push_back(nullptr);
    const pid_t inner = spawn(inner_path, inner_argv.data(), {std::string(kPlacedEnv) + "=" + placed});
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::kill(p.service, SIGTERM);
    ::waitpid(p.service, nullptr, 0);
    // With ec a failed removal does not throw, and the inner run's exit status is still returned.
    std::error_code ec;
    fs::remove_all(p.root, ec);
    fs::remove_all(p.socket().parent_path(), ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* placed = std::getenv(kPlacedEnv);
    if (placed == nullptr) return run_outer(argc, argv);
    std::istringstream in(placed);
    std::string root, app, pid;
    std::getline(in, root);
    std::getline(in, app);
    std::getline(in, pid);
    placement().root = root;
    placement().app = app;
    placement().service = static_cast<pid_t>(std::stol(pid));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

#else

int main() {
    std::fprintf(stderr, "service benchmark: needs the tests' build (the test-key service variant)\n");
    return 0;
}

#endif
