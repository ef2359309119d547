// The file logger: log filters, line format, rotation across midnight, removal of old files, write
// modes, and `init_log` in child processes (it runs once per process).
#include "lib/logging.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "config/paths.hpp"
#include "lib/log_targets.hpp"
#include "support/files.hpp"
#include "support/process_state.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using qel::test::read_file;
using qel::log::FileLogger;
using qel::log::FileLoggerOptions;
using qel::log::Level;
using qel::log::LogFilter;
using qel::log::TimePoint;

namespace {

using ::qel::test::IsError;

// The file logger is driven through a hand-set clock and a table of file creation times, so
// rotation at midnight and removal of old files can be checked without waiting. A test sets the
// time zone, sets the clock, writes records and then compares the directory's names and the files'
// text with exact expectations. The time zone belongs to the whole process and stays set after a
// test, so a test that depends on it sets its own first. The `init_log` cases run in forked
// children, which report back through their exit code and the log files they leave.
void set_tz(const char* tz) {
    setenv("TZ", tz, 1);
    // `localtime_r` is not required to look at TZ again, so the change is made to take effect
    // here.
    tzset();
}

// A local time in the current TZ.
TimePoint local_time(int y, int mo, int d, int h, int mi, int s, int micros = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value lets `mktime` work out whether daylight saving time applies.
    tm.tm_isdst = -1;
    // `mktime` yields whole seconds, so the microseconds are added afterwards. It also carries
    // days past the end of a month: 32 March becomes 1 April, which the test with 40 rotated files
    // relies on.
    return std::chrono::system_clock::from_time_t(mktime(&tm)) + std::chrono::microseconds(micros);
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, so the size equals the number of
// records written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Directory iteration has no fixed order; the sorted set makes whole listings comparable with ==.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Opening the stream truncates, so an existing file is left with just `content`.
void touch(const fs::path& p, std::string_view content = "") {
    std::ofstream(p, std::ios::binary) << content;
}

// The default file and line are what the tests look for as `[src/x.cpp:7]`.
qel::log::Record record(Level level, std::string message, std::string_view file = "src/x.cpp", std::uint32_t line = 7) {
    return qel::log::Record{level, "qel_common::config", std::move(message), file, line, 1};
}

// A logger on a controllable clock, with file creation times taken from a table.
struct ClockedLogger {
    TimePoint now{};
    std::map<std::string, TimePoint> file_times;
    // Declared last and so destroyed first: the logger's callbacks read `now` and `file_times`,
    // which must outlive it.
    std::shared_ptr<FileLogger> logger;

    ClockedLogger(const fs::path& dir, std::string base, bool async = false) {
        FileLoggerOptions o;
        o.directory = dir;
        o.base_name = std::move(base);
        o.async = async;
        // Both callbacks hold `this`, so the object has to stay where it was built; a copy's
        // logger would go on reading the clock of the original.
        o.now = [this] { return now; };
        o.file_time = [this](const fs::path& p) -> std::optional<TimePoint> {
            auto it = file_times.find(p.filename().string());
            // A file missing from the table has no known creation time. Tests that leave the table
            // empty see the logger fall back on its own clock.
            if (it == file_times.end()) return std::nullopt;
            return it->second;
        };
        auto made = FileLogger::create(std::move(o));
        // A constructor cannot return the error, so it is thrown, and GoogleTest reports the test
        // as failed.
        if (!made) throw std::runtime_error(made.error().text);
        logger = std::move(made).value();
    }
};

}  // namespace

// The text mixes the accepted forms: spaces round the parts, a level in capitals, a bare level as
// the default for other targets, and a bare module, which lets through even Trace. The
// permanent_password target matches two directives; the longer one, `off`, wins, so its Error
// record is refused.
TEST(LogFilterTest, ParsesDirectivesAndSelectsTheLongestModule) {
    auto filter = LogFilter::parse(" info , qel_common::config=TRACE, qel_common::config::permanent_password = off,ipc");
    ASSERT_OK(filter);
    struct Case { Level level; std::string_view target; bool enabled; };
    const Case cases[] = {
        {Level::Info, "libtarnwick::common", true},
        {Level::Debug, "libtarnwick::common", false},
        {Level::Trace, "qel_common::config", true},
        {Level::Trace, "qel_common::config::sub", true},
        {Level::Trace, "qel_common::configx", false},  // module boundary, not a text prefix
        {Level::Error, "qel_common::config::permanent_password", false},
        {Level::Trace, "ipc", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.target << " " << qel::log::level_name(c.level);
    }
    // The maximum is taken over the directives, so it is Trace although the default is info.
    EXPECT_EQ(filter->max_level(), Level::Trace);
}

// The quiet level must also hold for modules below a component, which the `::inner` targets check.
TEST(LogFilterTest, DefaultIsDebugWithQuietComponentsAtWarn) {
    const LogFilter filter = LogFilter::default_filter();
    EXPECT_TRUE(filter.enabled(Level::Debug, "libtarnwick::ipc"));
    EXPECT_FALSE(filter.enabled(Level::Trace, "libtarnwick::ipc"));
    for (std::string_view quiet : qel::log::quiet_components) {
        EXPECT_FALSE(filter.enabled(Level::Info, quiet)) << quiet;
        EXPECT_FALSE(filter.enabled(Level::Info, std::string(quiet) + "::inner")) << quiet;
        EXPECT_TRUE(filter.enabled(Level::Warn, quiet)) << quiet;
    }
    EXPECT_TRUE(filter.enabled(Level::Debug, "tlsx"));
}

// The last text starts with two good directives and is still refused, so a caller never gets a
// half-applied filter. The others cover empty parts, unknown levels, a second `=` or `/`, a single
// colon, a dangling `::` and a pattern that does not compile.
TEST(LogFilterTest, AnyComplaintRefusesTheWholeFilter) {
    const char* bad[] = {"", " , ", "ipc=verbose", "ipc=loud", "=debug", "ipc=", "a=b=c", "a:b", "x::",
                         "debug/a/b", "debug/(unclosed", "debug,ipc=warn,???"};
    for (const char* text : bad) EXPECT_THAT(LogFilter::parse(text), IsError()) << '"' << text << '"';
}

// What follows the slash is searched for as a regular expression, not matched against the whole
// message: "keep 12 this" passes although text follows the number. A filter without a pattern
// passes the message.
TEST(LogFilterTest, PatternKeepsOnlyMatchingMessages) {
    auto filter = LogFilter::parse("debug/^keep [0-9]+");
    ASSERT_OK(filter);
    EXPECT_TRUE(filter->passes("keep 12 this"));
    EXPECT_FALSE(filter->passes("drop 12"));
    EXPECT_TRUE(LogFilter::default_filter().passes("anything"));
}

// One extension is cut, so "./a.b.c" gives "a.b", and a leading dot starts no extension. The
// fallback is taken when no usable name remains: an empty path, a trailing slash, "..", or bytes
// that are not UTF-8.
TEST(LoggingFormat, BaseNameIsTheProgramStem) {
    struct Case { std::string_view program; std::string_view base; };
    const Case cases[] = {
        {"/usr/libexec/service", "service"}, {"service.bin", "service"}, {"./a.b.c", "a.b"},
        {"/x/.hidden", ".hidden"},          {"", "fallback"},           {"/dir/", "fallback"},
        {"/x/..", "fallback"},               {"bad\xff", "fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::log::detail::base_name_of(c.program, "fallback"), c.base) << c.program;
}

TEST(LoggingFormat, LineCarriesLocalTimeOffsetLevelAndSource) {
    struct Case { const char* tz; std::string_view offset; };
    // POSIX zone strings count westwards, so the signs are reversed: "XYZ-5:30" lies east of UTC
    // and prints as +05:30, "ABC3" prints as -03:00.
    const Case cases[] = {{"UTC0", "+00:00"}, {"XYZ-5:30", "+05:30"}, {"ABC3", "-03:00"}};
    for (const auto& c : cases) {
        set_tz(c.tz);
        const TimePoint t = local_time(2024, 5, 1, 9, 30, 0, 42);
        EXPECT_EQ(qel::log::detail::format_line(t, record(Level::Warn, "hello")),
                  fmt::format("[2024-05-01 09:30:00.000042 {}] WARN [src/x.cpp:7] hello\n", c.offset));
        EXPECT_EQ(qel::log::detail::format_file_time(t), "2024-05-01_09-30-00");
    }
    // TZ is still "ABC3" from the last turn of the loop, hence -03:00 here.
    EXPECT_EQ(qel::log::detail::format_line(local_time(2024, 5, 1, 9, 30, 0), record(Level::Trace, "m", "", 0)),
              "[2024-05-01 09:30:00.000000 -03:00] TRACE [<unnamed>:0] m\n");
}

TEST(LoggingRotation, MidnightMovesTheFileToItsCreationTimeAndStartsANewOne) {
    set_tz("XYZ-2");
    qel::test::TempDir dir;
    ClockedLogger log(dir.path(), "service");
    log.now = local_time(2024, 5, 1, 23, 59, 58);
    log.logger->write(record(Level::Info, "late"));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"service_rCURRENT.log"}));

    // The last microsecond of 1 May still belongs to the same file.
    log.now = local_time(2024, 5, 1, 23, 59, 59, 999999);
    log.logger->write(record(Level::Info, "still the same day"));
    log.now = local_time(2024, 5, 2, 0, 0, 1);
    log.logger->write(record(Level::Info, "early"));
    log.now = local_time(2024, 5, 4, 12, 0, 0);  // two days on: one rotation, named by the creation time
    log.logger->write(record(Level::Info, "later"));
    // Removal of old files runs in the background after a rotation; it has to finish before the
    // directory is listed.
    log.logger->wait_for_removal();

    // The table is empty, so each rotated name is the clock at that file's first record: 23:59:58
    // for the first file, 00:00:01 for the second.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"service_rCURRENT.log", "service_r2024-05-01_23-59-58.log",
                                                           "service_r2024-05-02_00-00-01.log"}));
    const auto first = lines_of(read_file(dir.path() / "service_r2024-05-01_23-59-58.log"));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].ends_with("] INFO [src/x.cpp:7] late")) << first[0];
    EXPECT_TRUE(first[0].starts_with("[2024-05-01 23:59:58.000000 +02:00]")) << first[0];
    EXPECT_EQ(lines_of(read_file(dir.path() / "service_r2024-05-02_00-00-01.log")).size(), 1u);
    EXPECT_TRUE(read_file(dir.path() / "service_rCURRENT.log").find("later") != std::string::npos);
}

