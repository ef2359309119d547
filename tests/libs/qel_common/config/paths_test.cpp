// Tests of the application identity, the derived paths and the user-environment lookups.
#include "config/paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "support/process_state.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_home.hpp"

namespace qel::config {
namespace {

using ::qel::test::IsErrorWith;
using ::qel::test::IsOkAnd;

// Runs `body` in a child process and gives its exit code (-1 when it did not exit normally).
int in_child(const std::function<int()>& body) {
    // Forking lets `body` change the environment, the user id or the namespace without the test
    // process seeing it. _exit() ends the child without atexit handlers or stdio flushing, so it
    // never runs on into the parent's remaining tests. Only the low 8 bits of the code survive,
    // which is why the bodies return small numbers.
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    // A failed fork has to be caught before waitpid(), because a pid of -1 there would mean "wait
    // for any child".
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes the process-wide value under its own mutex. The change outlives the calling test, so
// later tests depend on the reset in SetUp().
void set_organization(std::string org) {
    auto& lock = organization_lock();
    std::unique_lock guard(lock.mutex);
    lock.value = std::move(org);
}

// Gives each test its own home directory and the default identity, and puts HOME back afterwards.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The text is copied at once, since the pointer from getenv() may not survive the setenv()
        // below. When HOME is not set, saved_home_ stays empty.
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        setenv("HOME", home_.path().c_str(), 1);
        test::reset_process_state();
    }
    void TearDown() override {
        // Tells a HOME that was absent from one that was empty: the first is removed again, the
        // second is set back to "".
        if (saved_home_) setenv("HOME", saved_home_->c_str(), 1); else unsetenv("HOME");
    }
    std::string home() const { return home_.path().string(); }

