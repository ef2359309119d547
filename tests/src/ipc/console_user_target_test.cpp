// Choice of the console-user target among "--server" processes, over real executable files.
#include "ipc/console_user_target.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

using namespace tarnwick::ipc;
namespace fs = std::filesystem;

// Differs from the small pids of the other entries, so only the entry that uses it is skipped as
// the caller itself.
constexpr std::int32_t kOwnPid = 100;

TEST(ConsoleUserTarget, ChoosesAmongServerProcesses) {
    qel::test::TempDir dir;
    const auto ours = (dir.path() / "service").string();
    const auto other = (dir.path() / "other").string();
    std::ofstream(ours) << "x";
    std::ofstream(other) << "x";
    fs::create_symlink(ours, dir.path() / "link");
    const auto link = (dir.path() / "link").string();
    // The comparison value is the resolved path, as the temporary directory may itself lie behind
    // a link.
    const auto own = fs::canonical(ours).string();

    auto server = [](std::int32_t pid, std::string exe, std::optional<std::uint32_t> uid) {
        return ProcessFacts{pid, {"prog", "--server"}, std::move(exe), uid};
    };
    struct Case {
        const char* name;
        std::vector<ProcessFacts> processes;
        std::optional<std::uint32_t> console;
        std::optional<std::uint32_t> chosen;  // none: the error below
        std::string_view error;
    };
    // Users are counted, not processes: pids 1 and 2 of user 501 make one candidate, which wins
    // although the console belongs to 600. With two users the console owner decides only if it is
    // one of them. A matching process without a uid spoils the choice. In the last row "--server2"
    // is no exact match, a lone "--server" stands in the program-name place, and two paths do not
    // resolve; pid 5 remains, so 505 wins over console user 700.
    const std::vector<Case> cases = {
        {"two processes of one user", {server(1, ours, 501), server(2, ours, 501)}, 600, 501, {}},
        {"one user, not the console owner", {server(1, ours, 501)}, 502, 501, {}},
        {"two users, console owns one", {server(1, ours, 501), server(2, ours, 502)}, 502, 502, {}},
        {"two users, console owns neither", {server(1, ours, 501), server(2, ours, 502)}, 503, std::nullopt,
         kMultipleServerProcesses},
        {"two users, no console owner", {server(1, ours, 501), server(2, ours, 502)}, std::nullopt,
         std::nullopt, kMultipleServerProcesses},
        {"other executable ignored", {server(1, other, 501), server(2, ours, 502)}, 503, 502, {}},
        {"path through a link matches", {server(1, link, 504)}, 503, 504, {}},
        {"none: the console owner", {server(1, other, 501)}, 503, 503, {}},
        {"none and no console owner", {}, std::nullopt, std::nullopt, kNoServerProcess},
        {"matching process without a uid", {server(1, ours, 501), server(2, ours, std::nullopt)}, 501,
         std::nullopt, kServerUidUnknown},
        {"own process, other arguments and unresolvable paths skipped",
         {server(kOwnPid, ours, 501),
          ProcessFacts{3, {"prog", "--server2"}, ours, 502},
          ProcessFacts{4, {"--server"}, ours, 503},
          ProcessFacts{5, {"prog", "--server", "--x"}, ours, 505},
          server(6, (dir.path() / "gone").string(), 506),
          server(7, "", std::nullopt)},
         700, 505, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = choose_console_user(kOwnPid, own, c.processes, c.console);
        // Without an expected user the row's error text is compared; the empty error of the
        // success rows is not looked at.
        if (c.chosen) {
            ASSERT_TRUE(chosen) << chosen.error().text;
            EXPECT_EQ(*chosen, *c.chosen);
        } else {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().text, c.error);
        }
    }
}

}  // namespace