TEST(LoggingRotation, EarlierCurrentFileMovesAsideAtFirstRecordWithoutOverwriting) {
    set_tz("UTC0");
    qel::test::TempDir dir;
    // The earlier run's current file, created today, whose rotated name is already taken twice.
    touch(dir.path() / "service_rCURRENT.log", "earlier run\n");
    // The plain name and suffix _1 are both taken, so the earlier run's file must end up with _2.
    touch(dir.path() / "service_r2024-05-01_08-00-00.log", "older rotation\n");
    touch(dir.path() / "service_r2024-05-01_08-00-00_1.log", "another\n");
    ClockedLogger log(dir.path(), "service");
    // The creation time is on the same day as the clock, an hour earlier, so it is the start of a
    // new run and not a change of date that moves the file.
    log.file_times["service_rCURRENT.log"] = local_time(2024, 5, 1, 8, 0, 0);
    log.now = local_time(2024, 5, 1, 9, 0, 0);
    EXPECT_EQ(read_file(dir.path() / "service_rCURRENT.log"), "earlier run\n");  // nothing before the first record

    log.logger->write(record(Level::Info, "new run"));
    EXPECT_EQ(read_file(dir.path() / "service_r2024-05-01_08-00-00.log"), "older rotation\n");
    EXPECT_EQ(read_file(dir.path() / "service_r2024-05-01_08-00-00_1.log"), "another\n");
    EXPECT_EQ(read_file(dir.path() / "service_r2024-05-01_08-00-00_2.log"), "earlier run\n");
    EXPECT_EQ(lines_of(read_file(dir.path() / "service_rCURRENT.log")).size(), 1u);
}

