// Second configuration document: lenient reading per member with "socks" as the strict one,
// the written form, sealing of its secrets across a fresh load, and the whole-document replace.
#include "config/config2.hpp"

#include <gtest/gtest.h>

#include "config/rendezvous.hpp"
#include "failing_stores.hpp"
#include "lib/log.hpp"
#include "support/config_home.hpp"

namespace qel::config {
namespace {

// Drives the second document between its file and its copy in memory. load_config2 shows what the
// file itself holds, with secrets still sealed, while get_config2 shows the held document with
// secrets opened, and many checks compare the two. Tests that write a file by hand and then look
// at the held document call reload in between. Others remove the file and look whether it comes
// back, which tells a call that stored from one that did not.
class Config2Doc : public test::ConfigHome {};

TEST_F(Config2Doc, LenientReadingGivesEachBadMemberItsDefault) {
    struct Case {
        const char* name;
        std::string toml;
        Config2 expected;
    };
    // The document that a row gives when each of its members fits; nat_type and serial are spelled
    // out by the rows themselves.
    Config2 base;
    base.rendezvous_server = "r.example";
    base.nat_type = 1;
    base.serial = 9;
    base.trusted_devices = "sealed-list";
    base.options = {{"a", "1"}};
    // The text ends inside the [options] table, so a row puts its own top-level keys in front of
    // it. Added behind it they would be read as options.
    const std::string tail = "rendezvous_server = 'r.example'\n"
                             "trusted_devices = 'sealed-list'\n[options]\na = '1'\n";
    // Works on a copy of base, so a row states only what differs and cannot affect the next one.
    auto with = [&](auto change) {
        Config2 doc = base;
        change(doc);
        return doc;
    };
    // For example, 2147483648 is one above the largest signed 32-bit number, so nat_type falls
    // back to 0 while serial in the same file stays 9.
    const Case cases[] = {
        {"all members fit", "nat_type = 1\nserial = 9\n" + tail, base},
        {"nat_type beyond 32 bits", "nat_type = 2147483648\nserial = 9\n" + tail,
         with([](Config2& d) { d.nat_type = 0; })},
        {"serial as text and fraction", "nat_type = 1.5\nserial = '9'\n" + tail,
         with([](Config2& d) { d.nat_type = 0; d.serial = 0; })},
        {"text member given a number", "nat_type = 1\nserial = 9\nunlock_pin = 5\n" + tail, base},
        {"socks table with only proxy", "nat_type = 1\nserial = 9\nsocks = { proxy = 'p' }\n" + tail,
         with([](Config2& d) { d.socks = Socks5Server{"p", "", ""}; })},
        {"socks member of the wrong kind",
         "nat_type = 1\nserial = 9\nsocks = { proxy = 1, username = 'u', x = 'y' }\n" + tail,
         with([](Config2& d) { d.socks = Socks5Server{"", "u", ""}; })},
        {"socks as a short array", "nat_type = 1\nserial = 9\nsocks = ['p', 'u']\n" + tail,
         with([](Config2& d) { d.socks = Socks5Server{"p", "u", ""}; })},
        {"socks as a full array", "nat_type = 1\nserial = 9\nsocks = ['p', 'u', 'w']\n" + tail,
         with([](Config2& d) { d.socks = Socks5Server{"p", "u", "w"}; })},
        {"one bad option empties the map",
         "nat_type = 1\nserial = 9\nrendezvous_server = 'r.example'\n"
         "trusted_devices = 'sealed-list'\n[options]\na = '1'\nb = 2\n",
         with([](Config2& d) { d.options.clear(); })},
        {"unknown keys are skipped", "nat_type = 1\nserial = 9\nextra = [1, 2]\n" + tail, base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(kConfig2Suffix, c.toml);
        log::ScopedCapture capture;
        EXPECT_EQ(load_config2(), c.expected);
        // Falling back to a default is silent: a single log record of any kind fails the row.
        EXPECT_TRUE(capture.sink().records().empty());
    }
}

TEST_F(Config2Doc, StrictSocksAndSyntaxErrorsFailTheWholeFile) {
    // The first three rows are valid TOML with a socks value of an unfit shape; the fourth repeats
    // a key and the fifth lacks a value, which TOML itself forbids.
    const std::string failing[] = {
        "serial = 9\nsocks = 5\n[options]\na = '1'\n",
        "serial = 9\nsocks = 'text'\n",
        "serial = 9\nsocks = ['a', 'b', 'c', 'd']\n",
        "serial = 9\nserial = 10\n",
        "serial = \n",
    };
    for (const std::string& toml : failing) {
        SCOPED_TRACE(toml);
        write_file(kConfig2Suffix, toml);
        log::ScopedCapture capture;
        // The readable serial of 9 is lost as well, since one strict failure gives the default
        // document and not a partial one.
        EXPECT_EQ(load_config2(), Config2{});
        EXPECT_TRUE(capture.sink().contains("Bad TOML data"));
    }
}

TEST_F(Config2Doc, WrittenFormHasSocksOnlyWhenPresentAndDropsUnknownKeys) {
    write_file(kConfig2Suffix, "serial = 4\nstray = 'x'\n");
    reload();
    // The setter writes the whole document out from its known members, so the stray key is gone
    // after the first store.
    set_serial(5);
    std::string text = read_file(kConfig2Suffix);
    EXPECT_EQ(text.find("stray"), std::string::npos);
    EXPECT_EQ(text.find("socks"), std::string::npos);
    EXPECT_EQ(load_config2().serial, 5);

    Config2 doc = get_config2();
    doc.socks = Socks5Server{"socks5://h:1", "", ""};
    ASSERT_TRUE(set_config2(doc));
    text = read_file(kConfig2Suffix);
    EXPECT_NE(text.find("[socks]"), std::string::npos);
    EXPECT_NE(text.find("username"), std::string::npos);  // all three keys always written
    EXPECT_NE(text.find("password"), std::string::npos);
}

TEST_F(Config2Doc, EverySecretIsSealedInTheFileAndReadBackByAFreshLoad) {
    Config2 doc;
    doc.rendezvous_server = "r.example:21116";
    doc.nat_type = 2;
    doc.serial = 12;
    doc.unlock_pin = "pin-4711-unlock";
    doc.trusted_devices = "00already-sealed-by-its-owner";
    doc.socks = Socks5Server{"socks5://127.0.0.1:1080", "proxy-user", "proxy-secret-pw"};
    doc.options = {{"allow-websocket", "Y"}, {"k", "v"}};
    ASSERT_TRUE(set_config2(doc));
    EXPECT_EQ(get_config2(), doc);  // plain in memory

    const std::string text = read_file(kConfig2Suffix);
    EXPECT_EQ(text.find("pin-4711-unlock"), std::string::npos);
    EXPECT_EQ(text.find("proxy-secret-pw"), std::string::npos);
    EXPECT_NE(text.find("00already-sealed-by-its-owner"), std::string::npos);  // carried as is

    // Read straight from the file, so the secrets appear here in their sealed form with the "00"
    // prefix.
    const Config2 on_disk = load_config2();
    EXPECT_TRUE(on_disk.unlock_pin.starts_with("00"));
    ASSERT_TRUE(on_disk.socks);
    EXPECT_TRUE(on_disk.socks->password.starts_with("00"));

    reload();
    EXPECT_EQ(get_config2(), doc);
    EXPECT_EQ(read_file(kConfig2Suffix), text);  // sealed secrets opened, nothing rewritten

    // A further store with unchanged secrets keeps the sealed texts byte for byte.
    set_nat_type(1);
    const Config2 again = load_config2();
    EXPECT_EQ(again.unlock_pin, on_disk.unlock_pin);
    EXPECT_EQ(again.socks->password, on_disk.socks->password);

    // A changed secret is sealed anew.
    doc = get_config2();
    doc.unlock_pin = "new-pin";
    ASSERT_TRUE(set_config2(doc));
    EXPECT_NE(load_config2().unlock_pin, on_disk.unlock_pin);
    // The proxy password did not change, so its sealed text survives the new sealing of the pin
    // beside it.
    EXPECT_EQ(load_config2().socks->password, on_disk.socks->password);
}

TEST_F(Config2Doc, PlainSecretsOfAnOlderFileAreSealedAtFirstUse) {
    write_file(kConfig2Suffix,
               "unlock_pin = 'plain-pin'\nserial = 7\n"
               "[socks]\nproxy = 'http://127.0.0.1:3128'\nusername = 'u'\npassword = 'plain-pw'\n");
    reload();
    const Config2 doc = get_config2();
    EXPECT_EQ(doc.unlock_pin, "plain-pin");
    ASSERT_TRUE(doc.socks);
    EXPECT_EQ(doc.socks->password, "plain-pw");
    EXPECT_EQ(doc.serial, 7);

    // No setter has run since the plain file was written, so loading it was enough to replace the
    // plain secrets.
    const std::string text = read_file(kConfig2Suffix);
    EXPECT_EQ(text.find("plain-pin"), std::string::npos);
    EXPECT_EQ(text.find("plain-pw"), std::string::npos);
    reload();
    EXPECT_EQ(get_config2(), doc);
}

TEST_F(Config2Doc, SealedTextThatDoesNotOpenStaysAsItIs) {
    // Looks sealed (Base64 of 20 bytes) but was sealed elsewhere: kept, never sealed twice.
    const std::string foreign = "00AAECAwQFBgcICQoLDA0ODxAREhM=";
    const std::string text = "unlock_pin = '" + foreign + "'\n";
    write_file(kConfig2Suffix, text);
    reload();
    EXPECT_EQ(get_config2().unlock_pin, foreign);
    EXPECT_EQ(read_file(kConfig2Suffix), text);  // not rewritten at first use
    set_serial(8);
    // Storing for another member's sake writes the pin out too, and it must come out unchanged; a
    // second sealing would give a different text.
    EXPECT_EQ(load_config2().unlock_pin, foreign);
}

TEST_F(Config2Doc, SetConfig2ReplacesOnlyWhenDifferent) {
    Config2 doc = get_config2();
    // An equal document returns false and creates no file, even though none exists yet.
    EXPECT_FALSE(set_config2(doc));
    EXPECT_FALSE(file_exists(kConfig2Suffix));

    doc.options = {{"b", "2"}, {"a", "1"}};
    EXPECT_TRUE(set_config2(doc));
    EXPECT_TRUE(file_exists(kConfig2Suffix));
    // With the file out of the way, its presence after the next call would prove a write.
    forget_file(kConfig2Suffix);

    // Filled in the opposite order to doc, to show that the order of insertion does not count as a
    // difference.
    Config2 same_in_other_order;
    same_in_other_order.options.emplace("a", "1");
    same_in_other_order.options.emplace("b", "2");
    EXPECT_FALSE(set_config2(same_in_other_order));
    EXPECT_FALSE(file_exists(kConfig2Suffix));
}

TEST_F(Config2Doc, PushAfterAFailedStoreReachesTheFile) {
    Config2 pushed;
    pushed.rendezvous_server = "pushed.example";
    pushed.options = {{"stop-service", "Y"}};
    {
        test::FailingStores failing;
        log::ScopedCapture capture;
        // The result tells whether the held document changed, not whether the file was written, so
        // a caller cannot learn of a failed store from it.
        EXPECT_TRUE(set_config2(pushed));  // taken into memory, acknowledged, not stored
        EXPECT_TRUE(capture.sink().contains("Failed to store 2 config: Failed to write configuration file"));
    }
    EXPECT_EQ(get_config2(), pushed);
    EXPECT_NE(load_config2(), pushed);

    // The same push again: no change to report, but the held document is written now.
    EXPECT_FALSE(set_config2(pushed));
    EXPECT_EQ(load_config2(), pushed);

    // Once a store succeeded, an equal push writes nothing again.
    forget_file(kConfig2Suffix);
    EXPECT_FALSE(set_config2(pushed));
    EXPECT_FALSE(file_exists(kConfig2Suffix));

    // Only a successful store clears the mark: a second failing attempt keeps it.
    {
        test::FailingStores failing;
        Config2 changed = pushed;
        changed.serial = 3;
        EXPECT_TRUE(set_config2(changed));
        EXPECT_FALSE(set_config2(changed));
    }
    EXPECT_FALSE(file_exists(kConfig2Suffix));
    // Any setter of the document makes up for it, also one that changes nothing.
    set_serial(3);
    EXPECT_EQ(load_config2().serial, 3);
}

}  // namespace
}  // namespace qel::config
