// Key-code lookups: a character on a layout already in the cache, a character that skips the
// layout, and building one layout's keyboard map (128 key translations).
#include <benchmark/benchmark.h>

#include "macos/macos_impl/input_injector.hpp"
#include "standin/fake/text_input_sources.hpp"

namespace {

using vantro::macos::InputInjector;

void BM_CharToKeycodeCachedLayout(benchmark::State& state) {
    standin::fake::ScopedTextInputSources us_layout;  // a layout is current, as on a Mac
    InputInjector injector;
    vantro::macos::char_to_keycode(injector, U'k');  // builds the layout's map once
    for (auto _ : state) {
        benchmark::DoNotOptimize(vantro::macos::char_to_keycode(injector, U'k'));
    }
}
BENCHMARK(BM_CharToKeycodeCachedLayout);

void BM_CharToKeycodeDigit(benchmark::State& state) {
    InputInjector injector;
    for (auto _ : state) {
        benchmark::DoNotOptimize(vantro::macos::char_to_keycode(injector, U'5'));
    }
}
BENCHMARK(BM_CharToKeycodeDigit);

void BM_CreateKeyboardMap(benchmark::State& state) {
    auto layout = standin::fake::ScriptedLayout::us();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vantro::macos::create_keyboard_map(standin::fake::kUsLayoutId, *layout));
    }
}
BENCHMARK(BM_CreateKeyboardMap);

}  // namespace

BENCHMARK_MAIN();