TEST(LoggingRotation, FirstRecordKeepsThe31NewestRotatedFilesAndNoForeignFileIsTouched) {
    set_tz("UTC0");
    qel::test::TempDir dir;
    std::vector<std::string> rotated;
    for (int day = 1; day <= 40; ++day) {
        // A few compressed rotations count among the kept ones like the others.
        const std::string ext = day % 10 == 0 ? ".log.gz" : ".log";
        // Days 32 to 40 run on into April, so the stamps go from 2024-03-01 to 2024-04-09, one per
        // day.
        rotated.push_back("service_r" + qel::log::detail::format_file_time(local_time(2024, 3, day, 10, 0, 0)) + ext);
    }
    for (const auto& n : rotated) touch(dir.path() / n);
    // Near misses of the rotated pattern: another base name, another extension, no time after
    // `_r`, no `_r` at all, and a base name that merely begins with "service".
    const std::set<std::string> foreign = {"other_r2024-01-01_00-00-00.log", "service_r2024-01-01.txt",
                                           "service_rnotes.log", "notes.txt", "service.log",
                                           "servicex_r2023-01-01_00-00-00.log"};
    for (const auto& n : foreign) touch(dir.path() / n);

    ClockedLogger log(dir.path(), "service");
    log.now = local_time(2024, 5, 1, 9, 0, 0);
    log.logger->write(record(Level::Info, "first"));

    // The stamps have fixed width and run from year to second, so descending text order is newest
    // first. Index 0 is day 40 and index 30 is day 10; days 1 to 9 are the ones to go.
    std::sort(rotated.begin(), rotated.end(), std::greater<>());
    std::set<std::string> expected(foreign);
    expected.insert(rotated.begin(), rotated.begin() + 31);
    expected.insert("service_rCURRENT.log");
    // There is no wait before this check: the first record's removal is expected to be complete
    // when `write` returns.
    EXPECT_EQ(names_in(dir.path()), expected);

    // The next rotation adds a 32nd: the background pass removes the oldest left.
    log.now = local_time(2024, 5, 2, 9, 0, 0);
    log.logger->write(record(Level::Info, "next day"));
    log.logger->wait_for_removal();
    // Index 30 is 2024-03-10, the oldest of the 31 kept so far; the file started on 1 May at 09:00
    // takes its place.
    expected.erase(rotated[30]);
    expected.insert("service_r2024-05-01_09-00-00.log");
    EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(LoggingWrite, FacadeRecordsFromAFilteredTargetAreAbsent) {
    set_tz("UTC0");
    qel::test::TempDir dir;
    FileLoggerOptions o;
    o.directory = dir.path() / "nested" / "logs";  // created with its parents
    o.base_name = "svc";
    o.filter = LogFilter::parse("debug,libtarnwick::ipc=warn").value();
    auto logger = FileLogger::create(std::move(o));
    ASSERT_OK(logger);
    // The sink is global to the process. The previous one is kept and put back below, so that
    // later tests do not log into this temporary directory.
    auto previous = qel::log::set_sink(*logger);
    TW_INFO(qel::log::target::ipc, "ipc info {}", 1);
    TW_INFO(qel::log::target::ipc_auth, "ipc auth info");
    TW_WARN(qel::log::target::ipc, "ipc warn");
    TW_DEBUG(qel::log::target::common, "common debug");
    TW_TRACE(qel::log::target::common, "common trace");
    qel::log::set_sink(previous);
    const std::string text = read_file(dir.path() / "nested" / "logs" / "svc_rCURRENT.log");
    // Level names are written in capitals, so lower-case "info" and "trace" can come just from the
    // messages that should have been dropped.
    EXPECT_EQ(text.find("info"), std::string::npos) << text;
    EXPECT_EQ(text.find("trace"), std::string::npos) << text;
    EXPECT_NE(text.find("] WARN ["), std::string::npos) << text;
    EXPECT_NE(text.find("logging_test.cpp:"), std::string::npos) << text;
    // The two lines are the ipc warning and the common debug record.
    EXPECT_EQ(lines_of(text).size(), 2u) << text;
}

TEST(LoggingWrite, ConcurrentRecordsStayWholeInBothModes) {
    constexpr int threads = 4;
    constexpr int per_thread = 60;
    for (bool async : {false, true}) {
        qel::test::TempDir dir;
        ClockedLogger log(dir.path(), "svc", async);
        // Set before the threads start and left alone afterwards, so they can all read the clock
        // without a lock.
        log.now = std::chrono::system_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            // `t` is captured by value: the loop goes on changing it while the thread runs.
            pool.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    log.logger->write(record(Level::Info, fmt::format("t{} r{} {}", t, i, std::string(150, 'x'))));
            });
        }
        for (auto& th : pool) th.join();
        // In the asynchronous mode records may still be queued after the join; the flush brings
        // them into the file before it is read.
        log.logger->flush();
        const auto lines = lines_of(read_file(dir.path() / "svc_rCURRENT.log"));
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread)) << "async=" << async;
        std::set<std::string> seen;
        for (const auto& l : lines) {
            ASSERT_TRUE(l.starts_with("[") && l.ends_with(std::string(150, 'x'))) << l;
            // The part from the source onwards holds the thread and record numbers. With 4 * 60 =
            // 240 lines and as many distinct parts, no record was lost or written twice.
            seen.insert(l.substr(l.find("[src/x.cpp:7] ")));
        }
        EXPECT_EQ(seen.size(), lines.size()) << "async=" << async;
    }
}

