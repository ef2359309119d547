// Cost of one layered option lookup, which probes the three layers in place and copies only
// the winning value, against the merged view that copies every layer.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "config/config2.hpp"
#include "config/options.hpp"

namespace {

// Keys per layer: a generous custom client configuration.
constexpr int kKeysPerLayer = 200;

// A function-local static rather than a local of prepare(), because the exit handler takes no
// captures and still has to reach the path. It is constructed before the handler is registered, so
// the handler runs before the string is destroyed.
std::string& bench_home() {
    static std::string home;
    return home;
}

void prepare() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string& home = bench_home();
        home = (std::filesystem::temp_directory_path() / "tw-bench-XXXXXX").string();
        if (mkdtemp(home.data()) == nullptr) std::abort();
        // HOME is replaced before the config calls below, so a file located through it lands in
        // the temporary directory.
        setenv("HOME", home.c_str(), 1);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(bench_home(), ec);
        });
        // The three layers share no key, 600 in all, so a key is found in one layer at most.
        qel::config::OptionMap overrides, defaults, stored;
        for (int i = 0; i < kKeysPerLayer; ++i) {
            overrides.emplace("override-key-" + std::to_string(i), "o");
            defaults.emplace("default-key-" + std::to_string(i), "d");
            stored.emplace("stored-key-" + std::to_string(i), "s");
        }
        {
            std::unique_lock lock(qel::config::override_settings().mutex);
            qel::config::override_settings().map = overrides;
        }
        {
            std::unique_lock lock(qel::config::default_settings().mutex);
            qel::config::default_settings().map = defaults;
        }
        // Reading the document first keeps its other fields; only options is replaced.
        qel::config::Config2 doc = qel::config::get_config2();
        doc.options = stored;
        qel::config::set_config2(doc);
    });
}

// Key 150 exists because each layer runs from 0 to 199.
void BM_GetOptionFromDefaultLayer(benchmark::State& state) {
    prepare();
    for (auto _ : state) benchmark::DoNotOptimize(qel::config::get_option("default-key-150"));
}
BENCHMARK(BM_GetOptionFromDefaultLayer);

// A key found nowhere can be ruled out only after every layer has been tried.
void BM_GetOptionMissing(benchmark::State& state) {
    prepare();
    for (auto _ : state) benchmark::DoNotOptimize(qel::config::get_option("no-such-key"));
}
BENCHMARK(BM_GetOptionMissing);

void BM_GetOptionsMerged(benchmark::State& state) {
    prepare();
    for (auto _ : state) benchmark::DoNotOptimize(qel::config::get_options());
}
BENCHMARK(BM_GetOptionsMerged);

}  // namespace

BENCHMARK_MAIN();
