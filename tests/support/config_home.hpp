// Test fixture for the process-wide configuration state: a temporary home, the process state
// reset, an application name of its own and freshly loaded documents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "config/config2.hpp"
#include "config/local_settings.hpp"
#include "config/options.hpp"
#include "config/paths.hpp"
#include "config/rendezvous.hpp"
#include "config/store.hpp"
#include "support/files.hpp"
#include "support/process_state.hpp"
#include "support/temp_home.hpp"

namespace qel::test {

inline void fill_layer(config::OptionLayer& layer, config::OptionMap map) {
    std::unique_lock lock(layer.mutex);
    layer.map = std::move(map);
}

class ConfigHome : public ::testing::Test {
public:
    void SetUp() override {
        setenv("HOME", home_.path().c_str(), 1);
        reset_process_state();
        config::set_app_name(unique_name("cfg"));
        reload();
    }

    // A retry left by this test would write into its home once it is removed.
    void TearDown() override { config::detail::reset_store_retries_for_testing(); }

    // A new load from the files, as a fresh process would do.
    static void reload() {
        config::detail::reload_config2_for_testing();
        config::detail::reload_local_settings_for_testing();
    }

    static std::filesystem::path file(std::string_view suffix) {
        return config::config_file_path(suffix);
    }

    static std::string read_file(std::string_view suffix) { return qel::test::read_file(file(suffix)); }

    static void write_file(std::string_view suffix, const std::string& text) {
        std::filesystem::create_directories(file(suffix).parent_path());
        std::ofstream(file(suffix)) << text;
    }

    // Removes the file so that a following call shows whether it wrote one.
    static void forget_file(std::string_view suffix) { std::filesystem::remove(file(suffix)); }
    static bool file_exists(std::string_view suffix) { return std::filesystem::exists(file(suffix)); }

private:
    TempDir home_;
};

}  // namespace qel::test
