// Unlock pin and trusted devices: the pin's switch, the list's JSON form and strict reading,
// expiry at the 90-day edge, the 1 MiB limit, sealed storage, the cache and configuration pushes.
#include "config/trusted_devices.hpp"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "lib/machine_uid.hpp"
#include "support/result_matchers.hpp"
#include "support/secrets_home.hpp"

namespace qel::config {
namespace {

namespace ps = password_security;
using ::qel::test::IsError;
using ::qel::test::IsOkAnd;

// Adds nothing to SecretsHome; it gives these tests a suite name of their own.
class TrustedDevicesTest : public test::SecretsHome {};

// 86,400,000 ms. The 64-bit type matters for the products below: 200 * kDay is 17,280,000,000,
// which no longer fits in 32 bits.
const std::int64_t kDay = 24LL * 60 * 60 * 1000;

TEST(TrustedDeviceJson, WritesCompactObjectsInFieldOrder) {
    // The first device takes the odd values: no hardware id, a negative time, characters that need
    // a JSON escape, and a two-byte letter that goes out unescaped. The hardware id is written as
    // a list of byte numbers, not as text.
    const TrustedDevices devices = {
        {{{}}, -5, "a\"b", "n\n", "\xc3\xa9"},
        {{{1, 255}}, 1700000000000, "id", "", "mac"},
    };
    EXPECT_EQ(trusted_devices_to_json(devices),
              "[{\"hwid\":[],\"time\":-5,\"id\":\"a\\\"b\",\"name\":\"n\\n\",\"platform\":\"\xc3\xa9\"},"
              "{\"hwid\":[1,255],\"time\":1700000000000,\"id\":\"id\",\"name\":\"\",\"platform\":\"mac\"}]");
    EXPECT_EQ(trusted_devices_to_json({}), "[]");
}

TEST(TrustedDeviceJson, StrictReadingAcceptsObjectsAndFiveElementArrays) {
    struct Case {
        const char* name;
        std::string text;
        TrustedDevices expected;
    };
    // 0x61 and 0x62 are the letters a and b, so `"ab"` and `[97,98]` have to read as the same
    // hardware id, and three of the rows can share this one expected device.
    const TrustedDevice ab{{{0x61, 0x62}}, 7, "i", "n", "p"};
    // The array form has no member names, so the position decides: hwid, time, id, name, platform.
    // The last row mixes both forms in one list and uses the two ends of the signed 64-bit range,
    // which must come through without rounding.
    const Case cases[] = {
        {"empty list with white space", " \n[ ] \t", {}},
        {"members in any order, others skipped",
         R"([{"platform":"p","x":{"deep":[1]},"name":"n","id":"i","time":7,"hwid":[97,98]}])", {ab}},
        {"array form with hwid as a string", R"([["ab",7,"i","n","p"]])", {ab}},
        {"mixed forms and the signed range",
         R"([["",-9223372036854775808,"","",""],{"hwid":[],"time":9223372036854775807,"id":"","name":"","platform":""}])",
         {{{{}}, std::numeric_limits<std::int64_t>::min(), "", "", ""},
          {{{}}, std::numeric_limits<std::int64_t>::max(), "", "", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = trusted_devices_from_json(c.text);
        ASSERT_THAT(read, IsOkAnd(c.expected));
    }
    // Written back, a string hwid becomes the byte array.
    EXPECT_EQ(trusted_devices_to_json(*trusted_devices_from_json(R"([["ab",7,"i","n","p"]])")),
              R"([{"hwid":[97,98],"time":7,"id":"i","name":"n","platform":"p"}])");
}

TEST(TrustedDeviceJson, AnyFaultFailsTheWholeList) {
    struct Case {
        const char* name;
        std::string text;
        std::string error_start;  // empty: only that it fails
    };
    // A correct device, so that the rows built from it differ in one point. Placed before a device
    // without platform it shows that one bad element fails the good one too; on its own it is an
    // object where a list is needed.
    const std::string good = R"({"hwid":[1],"time":1,"id":"i","name":"n","platform":"p"})";
    // A time has to be written as an integer: `1e3` is refused although its value is 1000.
    // 9223372036854775808 is one more than the signed 64-bit maximum. A repeated member is an
    // error and not a case of the last one winning, and the array form takes exactly five
    // elements.
    const Case cases[] = {
        {"missing platform", "[" + good + R"(,{"hwid":[1],"time":1,"id":"i","name":"n"}])", "missing field `platform`"},
        {"time with a fraction", R"([{"hwid":[1],"time":1.5,"id":"i","name":"n","platform":"p"}])", "invalid type: "},
        {"time with an exponent", R"([{"hwid":[1],"time":1e3,"id":"i","name":"n","platform":"p"}])", "invalid type: "},
        {"time beyond 64 bits", R"([{"hwid":[1],"time":9223372036854775808,"id":"i","name":"n","platform":"p"}])", ""},
        {"time as text", R"([{"hwid":[1],"time":"1","id":"i","name":"n","platform":"p"}])", "invalid type: "},
        {"hwid byte over 255", R"([{"hwid":[256],"time":1,"id":"i","name":"n","platform":"p"}])", "invalid value: "},
        {"hwid as a number", R"([{"hwid":5,"time":1,"id":"i","name":"n","platform":"p"}])", "invalid type: "},
        {"repeated member", R"([{"hwid":[1],"time":1,"time":2,"id":"i","name":"n","platform":"p"}])",
         "duplicate field `time`"},
        {"element of another kind", "[5]", "invalid type: integer `5`, expected struct TrustedDevice"},
        {"four elements", R"([[[1],1,"i","n"]])", "invalid length 4, expected struct TrustedDevice with 5 elements"},
        {"six elements", R"([[[1],1,"i","n","p","q"]])", ""},
        {"id as a number", R"([[[1],1,2,"n","p"]])", "invalid type: "},
        {"not a list", good, ""},
        {"text after the list", "[]x", ""},
        {"unclosed list", "[" + good, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = trusted_devices_from_json(c.text);
        ASSERT_THAT(read, IsError());
        EXPECT_TRUE(read.error().text.starts_with(c.error_start)) << read.error().text;
    }
}

TEST(TrustedDeviceExpiry, NinetyDaysExactlyStays) {
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        const char* name;
        std::int64_t time;
        std::int64_t now;
        bool expired;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // A device expires when its age is greater than the lifetime, so an age of exactly 90 days
    // stays. The extreme rows rule out plain arithmetic: for the minimum time, 0 - min is 2^63,
    // one beyond the signed maximum, and for a time near the maximum, time plus lifetime would
    // overflow. The answers must still be expired and not expired.
    const Case cases[] = {
        {"90 days minus 1 ms old", now - kTrustedDeviceLifetimeMs + 1, now, false},
        {"exactly 90 days old", now - kTrustedDeviceLifetimeMs, now, false},
        {"90 days plus 1 ms old", now - kTrustedDeviceLifetimeMs - 1, now, true},
        {"trusted in the future", now + kDay, now, false},
        {"time near the maximum", max, now, false},
        {"time near the maximum at a late now", max - 1, max, false},
        {"the minimum time", min, 0, true},
        {"negative time within 90 days of a zero clock", -kTrustedDeviceLifetimeMs, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trusted_device_expired(c.time, c.now), c.expired) << c.name;
    }
    // 90 * 86,400,000 ms. Written out as a number, so that a change of the constant shows up here
    // and not just in the rows that are derived from it.
    EXPECT_EQ(kTrustedDeviceLifetimeMs, 7776000000);
}

TEST_F(TrustedDevicesTest, UnlockPinFollowsTheBuiltInSwitch) {
    set_unlock_pin("4711");
    EXPECT_EQ(get_unlock_pin(), "4711");
    const std::string file_text = read_file(kConfig2Suffix);
    EXPECT_EQ(file_text.find("4711"), std::string::npos) << "the pin is sealed in the file";

    // The same pin again writes nothing.
    forget_file(kConfig2Suffix);
    // With the file gone, a write would bring it back, so its absence afterwards shows that
    // setting an equal pin ends before anything is stored.
    set_unlock_pin("4711");
    EXPECT_FALSE(file_exists(kConfig2Suffix));

    set_builtin({{"disable-unlock-pin", "Y"}});
    EXPECT_EQ(get_unlock_pin(), "");
    set_unlock_pin("9999");
    EXPECT_FALSE(file_exists(kConfig2Suffix));
    // The switch hides the pin but does not erase it: the document still holds 4711, the 9999 was
    // ignored, and the old pin comes back as soon as the switch is off.
    EXPECT_EQ(get_config2().unlock_pin, "4711");

    // Just the exact text `Y` turns the switch on. A small y, N and an empty value leave the pin
    // in use.
    for (const char* other : {"y", "N", ""}) {
        SCOPED_TRACE(other);
        set_builtin({{"disable-unlock-pin", other}});
        EXPECT_EQ(get_unlock_pin(), "4711");
    }
    set_unlock_pin("1234");
    EXPECT_EQ(get_unlock_pin(), "1234");
    // Drops what is held in memory, so the next read has to open the sealed pin from the file.
    reload();
    EXPECT_EQ(get_unlock_pin(), "1234");
}

// "4711-zero" sealed, once, under 32 zero bytes of key: marker, random nonce, secret box.
constexpr std::string_view kPinSealedUnderZeroKey = "00ARq7g3KAzUo35Ky1e5VzIiZg6KW5VKx+Y7t+Zs335PeJO/Qh5LCNJopw23AcP9dy+p0=";

TEST_F(TrustedDevicesTest, WithNoKeyMaterialThePinIsSealedUnderTheZeroKey) {
    // No machine identifier, and a pushed key pair without public key: the key material is empty.
    machine().set_available(false);
    machine_uid::reset();
    (void)get_key_pair();  // any pair made at first use is stored before the push replaces it
    detail::wait_for_key_pair_stores();
    Config pushed = get_config();
    pushed.key_pair = KeyPair{Bytes(64, 7), {}};
    ASSERT_TRUE(set_config(pushed));
    // Checks the set-up before anything is sealed. With some key material left over, the pin would
    // be sealed under that and the explicit open below would fail for a reason that has nothing to
    // do with this test.
    ASSERT_TRUE(ps::get_machine_uid().empty());

    log::ScopedCapture capture;
    set_unlock_pin("1234");
    EXPECT_FALSE(capture.sink().contains("Failed to seal a secret; stored empty"));
    // load_config2 gives the pin in its stored, sealed form, while get_config2 has it opened, as
    // the comparison with 4711 in the test before shows.
    const std::string stored = load_config2().unlock_pin;
    ASSERT_TRUE(stored.starts_with("00")) << stored;
    // The two marker characters are not part of the base64 text and have to be cut off before
    // decoding.
    auto raw = ps::base64_decode(std::string_view(stored).substr(2));
    ASSERT_TRUE(raw.ok());
    EXPECT_EQ(ps::open_with_material(*raw, Bytes(32, 0)), (Bytes{'1', '2', '3', '4'}));
    reload();
    EXPECT_EQ(get_unlock_pin(), "1234");

    // What an earlier build sealed the same way opens too.
    write_file(kConfig2Suffix, "unlock_pin = '" + std::string(kPinSealedUnderZeroKey) + "'\n");
    // Without this the pin set above would still be served from memory, and the text just written
    // to the file would not be looked at.
    reload();
    EXPECT_EQ(get_unlock_pin(), "4711-zero");
}

TEST_F(TrustedDevicesTest, StoreDropsExpiredDevicesAndSealsTheList) {
    const std::int64_t now = now_millis();
    // The ages 89 and 91 days stay a full day away from the limit, because the store takes its
    // own, slightly later time; the exact edge is tested on the pure function with a fixed clock.
    const TrustedDevice fresh = device("fresh", now - kDay);
    const TrustedDevice old = device("old", now - 91 * kDay);
    const TrustedDevice edge = device("edge", now - 89 * kDay);
    store_trusted_devices({fresh, old, edge});

    // Unlike the pin, this field stays sealed in the document in memory too. The opened list is
    // kept apart from it, in the cache.
    const std::string stored = get_config2().trusted_devices;
    EXPECT_TRUE(stored.starts_with("00"));
    EXPECT_EQ(opened_stored_list(), trusted_devices_to_json({fresh, edge}));
    EXPECT_EQ(read_trusted_devices(), (TrustedDevices{fresh, edge}));
    EXPECT_EQ(get_trusted_devices_json(), trusted_devices_to_json({fresh, edge}));

    // A later process opens the same list from the file.
    reload();
    // The same text shows that a reload passes the sealed string through. Sealing it again would
    // take a new random nonce and give a different text.
    EXPECT_EQ(get_config2().trusted_devices, stored);
    EXPECT_EQ(read_trusted_devices(), (TrustedDevices{fresh, edge}));
}

TEST_F(TrustedDevicesTest, ReadingAListWithAnExpiredDeviceWritesItOnce) {
    const std::int64_t now = now_millis();
    const TrustedDevice fresh = device("fresh", now);
    // A pushed list is stored as it comes, with its expired device, whereas store_trusted_devices
    // would have dropped that device before writing.
    push_list({device("old", now - 100 * kDay), fresh});
    reload();

    forget_file(kConfig2Suffix);
    // This first read finds the old device, drops it and writes the shorter list back. The second
    // read below has nothing left to drop, so the file stays away.
    EXPECT_EQ(read_trusted_devices(), TrustedDevices{fresh});
    ASSERT_TRUE(file_exists(kConfig2Suffix));
    EXPECT_EQ(opened_stored_list(), trusted_devices_to_json({fresh}));

    forget_file(kConfig2Suffix);
    EXPECT_EQ(read_trusted_devices(), TrustedDevices{fresh});
    EXPECT_FALSE(file_exists(kConfig2Suffix));
}

TEST_F(TrustedDevicesTest, StoredTextThatDoesNotOpenOrReadGivesTheEmptyList) {
    // Sealed correctly, but the device has no platform: opening succeeds and the strict JSON
    // reading then fails. The other rows do not get as far as the JSON.
    const std::string bad_json = ps::encrypt_secret_string(
        R"([{"hwid":[1],"time":1,"id":"i","name":"n"}])", ps::kTrustedDevicesMaxChars);
    struct Case {
        const char* name;
        std::string stored;
        bool cache_loaded;
    };
    // cache_loaded tells whether the failed read still leaves an empty list in the cache. That
    // happens once the text has been opened, even if its JSON is refused; a text that does not
    // open leaves the cache unloaded, so a later read tries again.
    const Case cases[] = {
        {"empty text", "", false},
        {"plain text", "[]", false},
        {"sealed under another key", "00" + ps::base64_encode(ps::Bytes(60, 7)), false},
        {"sealed list lacking a member", bad_json, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        push_list({});
        change_config2([&](Config2& doc) {
            doc.trusted_devices = c.stored;
            return true;
        });
        // Changing the document through change_config2 does not touch the cache, so the cache has
        // to be dropped by hand or the read would not look at the text under test.
        detail::forget_loaded_trusted_devices();
        forget_file(kConfig2Suffix);
        log::ScopedCapture capture(log::Level::Debug);  // not the key fallback's load trace
        EXPECT_TRUE(read_trusted_devices().empty());
        EXPECT_FALSE(file_exists(kConfig2Suffix));
        EXPECT_TRUE(capture.sink().records().empty());
        // A text that cannot be read is left as it is; the empty result is not written over it.
        EXPECT_EQ(get_config2().trusted_devices, c.stored);

        // A loaded cache answers without looking at the document again.
        change_config2([&](Config2& doc) {
            doc.trusted_devices = sealed_list({device("x", now_millis())});
            return true;
        });
        // The document now holds a good list with device x. In the first three rows the cache is
        // unloaded, so x is read and the list is not empty; in the last row the empty list from
        // before still answers.
        EXPECT_EQ(read_trusted_devices().empty(), c.cache_loaded);
    }
}

TEST_F(TrustedDevicesTest, SizeLimitIsOneMebibyteOfJson) {
    const std::int64_t now = now_millis();
    TrustedDevice unnamed = device("h", now);
    unnamed.name.clear();
    // The JSON size with an empty name. The letter x needs no escape and adds one byte, so a name
    // of `bytes - base` letters gives a list of exactly `bytes`. The argument must not be smaller
    // than base, since the unsigned difference would wrap round.
    const std::size_t base = trusted_devices_to_json({unnamed}).size();
    auto of_size = [&](std::size_t bytes) {
        TrustedDevice d = unnamed;
        d.name = std::string(bytes - base, 'x');
        return TrustedDevices{d};
    };
    const TrustedDevices fits = of_size(kTrustedDevicesMaxJsonBytes);
    ASSERT_EQ(trusted_devices_to_json(fits).size(), 1048576u);
    store_trusted_devices(fits);
    EXPECT_EQ(read_trusted_devices(), fits);
    EXPECT_EQ(opened_stored_list(), trusted_devices_to_json(fits));

    const std::string stored = get_config2().trusted_devices;
    forget_file(kConfig2Suffix);
    log::ScopedCapture capture;
    // One byte over the limit refuses the whole list. It is not cut down: one message is logged,
    // no file is written, and the stored text and the cache both keep the earlier list.
    store_trusted_devices(of_size(kTrustedDevicesMaxJsonBytes + 1));
    EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{"Trusted devices too large: 1048577"});
    EXPECT_EQ(capture.sink().records().at(0).target, "qel_common::config");
    EXPECT_FALSE(file_exists(kConfig2Suffix));
    EXPECT_EQ(get_config2().trusted_devices, stored);
    EXPECT_EQ(read_trusted_devices(), fits);
}

TEST_F(TrustedDevicesTest, RemoveMatchesWholeHardwareIdsAndAlwaysWrites) {
    const std::int64_t now = now_millis();
    const TrustedDevice a = device("aa", now), b = device("bb", now), c = device("cc", now);
    store_trusted_devices({a, b, c, device("old", now - 95 * kDay)});

    // The ids are compared in full. `a` is the start of `aa` but removes nothing, an unknown `zz`
    // is passed over, and just b goes.
    remove_trusted_devices({{'b', 'b'}, {'a'}, {'z', 'z'}});
    EXPECT_EQ(read_trusted_devices(), (TrustedDevices{a, c}));

    forget_file(kConfig2Suffix);
    // No device has this id and the list stays the same, yet the file is written again, unlike
    // setting an equal pin, which writes nothing.
    remove_trusted_devices({{'n', 'o'}});
    ASSERT_TRUE(file_exists(kConfig2Suffix));
    EXPECT_EQ(opened_stored_list(), trusted_devices_to_json({a, c}));
}

TEST_F(TrustedDevicesTest, ClearingStoresASealedEmptyListAndKeepsTheCacheLoaded) {
    store_trusted_devices({device("aa", now_millis())});
    store_trusted_devices({});
    // Clearing does not leave an empty string behind. The text `[]` is sealed like a longer list,
    // so the stored field still starts with the marker.
    const std::string stored = get_config2().trusted_devices;
    EXPECT_TRUE(stored.starts_with("00"));
    EXPECT_EQ(opened_stored_list(), "[]");

    // The cache answers without opening the stored text.
    change_config2([](Config2& doc) {
        doc.trusted_devices = sealed_list({device("other", now_millis())});
        return true;
    });
    // The document holds the device `other` at this point. The empty result shows that an empty
    // cached list counts as loaded and is not taken for a missing one.
    EXPECT_TRUE(read_trusted_devices().empty());
}

TEST_F(TrustedDevicesTest, PushedListIsReadAgainSoARemovalKeepsIt) {
    const std::int64_t now = now_millis();
    const TrustedDevice a = device("aa", now), b = device("bb", now), c = device("cc", now);
    store_trusted_devices({a});
    EXPECT_EQ(read_trusted_devices(), TrustedDevices{a});

    push_list({b, c});
    EXPECT_EQ(read_trusted_devices(), (TrustedDevices{b, c}));
    // This is where a stale cache would do harm: removing bb from the old list {a} would write {a}
    // back and lose the pushed device c.
    remove_trusted_devices({{'b', 'b'}});
    EXPECT_EQ(read_trusted_devices(), TrustedDevices{c});
    EXPECT_EQ(opened_stored_list(), trusted_devices_to_json({c}));

    // A push that leaves the list alone keeps the cache.
    auto doc = get_config2();
    doc.serial = 42;
    set_config2(doc);
    EXPECT_EQ(read_trusted_devices(), TrustedDevices{c});
}

// A first read opens the stored text without holding the cache; a list cleared meanwhile must
// not be brought back by it.
TEST_F(TrustedDevicesTest, ClearRacingAFirstReadNeverLeavesTheOldList) {
    // Many devices, so that opening and reading the list takes about as long as the clear.
    TrustedDevices old;
    for (int i = 0; i < 1000; ++i) old.push_back(device("hw" + std::to_string(i), now_millis()));
    // The delay runs from 0 to 1900 microseconds in steps of 100, and 40 rounds go through those
    // 20 steps twice.
    for (int round = 0; round < 40; ++round) {
        // The push makes the cache stale, so the reader thread really does a first read in this
        // round and is not answered from the list cleared in the round before.
        push_list(old);
        std::thread reader([] { (void)read_trusted_devices(); });
        // Different interleavings: the clear lands before, during or after the first read.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 20)));
        store_trusted_devices({});
        // The checks have to wait for the reader. Its late result is the one that could put the
        // 1000 old devices back into the cache after the clear.
        reader.join();
        ASSERT_TRUE(read_trusted_devices().empty()) << "round " << round;
        ASSERT_EQ(opened_stored_list(), "[]");
    }
}

TEST_F(TrustedDevicesTest, NoPinOrDeviceIdentityInAnyRecord) {
    log::ScopedCapture capture;
    set_unlock_pin("pin-5150");
    (void)get_unlock_pin();
    const std::int64_t now = now_millis();
    TrustedDevice secret = device("HWID-7734", now, "device-id-8086");
    store_trusted_devices({secret, device("old", now - 200 * kDay, "device-id-old")});
    push_list({secret});
    (void)get_trusted_devices_json();
    // The single letter H is just the start of the hardware id, so the removal code runs with the
    // device still in the list.
    remove_trusted_devices({{'H'}});
    TrustedDevice big = secret;
    // The name alone fills the limit, and the other members push the JSON over it, so this store
    // takes the path that logs the refusal.
    big.name = std::string(kTrustedDevicesMaxJsonBytes, 'n');
    store_trusted_devices({big});
    reload();
    (void)read_trusted_devices();

    // Without a record the loop below would check nothing and still pass. The refusal of the large
    // list gives at least one.
    ASSERT_FALSE(capture.sink().records().empty());
    for (const auto& record : capture.sink().records()) {
        // The numbers 72,87,73,68 are the byte codes of `HWID`, as the JSON form of the hardware
        // id would show them. The prefix `device-id` catches both devices.
        for (const char* secret_text : {"pin-5150", "HWID-7734", "72,87,73,68", "device-id"}) {
            EXPECT_EQ(record.message.find(secret_text), std::string::npos) << record.message;
        }
    }
}

}  // namespace
}  // namespace qel::config
