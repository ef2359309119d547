// Local settings document: lenient reading, carried fields written back, and the local option
// accessors with the "lang" = "default" rule.
#include "config/local_settings.hpp"

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "support/config_home.hpp"

namespace qel::config {
namespace {

using test::fill_layer;

class Local : public test::ConfigHome {};

// The table header has to come last, because TOML assigns every key after it to that table. This
// is also why a test that adds a top-level key puts it in front of this text.
const std::string kCarried =
    "remote_id = '123456789'\nkb_layout_type = 'ISO'\nsize = [1, -2, 3, 4]\n"
    "fav = ['a', 'b']\n[ui_flutter]\nwin = 'x'\n";

// Each case spoils one field of a complete document and expects only that field to fall back to
// its default, with nothing logged. One bad element discards its whole array: fav = ['a', 2] gives
// an empty list, not {"a"}.
TEST_F(Local, LenientReadingPerField) {
    LocalSettings full;
    full.remote_id = "123456789";
    full.kb_layout_type = "ISO";
    full.size = {1, -2, 3, 4};
    full.fav = {"a", "b"};
    full.ui_flutter = {{"win", "x"}};
    struct Case {
        const char* name;
        std::string toml;
        LocalSettings expected;
    };
    // Copies the full document and applies one change, so each expected value states just its
    // difference from the complete case. The value 2147483648 used below is one above the largest
    // signed 32-bit integer.
    auto with = [&](auto change) {
        LocalSettings doc = full;
        change(doc);
        return doc;
    };
    const Case cases[] = {
        {"all fields", kCarried, full},
        {"size of three", "remote_id = '123456789'\nkb_layout_type = 'ISO'\nsize = [1, 2, 3]\n"
                          "fav = ['a', 'b']\n[ui_flutter]\nwin = 'x'\n",
         with([](LocalSettings& d) { d.size = {0, 0, 0, 0}; })},
        {"size beyond 32 bits", "remote_id = '123456789'\nkb_layout_type = 'ISO'\n"
                                "size = [1, 2, 3, 2147483648]\nfav = ['a', 'b']\n[ui_flutter]\nwin = 'x'\n",
         with([](LocalSettings& d) { d.size = {0, 0, 0, 0}; })},
        {"fav with a number", "remote_id = '123456789'\nkb_layout_type = 'ISO'\nsize = [1, -2, 3, 4]\n"
                              "fav = ['a', 2]\n[ui_flutter]\nwin = 'x'\n",
         with([](LocalSettings& d) { d.fav.clear(); })},
        {"unknown key and text given a number", "remote_id = 5\nzzz = 1\nkb_layout_type = 'ISO'\n"
                                                "size = [1, -2, 3, 4]\nfav = ['a', 'b']\n[ui_flutter]\nwin = 'x'\n",
         with([](LocalSettings& d) { d.remote_id.clear(); })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kLocalSettingsSuffix, c.toml);
        log::ScopedCapture capture;
        EXPECT_EQ(load_local_settings(), c.expected);
        EXPECT_TRUE(capture.sink().records().empty());
    }
    // A duplicate key is a syntax error and not a bad field, so leniency ends here: the whole
    // document becomes the default one and the error is logged.
    write_file(kLocalSettingsSuffix, "remote_id = 'a'\nremote_id = 'b'\n");
    log::ScopedCapture capture;
    EXPECT_EQ(load_local_settings(), LocalSettings{});
    EXPECT_TRUE(capture.sink().contains("Bad TOML data"));
}

// Changing one option rewrites the whole file, so fields this code merely carries must be read and
// written back with it. A key that LocalSettings has no field for is lost in that rewrite.
TEST_F(Local, CarriedFieldsSurviveEveryStoreAndUnknownKeysVanish) {
    write_file(kLocalSettingsSuffix, "stray = 'x'\n" + kCarried);
    reload();
    const LocalSettings before = load_local_settings();
    set_local_option("k", "v");
    LocalSettings after = load_local_settings();
    EXPECT_EQ(after.options, (OptionMap{{"k", "v"}}));
    // The file held no options before the change, so emptying them here leaves the carried fields
    // as the only possible difference.
    after.options.clear();
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_file(kLocalSettingsSuffix).find("stray"), std::string::npos);
}

// Setting lang to "default" stores an empty string, which hides the default layer: with a default
// of "de" the effective value becomes "", not "de". If the default layer itself holds "default",
// the entry is removed instead, and an override blocks the change altogether. Other keys and other
// spellings such as "Default" follow the ordinary rule.
TEST_F(Local, SetLocalOptionFollowsTheSavingRuleWithTheLangException) {
    struct Case {
        const char* name;
        OptionMap override_layer, default_layer, stored;
        std::string key, value;
        OptionMap stored_after;
        bool written;
        std::string effective;
    };
    const Case cases[] = {
        {"lang default stores empty", {}, {{"lang", "de"}}, {}, "lang", "default", {{"lang", ""}}, true, ""},
        {"lang default writes even when already empty", {}, {}, {{"lang", ""}}, "lang", "default", {{"lang", ""}}, true, ""},
        {"lang default equal to the default layer removes", {}, {{"lang", "default"}}, {{"lang", "fr"}}, "lang", "default", {}, true, "default"},
        {"lang default equal to the default layer, none stored", {}, {{"lang", "default"}}, {}, "lang", "default", {}, false, "default"},
        {"lang fixed by override", {{"lang", "it"}}, {}, {}, "lang", "default", {}, false, "it"},
        {"Default is an ordinary value", {}, {}, {}, "lang", "Default", {{"lang", "Default"}}, true, "Default"},
        {"same value writes nothing", {}, {}, {{"k", "v"}}, "k", "v", {{"k", "v"}}, false, "v"},
        {"empty value for an absent key", {}, {{"k", "d"}}, {}, "k", "", {}, false, "d"},
        {"empty value removes", {}, {{"k", "d"}}, {{"k", "v"}}, "k", "", {}, true, "d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The layers are emptied first so that values from the previous case cannot affect the
        // seeding of this one.
        fill_layer(override_local_settings(), {});
        fill_layer(default_local_settings(), {});
        LocalSettings seed;
        seed.options = c.stored;
        store_local_settings(seed);
        reload();
        // The seed is already loaded in memory at this point, so removing its file makes the later
        // existence check show whether set_local_option itself wrote.
        forget_file(kLocalSettingsSuffix);
        fill_layer(override_local_settings(), c.override_layer);
        fill_layer(default_local_settings(), c.default_layer);

        set_local_option(c.key, c.value);
        EXPECT_EQ(file_exists(kLocalSettingsSuffix), c.written);
        // Without a write there is no file to compare, even where the options in memory are not
        // empty, as in the case that sets the same value again.
        if (c.written) {
            EXPECT_EQ(load_local_settings().options, c.stored_after);
        }
        EXPECT_EQ(get_local_option(c.key), c.effective);
    }
}

// Lookups alone must not create the file. The first stored change does, and with read and write
// access for the owner only, so the mode is compared against the full permission mask.
TEST_F(Local, NoFileGivesTheLayersAndTheFirstChangeCreatesIt) {
    fill_layer(default_local_settings(), {{"d", "dv"}});
    EXPECT_EQ(get_local_option("d"), "dv");
    EXPECT_EQ(get_local_option("x"), "");
    EXPECT_FALSE(file_exists(kLocalSettingsSuffix));
    set_local_option("x", "1");
    EXPECT_TRUE(file_exists(kLocalSettingsSuffix));
    EXPECT_EQ(std::filesystem::status(file(kLocalSettingsSuffix)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace qel::config
