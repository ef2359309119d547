// Proxy setting: precedence of the override layer, the stored proxy and the default layer,
// and the saving rules of set_socks with whether the second file was written.
#include "config/socks.hpp"

#include <gtest/gtest.h>

#include "config/config2.hpp"
#include "support/config_home.hpp"

namespace qel::config {
namespace {

using test::fill_layer;

class Socks : public test::ConfigHome {
public:
    // Puts the proxy into the second document through the normal setter, then drops the file that
    // this wrote, so a later file_exists tells only whether set_socks wrote.
    static void seed_stored(std::optional<Socks5Server> socks) {
        Config2 doc = get_config2();
        doc.socks = std::move(socks);
        set_config2(doc);
        forget_file(kConfig2Suffix);
    }
};

const Socks5Server kStored{"socks5://stored:1080", "su", "sp"};

TEST_F(Socks, EffectiveProxyComesFromOverrideThenStoredThenDefault) {
    struct Case {
        const char* name;
        OptionMap override_layer, default_layer;
        std::optional<Socks5Server> stored, expected;
    };
    // Presence of proxy-url decides whether a layer counts, not its content: an empty url in the
    // override layer still hides kStored and gives an empty Socks5Server, while a lone
    // proxy-username falls through to kStored.
    const Case cases[] = {
        {"nothing anywhere", {}, {}, std::nullopt, std::nullopt},
        {"override url only", {{"proxy-url", "http://o:1"}}, {}, kStored, Socks5Server{"http://o:1", "", ""}},
        {"empty override url is still fixed", {{"proxy-url", ""}}, {}, kStored, Socks5Server{}},
        {"override without url does not count", {{"proxy-username", "u"}}, {}, kStored, kStored},
        {"stored over default", {}, {{"proxy-url", "http://d:1"}}, kStored, kStored},
        {"default when nothing stored",
         {},
         {{"proxy-url", "http://d:1"}, {"proxy-username", "du"}, {"proxy-password", "dp"}},
         std::nullopt,
         Socks5Server{"http://d:1", "du", "dp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both layers are filled in each case, also with an empty map. The case with only a
        // username would not reach kStored if the proxy-url of the case before it were still
        // there.
        fill_layer(override_settings(), c.override_layer);
        fill_layer(default_settings(), c.default_layer);
        seed_stored(c.stored);
        EXPECT_EQ(get_socks(), c.expected);
    }
}

TEST_F(Socks, SetSocksSavingRules) {
    const OptionMap full_default{
        {"proxy-url", "http://d:1"}, {"proxy-username", "du"}, {"proxy-password", "dp"}};
    struct Case {
        const char* name;
        OptionMap override_layer, default_layer;
        // `given` is the argument of set_socks, with nullopt asking for removal; `stored_after` is
        // read from the document itself, so override and default values cannot mask it.
        std::optional<Socks5Server> stored, given, stored_after;
        bool written;
    };
    const Case cases[] = {
        {"fixed by override", {{"proxy-url", "http://o:1"}}, {}, kStored, std::nullopt, kStored, false},
        {"equal to the full default", {}, full_default, std::nullopt, Socks5Server{"http://d:1", "du", "dp"}, std::nullopt, false},
        {"password differs from default", {}, full_default, std::nullopt, Socks5Server{"http://d:1", "du", "x"}, Socks5Server{"http://d:1", "du", "x"}, true},
        {"default with url only counts as different",
         {}, {{"proxy-url", "http://d:1"}}, std::nullopt, Socks5Server{"http://d:1", "", ""}, Socks5Server{"http://d:1", "", ""}, true},
        {"equal to stored", {}, {}, kStored, kStored, kStored, false},
        {"absent removes stored", {}, {}, kStored, std::nullopt, std::nullopt, true},
        {"absent over absent", {}, {}, std::nullopt, std::nullopt, std::nullopt, false},
        {"stored replaced even when equal to default", {}, full_default, kStored, Socks5Server{"http://d:1", "du", "dp"}, Socks5Server{"http://d:1", "du", "dp"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The override layer is emptied before seeding and filled after it, so no override of the
        // previous case is in force while the starting value goes in.
        fill_layer(override_settings(), {});
        seed_stored(c.stored);
        fill_layer(override_settings(), c.override_layer);
        fill_layer(default_settings(), c.default_layer);
        set_socks(c.given);
        EXPECT_EQ(get_config2().socks, c.stored_after);
        EXPECT_EQ(file_exists(kConfig2Suffix), c.written);
    }
}

TEST(SocksFromOptions, NeedsProxyUrlAndFillsMissingKeysWithEmptyText) {
    // A username without a url gives no proxy at all, which is why such a layer is passed over in
    // the precedence cases above.
    EXPECT_EQ(socks_from_options({{"proxy-username", "u"}}), std::nullopt);
    EXPECT_EQ(socks_from_options({{"proxy-url", "socks5://h:1"}, {"proxy-password", "p"}}),
              (Socks5Server{"socks5://h:1", "", "p"}));
}

}  // namespace
}  // namespace qel::config
