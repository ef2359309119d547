// Option layers: the layered lookup, the saving rule of the single and whole-map setters, and
// the merged view, each checked for its answer and for whether the second file was written.
#include "config/options.hpp"

#include <gtest/gtest.h>

#include "config/config2.hpp"
#include "support/config_home.hpp"

namespace qel::config {
namespace {

using test::fill_layer;

class Options : public test::ConfigHome {};

// Seeds the stored layer through a whole-document replace, then forgets the file.
void seed_stored(const OptionMap& stored) {
    // Starting from the current document keeps its other fields as they are, so the replace
    // changes the options alone. Forgetting the file afterwards lets a test take its existence as
    // proof of a later write.
    Config2 doc = get_config2();
    doc.options = stored;
    set_config2(doc);
    test::ConfigHome::forget_file(kConfig2Suffix);
}

// Each case is checked through get_option and through the merged map, which must agree. A layer
// wins by holding the key, not by having a non-empty value, so an empty override still hides a
// stored "s".
TEST_F(Options, LayeredLookupPrefersOverrideThenStoredThenDefault) {
    struct Case {
        const char* name;
        OptionMap override_layer, stored, default_layer;
        std::string expected;
    };
    const Case cases[] = {
        {"none holds the key", {}, {}, {}, ""},
        {"default only", {}, {}, {{"k", "d"}}, "d"},
        {"stored over default", {}, {{"k", "s"}}, {{"k", "d"}}, "s"},
        {"override over stored", {{"k", "o"}}, {{"k", "s"}}, {{"k", "d"}}, "o"},
        {"empty override still wins", {{"k", ""}}, {{"k", "s"}}, {}, ""},
        {"empty stored value hides default", {}, {{"k", ""}}, {{"k", "d"}}, ""},
        {"keys are exact bytes", {}, {{"K", "s"}, {"k_", "t"}}, {{"k-", "d"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill_layer(override_settings(), c.override_layer);
        fill_layer(default_settings(), c.default_layer);
        seed_stored(c.stored);
        EXPECT_EQ(get_option("k"), c.expected);
        auto merged = get_options();
        auto it = merged.find("k");
        // An empty result may mean that no layer holds the key or that the winning value is empty.
        // The merged map may omit the key only in this situation, and if the key is present its
        // value is still compared.
        if (c.expected.empty() && it == merged.end()) continue;
        ASSERT_NE(it, merged.end());
        EXPECT_EQ(it->second, c.expected);
    }
}

// An entry is stored only if no override holds the key and the value is neither empty nor equal to
// the default; otherwise an existing entry is removed. The file is written only when the stored
// map changes, so removing an absent entry or repeating a value writes nothing.
TEST_F(Options, SetOptionFollowsTheSavingTable) {
    struct Case {
        const char* name;
        OptionMap override_layer, default_layer, stored;
        std::string value;
        OptionMap stored_after;
        bool written;
        std::string effective;
    };
    const Case cases[] = {
        {"override present removes a stored entry", {{"k", "o"}}, {}, {{"k", "s"}}, "x", {}, true, "o"},
        {"override present, nothing stored", {{"k", "o"}}, {}, {}, "x", {}, false, "o"},
        {"equal to default removes the entry", {}, {{"k", "d"}}, {{"k", "s"}}, "d", {}, true, "d"},
        {"equal to default, nothing stored", {}, {{"k", "d"}}, {}, "d", {}, false, "d"},
        {"empty value removes the entry", {}, {{"k", "d"}}, {{"k", "s"}}, "", {}, true, "d"},
        {"empty value, nothing stored", {}, {}, {}, "", {}, false, ""},
        {"same value writes nothing", {}, {}, {{"k", "s"}}, "s", {{"k", "s"}}, false, "s"},
        {"new value is stored", {}, {{"k", "d"}}, {}, "n", {{"k", "n"}}, true, "n"},
        {"changed value replaces", {}, {}, {{"k", "s"}, {"o", "1"}}, "n", {{"k", "n"}, {"o", "1"}}, true, "n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fill_layer(override_settings(), c.override_layer);
        fill_layer(default_settings(), c.default_layer);
        seed_stored(c.stored);
        set_option("k", c.value);
        // The document in memory is compared because several cases must leave no file behind to
        // read.
        EXPECT_EQ(get_config2().options, c.stored_after);
        EXPECT_EQ(file_exists(kConfig2Suffix), c.written);
        EXPECT_EQ(get_option("k"), c.effective);
    }
}

// The whole-map setter differs from set_option in keeping empty values: e is stored as "" because
// that differs from its default "ev". It drops fixed, which an override holds, and d, which equals
// its default, and replaces everything stored before, so old disappears.
TEST_F(Options, SetOptionsKeepsEmptyValuesAndDropsWhatTheLayersRefuse) {
    fill_layer(override_settings(), {{"fixed", "o"}});
    fill_layer(default_settings(), {{"d", "dv"}, {"e", "ev"}});
    seed_stored({{"old", "1"}});

    set_options({{"fixed", "x"}, {"d", "dv"}, {"e", ""}, {"n", "nv"}});
    EXPECT_EQ(get_config2().options, (OptionMap{{"e", ""}, {"n", "nv"}}));
    EXPECT_TRUE(file_exists(kConfig2Suffix));
    EXPECT_EQ(get_option("e"), "");   // empty stored value hides the default
    EXPECT_EQ(get_option("d"), "dv");
    EXPECT_EQ(get_option("old"), "");  // a key missing from the map is dropped

    // A map that equals the stored options once filtered writes nothing.
    forget_file(kConfig2Suffix);
    // The overridden key is filtered out before the comparison, which leaves exactly the stored e
    // and n, so the different value "y" does not cause a write.
    set_options({{"e", ""}, {"n", "nv"}, {"fixed", "y"}});
    EXPECT_FALSE(file_exists(kConfig2Suffix));

    auto merged = get_options();
    // Each key shows a different source: fixed comes from the override, d from the default, n from
    // the stored layer, and e is a stored empty value that hides "ev".
    EXPECT_EQ(merged, (OptionMap{{"fixed", "o"}, {"d", "dv"}, {"e", ""}, {"n", "nv"}}));
}

TEST_F(Options, WithoutLayersEveryNonEmptyChangeIsStoredAndSurvivesAReload) {
    set_option("allow-websocket", "Y");
    set_option("a", "1");
    set_option("a", "2");
    // After the reload the values have to come from the file, which shows that the second change
    // to the same key replaced the first one there too.
    reload();
    EXPECT_EQ(get_option("allow-websocket"), "Y");
    EXPECT_EQ(get_option("a"), "2");
    EXPECT_TRUE(option_equals_default("a", "2") == false);
}

// A key missing from the default layer does not equal an empty value, although looking such a key
// up gives "". A default that is present and empty does match.
TEST_F(Options, OptionEqualsDefaultNeedsTheKeyWithTheExactValue) {
    fill_layer(default_settings(), {{"k", "v"}, {"e", ""}});
    EXPECT_TRUE(option_equals_default("k", "v"));
    EXPECT_FALSE(option_equals_default("k", "V"));
    EXPECT_TRUE(option_equals_default("e", ""));
    EXPECT_FALSE(option_equals_default("missing", ""));
}

}  // namespace
}  // namespace qel::config
