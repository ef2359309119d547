// The machine identifier: the bounded first lookup with its numbered records, the stored
// identifier, and the lookups while it is missing.
#include "lib/machine_uid.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "lib/log.hpp"
#include "password_security/password_security.hpp"
#include "support/machine_fixture.hpp"
#include "support/process_state.hpp"
#include "support/result_matchers.hpp"
#include "support/scoped_seam.hpp"

namespace {

namespace mu = qel::machine_uid;
using ::qel::test::IsError;
using ::qel::test::IsOkAnd;

struct Counting {
    int failures_left;
    int calls = 0;
    int sleeps = 0;
};

void install(const std::shared_ptr<Counting>& c, const std::string& user) {
    mu::set_source([c]() -> qel::Result<std::string> {
        ++c->calls;
        if (c->failures_left > 0) {
            --c->failures_left;
            return qel::Error("tool failed");
        }
        return std::string("UUID-1");
    });
    mu::set_sleeper([c](std::chrono::milliseconds pause) {
        EXPECT_EQ(pause, std::chrono::milliseconds(50));
        ++c->sleeps;
    });
    mu::set_user_name([user] { return user; });
}

TEST(MachineUid, FirstLookupRetriesWithNumberedRecordsAndASleepAfterEachFailure) {
    // The parts install() replaces are the real ones again when the test ends.
    const qel::test::ScopedSeam source(mu::set_source);
    const qel::test::ScopedSeam sleeper(mu::set_sleeper);
    const qel::test::ScopedSeam user_name(mu::set_user_name);
    struct Case {
        std::string user;
        int failures;
        int calls_expected;
        bool found;
    };
    const Case cases[] = {
        {"alice", 0, 1, true},
        {"alice", 3, 4, true},
        {"alice", 100, 8, false},
        {std::string("root\0\0", 6), 100, 16, false},  // trailing NULs are removed
        {"root", 15, 16, true},
    };
    for (const auto& c : cases) {
        auto counting = std::make_shared<Counting>(Counting{c.failures});
        install(counting, c.user);
        qel::log::ScopedCapture capture;
        mu::init_machine_uid();
        EXPECT_EQ(counting->calls, c.calls_expected) << c.failures;
        const int failed = std::min(c.failures, c.calls_expected);
        EXPECT_EQ(counting->sleeps, failed);
        const auto messages = capture.sink().messages();
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(failed));
        for (int i = 0; i < failed; ++i) {
            EXPECT_EQ(messages[i], "Failed to get machine uid in macOS retry #" + std::to_string(i) + ": tool failed");
        }
        EXPECT_EQ(mu::cached().has_value(), c.found);
        mu::init_machine_uid();  // once only
        EXPECT_EQ(counting->calls, c.calls_expected);
    }
}

TEST(MachineUid, WithoutATestNameTheInstalledNameCountsAndWithoutOneTheUserIsUnknown) {
    // The parts install() replaces are the real ones again when the test ends.
    const qel::test::ScopedSeam source(mu::set_source);
    const qel::test::ScopedSeam sleeper(mu::set_sleeper);
    const qel::test::ScopedSeam user_name(mu::set_user_name);
    struct Case {
        bool installed;
        std::string name;
        int calls_expected;
    };
    const Case cases[] = {{true, "root", 16}, {true, "alice", 8}, {false, "", 8}};
    for (const auto& c : cases) {
        auto counting = std::make_shared<Counting>(Counting{100});
        install(counting, "unused");
        mu::set_user_name(nullptr);
        const std::string name = c.name;
        mu::UserName previous = mu::install_user_name(c.installed ? mu::UserName([name] { return name; }) : nullptr);
        mu::init_machine_uid();
        EXPECT_EQ(counting->calls, c.calls_expected) << c.name;
        mu::install_user_name(std::move(previous));
    }
}

TEST(MachineUid, LaterUsesLookAgainUntilFoundThenKeepIt) {
    qel::test::MachineFixture machine("LATER-ID");
    machine.set_available(false);
    mu::reset();
    mu::init_machine_uid();
    EXPECT_EQ(machine.lookups(), 8);
    EXPECT_THAT(mu::identifier(), IsError());
    EXPECT_EQ(machine.lookups(), 9);
    machine.set_available(true);
    EXPECT_THAT(mu::identifier(), IsOkAnd("LATER-ID"));
    machine.set_available(false);
    EXPECT_THAT(mu::identifier(), IsOkAnd("LATER-ID"));
    EXPECT_EQ(machine.lookups(), 10);
}

TEST(MachineUid, KeyMaterialFallsBackToThePublicKeyWithAtMost30Records) {
    qel::test::MachineFixture machine;
    machine.set_available(false);
    qel::test::reset_process_state();  // no failure record written yet, no identifier stored
    qel::log::ScopedCapture capture;
    std::vector<std::uint8_t> first;
    for (int i = 0; i < 40; ++i) {
        auto material = qel::password_security::get_machine_uid();
        EXPECT_EQ(material.size(), 32u);
        if (i == 0) first = material;
        EXPECT_EQ(material, first);  // the same cached pair every time
    }
    // The thread that stores the new key pair seals the identifier too and so may write one of
    // the records: count once it is done.
    qel::config::detail::wait_for_key_pair_stores();
    int records = 0;
    for (const auto& m : capture.sink().messages()) records += m == "Failed to get machine uid: tool failed";
    EXPECT_EQ(records, 30);
}

}  // namespace