// A plain file stands where a parent directory is needed. Unlike missing permissions, this fails
// for root as well.
TEST(LoggingWrite, UnusableDirectoryFailsTheSetUp) {
    qel::test::TempDir dir;
    touch(dir.path() / "file");
    FileLoggerOptions o;
    o.directory = dir.path() / "file" / "logs";
    o.base_name = "svc";
    EXPECT_THAT(FileLogger::create(std::move(o)), IsError());
}

// ---------------------------------------------------------------------------------------------
// init_log runs once per process, so each case runs in a child process.

namespace {

// Runs `body` in a child process with HOME set to `home` and the process state reset (the log
// directory follows the application name); returns its exit code.
int in_child(const fs::path& home, const char* filter, int (*body)()) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The environment is changed after the fork, so the parent and later cases keep their own.
        setenv("HOME", home.c_str(), 1);
        qel::test::reset_process_state();
        if (filter != nullptr) setenv(qel::log::log_filter_env, filter, 1);
        else unsetenv(qel::log::log_filter_env);
        // `_exit` skips the exit handlers and the stdio buffers copied from the parent, so the
        // child neither runs on into the remaining tests nor prints the parent's pending output
        // again.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit normally, such as one ended by a signal; it differs
    // from the codes the bodies return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Arguments in this file are separated by NUL bytes, so reading up to the first one gives the
// program's path. The log file is expected to be named after its stem.
std::string test_binary_stem() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    std::getline(in, arg, '\0');
    return qel::log::detail::base_name_of(arg, "tarnwick");
}