    // Lives as long as the fixture object, so the directory is still there when TearDown() runs
    // and HOME has stopped naming it before it goes.
    test::TempDir home_;
    std::optional<std::string> saved_home_;
};

// A slash is inserted only when the left side is non-empty and does not already end in one, and an
// absolute right side replaces the left. An empty right side still gets the slash: "/h" and ""
// give "/h/", while "" and "" stay "".
TEST(Paths, JoinRule) {
    struct Case { const char* a; const char* b; const char* joined; };
    const Case cases[] = {
        {"/h", "x", "/h/x"},   {"/h/", "x", "/h/x"},  {"/h", "/abs", "/abs"},
        {"", "x", "x"},        {"/h", "", "/h/"},     {"", "", ""},
        {"/h", "a/b", "/h/a/b"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_path(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST(Paths, BundleId) {
    struct Case { const char* org; const char* app; const char* id; };
    // The dot appears only between two non-empty parts. A lone space counts as non-empty and is
    // then turned into '-', so " " and "x" give "-.x" and not "x".
    const Case cases[] = {
        {"com.velmora", "Tarnwick", "com.velmora.Tarnwick"},
        {"com.velmora", "My App", "com.velmora.My-App"},
        {"com.velmora", "", "com.velmora"},
        {"", "App", "App"},
        {"", "", ""},
        {"a b", "tab\there", "a-b.tab\there"},  // only U+0020 becomes '-'
        {" ", "x", "-.x"},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle_id(c.org, c.app), c.id) << c.org << "|" << c.app;
}

TEST_F(PathsTest, DefaultsAndDocumentFiles) {
    EXPECT_EQ(app_name(), "Tarnwick");
    EXPECT_EQ(organization(), "com.velmora");
    const std::string dir = home() + "/Library/Preferences/com.velmora.Tarnwick";
    EXPECT_EQ(config_path("name"), dir + "/name");
    // The suffix goes between the application name and ".toml", with no separator added: "2" gives
    // "Tarnwick2.toml", and a caller wanting an underscore has to pass it.
    EXPECT_EQ(config_file_path(""), dir + "/Tarnwick.toml");
    EXPECT_EQ(config_file_path("2"), dir + "/Tarnwick2.toml");
    EXPECT_EQ(config_file_path("_local"), dir + "/Tarnwick_local.toml");
    EXPECT_EQ(config_file_path("_hwcodec"), dir + "/Tarnwick_hwcodec.toml");
    EXPECT_EQ(log_dir(), home() + "/Library/Logs/Tarnwick");

    auto dirs = project_directories("com.velmora", "Tarnwick");
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->bundle_id, "com.velmora.Tarnwick");
    EXPECT_EQ(dirs->cache_dir, home() + "/Library/Caches/com.velmora.Tarnwick");
    // project_directories() keeps "Application Support" here, whereas config_path() above answers
    // with "Preferences" for the same identity.
    EXPECT_EQ(dirs->config_dir, home() + "/Library/Application Support/com.velmora.Tarnwick");
    EXPECT_EQ(dirs->data_dir, dirs->config_dir);
    EXPECT_EQ(dirs->data_local_dir, dirs->config_dir);
    EXPECT_FALSE(dirs->runtime_dir);
}

TEST_F(PathsTest, ApplicationNamesShapeEveryPath) {
    struct Case { const char* app; const char* suffix; const char* file; const char* log; };
    // Only the directory uses the bundle id, where a space becomes '-'; the file name and the log
    // directory keep the name as given. The extension is appended and does not replace anything
    // after a dot, so "Tarnwick." ends in "Tarnwick..toml". An empty name leaves just the suffix,
    // as in "2.toml".
    const Case cases[] = {
        {"My App", "", "/Library/Preferences/com.velmora.My-App/My App.toml", "/Library/Logs/My App"},
        {"", "2", "/Library/Preferences/com.velmora/2.toml", "/Library/Logs/"},
        {"My.App", "", "/Library/Preferences/com.velmora.My.App/My.App.toml", "/Library/Logs/My.App"},
        {"Tarnwick.", "", "/Library/Preferences/com.velmora.Tarnwick./Tarnwick..toml", "/Library/Logs/Tarnwick."},
        {".hidden", "", "/Library/Preferences/com.velmora..hidden/.hidden.toml", "/Library/Logs/.hidden"},
    };
    for (const auto& c : cases) {
        set_app_name(c.app);
        EXPECT_EQ(config_file_path(c.suffix), home() + c.file) << c.app;
        EXPECT_EQ(log_dir(), home() + c.log) << c.app;
    }
}

TEST_F(PathsTest, EmptyOrganisationAndApplicationKeepTheTrailingSlash) {
    set_organization("");
    set_app_name("");
    // The bundle id is empty here, and joining an empty part leaves a trailing slash. The empty
    // file name then adds no second one.
    EXPECT_EQ(config_path(""), home() + "/Library/Preferences/");
    auto dirs = project_directories("", "");
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->config_dir, home() + "/Library/Application Support/");
}

TEST_F(PathsTest, ApplicationSupportIsReplacedAnywhereInValidUtf8Only) {
    setenv("HOME", "/srv/Application Support/u", 1);
    // The replacement runs over the finished path, home included, so both occurrences of
    // "Application Support" change: the one inside HOME and the one after Library.
    EXPECT_EQ(config_path("f"), "/srv/Preferences/u/Library/Preferences/com.velmora.Tarnwick/f");

    // The byte 0xFF cannot occur in UTF-8, so the path as a whole is left alone and even the valid
    // part after Library keeps "Application Support".
    setenv("HOME", "/srv/\xff/u", 1);
    EXPECT_EQ(config_path("f"), "/srv/\xff/u/Library/Application Support/com.velmora.Tarnwick/f");
}

TEST_F(PathsTest, HomeFallsBackToTheUserDatabase) {
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Copied into a string because getpwuid() returns static storage that a later lookup may
    // overwrite, and home_directory() is about to make such lookups.
    const std::string db_home = pw->pw_dir;

    EXPECT_EQ(home_directory(), home());
    // An empty HOME is treated like a missing one and does not give an empty home directory.
    setenv("HOME", "", 1);
    EXPECT_EQ(home_directory(), db_home);
    unsetenv("HOME");
    EXPECT_EQ(home_directory(), db_home);
}

TEST_F(PathsTest, WithoutAHomeEveryPathIsEmpty) {
    // A real user id with no user-database entry and no HOME leaves no home directory.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change the user id";
    // Run in a child because setuid() called by root also changes the real and saved ids, which
    // cannot be undone. Code 10 means the setup failed; 1 to 4 name the check that did.
    const int code = in_child([] {
        unsetenv("HOME");
        if (setuid(54321) != 0) return 10;
        if (home_directory()) return 1;
        if (project_directories("com.velmora", "Tarnwick")) return 2;
        // With no home the path functions give an empty string, not a path relative to the working
        // directory, so callers have to test for empty.
        if (!config_path("x").empty() || !config_file_path("2").empty()) return 3;
        if (!log_dir().empty()) return 4;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(PathsTest, IpcDirectoriesAndPaths) {
    // These paths lie in /tmp and not in the test's own home, so a unique application name keeps
    // runs apart.
    const std::string app = test::unique_name("tw-paths-");
    set_app_name(app);
    // An ordinary postfix gives a directory per user id. A protected one drops the id, so 501 does
    // not appear in "-service" and processes of different users arrive at the same directory.
    EXPECT_EQ(ipc_dir(501, ""), "/tmp/" + app + "-501");
    EXPECT_EQ(ipc_dir(501, "_service"), "/tmp/" + app + "-service");
    EXPECT_EQ(ipc_path("_service"), "/tmp/" + app + "-service/ipc_service");
    EXPECT_EQ(ipc_path(""), "/tmp/" + app + "-" + std::to_string(geteuid()) + "/ipc");
    EXPECT_EQ(ipc_path("_uinput_1"), "/tmp/" + app + "-service/ipc_uinput_1");

    struct Case { const char* postfix; bool protected_; };
    // "_service" has to match in full, while "_uinput_" is a prefix: "_servicex" fails the first
    // and "_uinput", lacking the last underscore, fails the second.
    const Case cases[] = {
        {"_service", true}, {"_uinput_", true}, {"_uinput_kbd", true},
        {"_servicex", false}, {"_uinput", false}, {"", false}, {"_cm", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_protected_postfix(c.postfix), c.protected_) << c.postfix;
}

TEST(Lookups, UserNameOfTheEffectiveUser) {
    const passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    auto name = lookup_user_name();
    ASSERT_THAT(name, IsOkAnd(pw->pw_name));
    auto text = lookup_user_name_text();
    ASSERT_THAT(text, IsOkAnd(pw->pw_name));
}

TEST(Lookups, UserWithoutARecord) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change the effective user id";
    const int code = in_child([] {
        // Changing the effective id is enough here, because this lookup goes by the effective
        // user; the home lookup goes by the real one and needs setuid().
        if (seteuid(54321) != 0) return 10;
        auto name = lookup_user_name();
        return !name.ok() && name.error().text == "Null record" ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(Lookups, Utf8ErrorsAndLookupError) {
    struct Case { std::string bytes; std::optional<std::string> error; };
    // "Incomplete" means the text ended inside a sequence that was valid so far; "invalid" means a
    // wrong byte came. The count covers the bytes accepted before the break: E2 82 begins a
    // three-byte sequence and 'x' breaks it, so 2 bytes are reported from index 0.
    const Case cases[] = {
        {"plain", std::nullopt},
        {"caf\xc3\xa9", std::nullopt},
        {"\xf0\x9f\x98\x80", std::nullopt},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_error(c.bytes), c.error) << c.bytes;

    // The message is followed by the offending text in quotes, with the undecodable byte escaped.
    // "bob" fills indexes 0 to 2, hence index 3.
    const Error error = lookup_error("bob\xff", "invalid utf-8 sequence of 1 bytes from index 3");
    EXPECT_EQ(error.text, "invalid utf-8 sequence of 1 bytes from index 3: \"bob\\xff\"");
}

TEST(Lookups, HostNameFromItsBuffer) {
    // A buffer filled to the end has no terminating NUL, and the whole of it is then the name.
    const std::string full(255, 'h');
    auto whole = detail::host_name_from_buffer(full);
    ASSERT_THAT(whole, IsOkAnd(full));

    // The explicit length 8 (3 + 1 + 4) keeps the NUL and the bytes behind it; without it the
    // string would end at "box" and the cut would go untested.
    auto cut = detail::host_name_from_buffer(std::string("box\0junk", 8));
    ASSERT_THAT(cut, IsOkAnd("box"));

    auto bad = detail::host_name_from_buffer("bad\xff");
    ASSERT_THAT(bad, IsErrorWith("Hostname not valid UTF-8"));
}

TEST(Lookups, HostNameOfThisMachine) {
    // In a UTS namespace of its own the child can give the machine a name without touching
    // the host's.
    const int code = in_child([] {
        // Creating the namespace needs a privilege the test run may lack. Code 77 reports that as
        // a skip, apart from 1, which is a real mismatch.
        if (unshare(CLONE_NEWUTS) != 0) return 77;
        const std::string name = "tw-test-host.local";
        if (sethostname(name.data(), name.size()) != 0) return 77;
        auto found = lookup_host_name();
        return found.ok() && *found == name ? 0 : 1;
    });
    if (code == 77) GTEST_SKIP() << "no UTS namespace here";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qel::config
