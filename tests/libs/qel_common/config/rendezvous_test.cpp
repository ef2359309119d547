// Rendezvous servers: the source order of the server choice and the candidate list, the
// serial threshold, the list splitting, the latency table's choice and the NAT type and serial.
#include "config/rendezvous.hpp"

#include <gtest/gtest.h>

#include "config/config2.hpp"
#include "lib/log.hpp"
#include "support/config_home.hpp"

namespace qel::config {
namespace {

using Servers = std::vector<std::string>;

class Rendezvous : public test::ConfigHome {
public:
    // Replaces the three fields the server choice reads and leaves the rest of the document alone.
    static void seed(std::string stored_server, std::int32_t serial, OptionMap options) {
        Config2 doc = get_config2();
        doc.rendezvous_server = std::move(stored_server);
        doc.serial = serial;
        doc.options = std::move(options);
        set_config2(doc);
        // set_config2() may have written the file; removing it lets a later check tell a new write
        // from this one.
        forget_file(kConfig2Suffix);
    }
};

TEST_F(Rendezvous, ServerAndCandidatesFollowTheSourceOrder) {
    const std::string dflt(default_rendezvous_server());
    struct Case {
        const char* name;
        std::string override_text, fallback_text, stored;
        std::int32_t serial;
        OptionMap options;
        std::string server;
        Servers servers;
    };
    // The sources are tried in the order override, custom option, fallback, list option, stored
    // server, default. The list needs a serial above 3. The candidate list never takes the stored
    // server, so those rows expect only the default. The port 21116 is appended unless the text
    // has a port, is a bare IPv6 address or ends in a colon. The custom text is not split, so the
    // port lands after its last address.
    const Case cases[] = {
        {"nothing configured", "", "", "", 0, {}, dflt + ":21116", {dflt}},
        {"custom server is one entry", "", "", "", 0,
         {{"custom-rendezvous-server", "10.0.0.1,10.0.0.2"}},
         "10.0.0.1,10.0.0.2:21116", {"10.0.0.1,10.0.0.2"}},
        {"list ignored at serial 3", "", "", "", 3, {{"rendezvous-servers", "10.0.0.1,10.0.0.2"}},
         dflt + ":21116", {dflt}},
        {"list used at serial 4", "", "", "", 4, {{"rendezvous-servers", "10.0.0.1,10.0.0.2"}},
         "10.0.0.1:21116", {"10.0.0.1", "10.0.0.2"}},
        {"list with blanks, empties and dotless items", "", "", "", 5,
         {{"rendezvous-servers", " 10.0.0.1,,localhost,10.0.0.2:21116"}},
         " 10.0.0.1:21116", {" 10.0.0.1", "10.0.0.2:21116"}},
        {"list of dotless items only", "", "", "", 5, {{"rendezvous-servers", "localhost"}},
         dflt + ":21116", {dflt}},
        {"negative serial does not enable the list", "", "", "", -5,
         {{"rendezvous-servers", "10.0.0.1"}}, dflt + ":21116", {dflt}},
        {"stored server gets the port", "", "", "10.0.0.1", 0, {}, "10.0.0.1:21116", {dflt}},
        {"stored bracketed IPv6 unchanged", "", "", "[::1]:21116", 0, {}, "[::1]:21116", {dflt}},
        {"stored bare IPv6 unchanged", "", "", "::1", 0, {}, "::1", {dflt}},
        {"stored text ending in colon unchanged", "", "", "h.example:", 0, {}, "h.example:", {dflt}},
        {"fallback before stored", "", "fb.example", "10.0.0.1", 0, {}, "fb.example:21116",
         {"fb.example"}},
        {"custom before fallback", "", "fb.example", "", 0,
         {{"custom-rendezvous-server", "c.example:9"}}, "c.example:9", {"c.example:9"}},
        {"override text first", "ov.example", "fb.example", "10.0.0.1", 0,
         {{"custom-rendezvous-server", "c.example"}}, "ov.example:21116", {"ov.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The inner block frees the mutex before the getters run, since they consult this same
            // text.
            std::unique_lock lock(server_override_text().mutex);
            server_override_text().text = c.override_text;
        }
        {
            std::unique_lock lock(server_fallback_text().mutex);
            server_fallback_text().text = c.fallback_text;
        }
        // Every row sets all its sources, empty ones included, so nothing carries over from the
        // row before.
        seed(c.stored, c.serial, c.options);
        EXPECT_EQ(get_rendezvous_server(), c.server);
        EXPECT_EQ(get_rendezvous_servers(), c.servers);
    }
}

TEST(SplitServerList, KeepsDottedItemsInOrderUntrimmedWithDuplicates) {
    EXPECT_EQ(split_server_list(""), Servers{});
    EXPECT_EQ(split_server_list("a.b"), Servers{"a.b"});
    // The commas give "a.b", " c.d ", "", "x", "a.b" and "". Items without a dot go, which removes
    // the empty ones as well as "x"; the blanks and the second "a.b" stay.
    EXPECT_EQ(split_server_list("a.b, c.d ,,x,a.b,"), (Servers{"a.b", " c.d ", "a.b"}));
}

TEST_F(Rendezvous, FastestMeasuredServerBecomesTheStoredServer) {
    // Results of -1 and 0 are not measurements, so neither server can be chosen even though both
    // were reported.
    update_server_latency("a.example", -1);
    update_server_latency("b.example", 0);
    EXPECT_EQ(get_config2().rendezvous_server, "");
    EXPECT_FALSE(file_exists(kConfig2Suffix));  // no measurement above 0: nothing written

    update_server_latency("a.example", 500);
    EXPECT_EQ(get_config2().rendezvous_server, "a.example");
    EXPECT_TRUE(file_exists(kConfig2Suffix));

    forget_file(kConfig2Suffix);
    // 300 beats the 500 of a.example, so the choice moves and is written.
    update_server_latency("c.example", 300);
    EXPECT_EQ(get_config2().rendezvous_server, "c.example");
    EXPECT_TRUE(file_exists(kConfig2Suffix));

    // A slower result keeps the choice: nothing written and nothing logged.
    forget_file(kConfig2Suffix);
    {
        log::ScopedCapture capture;
        update_server_latency("d.example", 900);
        EXPECT_TRUE(capture.sink().records().empty());
    }
    EXPECT_FALSE(file_exists(kConfig2Suffix));

    // A new test starts from an empty table: its only result wins even if slower.
    reset_server_latencies();
    update_server_latency("a.example", 700);
    EXPECT_EQ(get_config2().rendezvous_server, "a.example");
    // Reads the document again from the file, showing that the choice was saved and not just held
    // in memory.
    reload();
    EXPECT_EQ(get_config2().rendezvous_server, "a.example");
}

TEST_F(Rendezvous, ChangeOfServerLogsTheChoiceAndTheTable) {
    // Reported before the capture starts, so the two records below belong to the second result
    // alone.
    update_server_latency("a.example", 500);
    log::ScopedCapture capture;
    update_server_latency("b.example", 200);
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Update rendezvous_server in config to b.example");
    // The table lists all measurements, the losing one included, with the names quoted and in
    // sorted order.
    EXPECT_EQ(records[1].message, R"({"a.example": 500, "b.example": 200})");
    EXPECT_EQ(records[1].target, "qel_common::config");
    EXPECT_EQ(records[1].level, log::Level::Debug);
}

TEST_F(Rendezvous, NatTypeAndSerialAreStoredOnChangeOnly) {
    EXPECT_EQ(get_nat_type(), 0);
    // 0 is already the value, so this is no change and must not create the file.
    set_nat_type(0);
    EXPECT_FALSE(file_exists(kConfig2Suffix));
    set_nat_type(2);
    EXPECT_TRUE(file_exists(kConfig2Suffix));
    EXPECT_EQ(get_nat_type(), 2);

    struct SerialCase {
        std::int32_t stored, reported;
    };
    // The getter reports at least 3: 0 and -5 both come back as 3, while 4 and 77 pass unchanged.
    // The document keeps the number that was set, so the floor applies on reading only.
    for (SerialCase c : {SerialCase{0, 3}, {3, 3}, {-5, 3}, {4, 4}, {77, 77}}) {
        set_serial(c.stored);
        EXPECT_EQ(get_serial(), c.reported) << c.stored;
        EXPECT_EQ(get_config2().serial, c.stored);
    }
    reload();
    EXPECT_EQ(get_nat_type(), 2);
    // 77 is what the last row of the loop stored.
    EXPECT_EQ(get_serial(), 77);
    forget_file(kConfig2Suffix);
    // Repeats the stored value after the file was removed, so a file appearing here would mean a
    // write without a change.
    set_serial(77);
    EXPECT_FALSE(file_exists(kConfig2Suffix));
}

}  // namespace
}  // namespace qel::config