// An assertion failing in the child would not reach the parent's test result, so each failed step
// has its own exit code. The record logged before the set-up has no file to go to; the parent
// checks that it is absent.
int log_a_record_of_each_level() {
    TW_ERROR(qel::log::target::common, "before set-up");
    auto handle = qel::log::init_log(qel::config::log_dir(), false, "service");
    if (!handle) return 1;
    if (qel::log::init_log(qel::config::log_dir(), false, "service")) return 2;  // runs only once
    handle.reset();  // releasing the handle keeps the logger installed
    TW_ERROR(qel::log::target::common, "after set-up");
    TW_DEBUG(qel::log::target::common, "a debug record");
    TW_TRACE(qel::log::target::common, "a trace record");
    return 0;
}

}  // namespace

TEST(InitLog, WritesUnderTheHomeLogDirectoryWithFilterFromTheEnvironment) {
    struct Case { const char* filter; bool debug; bool trace; };
    const Case cases[] = {
        {nullptr, true, false},  // default: debug
        {"trace", true, true},
        {"error", false, false},
        {"ipc=loud", true, false},  // a complaint: the default applies
    };
    for (const auto& c : cases) {
        // A new home for each case keeps the records of one filter out of the file read for the
        // next.
        qel::test::TempDir home;
        ASSERT_EQ(in_child(home.path(), c.filter, log_a_record_of_each_level), 0) << (c.filter ? c.filter : "(none)");
        // The "service" passed to `init_log` does not name the file, which takes the stem of the
        // test binary.
        const fs::path file =
            home.path() / "Library/Logs/Tarnwick/service" / (test_binary_stem() + "_rCURRENT.log");
        const std::string text = read_file(file);
        EXPECT_EQ(text.find("before set-up"), std::string::npos);
        EXPECT_NE(text.find("] ERROR ["), std::string::npos) << file;
        // An error passes all four filters, so the file has to exist in each case.
        EXPECT_NE(text.find("after set-up"), std::string::npos);
        EXPECT_EQ(text.find("a debug record") != std::string::npos, c.debug) << (c.filter ? c.filter : "(none)");
        EXPECT_EQ(text.find("a trace record") != std::string::npos, c.trace) << (c.filter ? c.filter : "(none)");
    }
}

// HOME being a plain file, no directory can be made below it. Code 1 means that `init_log`
// succeeded after all, code 2 that it failed but left a sink installed.
TEST(InitLog, DirectoryThatCannotBeCreatedInstallsNothing) {
    qel::test::TempDir dir;
    touch(dir.path() / "home");  // HOME is a plain file
    const int code = in_child(dir.path() / "home", nullptr, [] {
        if (qel::log::init_log(qel::config::log_dir(), false, "service")) return 1;
        return qel::log::current_sink() ? 2 : 0;
    });
    EXPECT_EQ(code, 0);
}
