// The configuration file store: lenient loads that never fail, and atomic stores whose every
// failing step leaves the existing file as it was and only writes an error record.
#include "config/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

// Has one member for each codec used below. The member initializers matter: a load that finds a
// key missing or of the wrong type is expected to leave exactly these values.
struct Doc {
    std::string name;
    std::int32_t count = 0;
    bool flag = false;
    std::map<std::string, std::string> options;
    bool operator==(const Doc&) const = default;
};

}  // namespace

// The specialization belongs to qel::config, so the unnamed namespace is closed around it, and it
// must come before the first load or store of a Doc, which would otherwise instantiate the primary
// template.
template <>
struct qel::config::TomlRecord<Doc> : FieldsRecord<Doc, TomlRecord<Doc>> {
    // Ties each TOML key to a member and to the codec that converts it. A new member of Doc needs
    // an entry here too, or the round trip comparisons with kSample would not cover it.
    static auto fields() {
        return std::make_tuple(toml_field<TextCodec>("name", &Doc::name), toml_field<I32Codec>("count", &Doc::count),
                               toml_field<BoolCodec>("flag", &Doc::flag),
                               toml_field<StringMapCodec>("options", &Doc::options));
    }
};

namespace {

namespace fs = std::filesystem;
using qel::test::read_file;
using qel::test::write_file;
using qel::config::load_document_at;
using qel::config::store_document_at;

// The option key holds a space and its value an apostrophe, so neither can be written as a bare
// key or a plain single-quoted string; a round trip therefore also checks the quoting.
const Doc kSample{"srv", 3, true, {{"a", "1"}, {"b c", "it's"}}};

class StoreTest : public ::testing::Test {
protected:
    qel::test::TempDir dir;
    // The "prefs" directory does not exist at the start of a test: either the first store creates
    // it or the test does so before planting files by hand.
    fs::path file() const { return dir.path() / "prefs" / "App2.toml"; }
};

TEST_F(StoreTest, MissingFileGivesDefaultSilentlyAndFirstStoreCreatesDirectoryWithMode0600) {
    qel::log::ScopedCapture capture;
    EXPECT_EQ(load_document_at<Doc>(file().string()), Doc{});
    EXPECT_TRUE(capture.sink().records().empty());

    store_document_at(kSample, file().string(), "2");
    EXPECT_TRUE(capture.sink().records().empty());
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well, so the comparison demands exactly 0600
    // and not merely the right read and write bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(load_document_at<Doc>(file().string()), kSample);
    // Nothing but the document is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, ReadingCases) {
    struct Case {
        const char* what;
        std::string text;
        Doc expected;
        const char* record_end;  // nullptr: no record
    };
    const std::string bom = "\xEF\xBB\xBF";
    // Two kinds of damage are told apart. A value of the wrong type or range costs only its own
    // field and is silent: 2147483648 is one above the largest 32-bit signed number, so count
    // falls back to 0 while name stays "x". Text that cannot be read or parsed as a whole gives a
    // default Doc and one error record. A single byte-order mark is skipped, a second one counts
    // as a syntax error.
    const Case cases[] = {
        {"byte-order mark", bom + "name = 'x'\ncount = 2\n", Doc{"x", 2, false, {}}, nullptr},
        {"two byte-order marks", bom + bom + "name = 'x'\n", Doc{}, "Bad TOML data"},
        {"number for a text", "name = 5\ncount = 2\nflag = true\n", Doc{"", 2, true, {}}, nullptr},
        {"count beyond 32 bits", "name = 'x'\ncount = 2147483648\n", Doc{"x", 0, false, {}}, nullptr},
        {"fraction for a number", "count = 1.5\nflag = true\n", Doc{"", 0, true, {}}, nullptr},
        {"one bad option empties the map", "name = 'x'\n[options]\na = '1'\nb = 2\n", Doc{"x", 0, false, {}}, nullptr},
        {"unknown keys skipped", "other = 1\nname = 'x'\n[more]\nz = 1\n", Doc{"x", 0, false, {}}, nullptr},
        {"syntax error", "name = 'x'\ncount = \n", Doc{}, "Bad TOML data"},
        {"key given twice", "name = 'x'\nname = 'y'\n", Doc{}, "Bad TOML data"},
        {"not UTF-8", "name = '\xff'\n", Doc{}, "Failed to read configuration file"},
    };
    for (const auto& c : cases) {
        fs::create_directories(file().parent_path());
        write_file(file(), c.text);
        qel::log::ScopedCapture capture;
        EXPECT_EQ(load_document_at<Doc>(file().string()), c.expected) << c.what;
        const auto records = capture.sink().records();
        if (c.record_end == nullptr) {
            EXPECT_TRUE(records.empty()) << c.what;
        } else {
            // Must be an ASSERT, since the lines below index records[0].
            ASSERT_EQ(records.size(), 1u) << c.what;
            EXPECT_EQ(records[0].message, "Failed to load config '" + file().string() + "': " + c.record_end) << c.what;
            EXPECT_EQ(records[0].level, qel::log::Level::Error);
            EXPECT_EQ(records[0].target, "qel_common::config");
        }
    }
}

// Fails one chosen step of the store the way the system would.
class FaultyLayer : public qel::config::FileLayer {
public:
    // OpenRead and Open split the one open call by purpose, and DiskFull differs from Write by
    // letting a few bytes through first. None passes each call on to the real layer.
    enum class Step { None, OpenRead, Mkdir, Open, Fchmod, Write, DiskFull, Fsync, Rename };
    Step step = Step::None;
    bool clock_before_epoch = false;

    int open(const char* path, int flags, mode_t mode) override {
        // A load opens an existing file and a store creates its temporary one, so O_CREAT is
        // enough to tell which of the two is calling.
        const bool creating = (flags & O_CREAT) != 0;
        if ((creating && step == Step::Open) || (!creating && step == Step::OpenRead)) return fail(EACCES);
        return FileLayer::open(path, flags, mode);
    }
    int mkdir(const char* path, mode_t mode) override {
        if (step == Step::Mkdir) return fail(EACCES);
        return FileLayer::mkdir(path, mode);
    }
    int fchmod(int fd, mode_t mode) override {
        if (step == Step::Fchmod) return fail(EPERM);
        return FileLayer::fchmod(fd, mode);
    }
    ssize_t write(int fd, const void* data, std::size_t size) override {
        if (step == Step::Write) return fail(EIO);
        // Acts out a disk that fills up midway: the first call takes at most 4 bytes and reports
        // that short count, and the next call fails with ENOSPC. The store thus has to continue
        // after a short write and still notice the later error.
        if (step == Step::DiskFull) {
            if (wrote_some_) return fail(ENOSPC);
            wrote_some_ = true;
            return FileLayer::write(fd, data, size > 4 ? 4 : size);
        }
        return FileLayer::write(fd, data, size);
    }
    int fsync(int fd) override {
        if (step == Step::Fsync) return fail(EIO);
        return FileLayer::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
        if (step == Step::Rename) return fail(EXDEV);
        return FileLayer::rename(from, to);
    }
    // Without a time, temporary names end in the attempt number, which makes them predictable for
    // a test.
    std::optional<unsigned __int128> now_ns() override {
        if (clock_before_epoch) return std::nullopt;
        return FileLayer::now_ns();
    }

private:
    // Follows the convention of the system calls, -1 with the reason in errno, so callers cannot
    // tell it from a real failure.
    static int fail(int e) {
        errno = e;
        return -1;
    }
    // Not reset, so a FaultyLayer object can play the full disk for one store only; the test below
    // makes a new one for each case.
    bool wrote_some_ = false;
};

// Installs a layer for the current scope and puts the previous one back. It does not own the
// layer, so declare it after the layer object: it is then destroyed first and no dangling pointer
// stays installed.
class ScopedLayer {
public:
    explicit ScopedLayer(qel::config::FileLayer* layer) : previous_(qel::config::set_file_layer(layer)) {}
    ~ScopedLayer() { qel::config::set_file_layer(previous_); }

private:
    qel::config::FileLayer* previous_;
};

TEST_F(StoreTest, EveryFailingStepLeavesTheFileAsItWasAndLogs) {
    using Step = FaultyLayer::Step;
    struct Case {
        Step step;
        const char* text;
        bool temp_left;
    };
    // The steps stand in the order the store takes them. From Fchmod on the temporary file already
    // exists, so a failure there leaves it behind; Mkdir and Open fail before there is one.
    const Case cases[] = {
        {Step::Mkdir, "Failed to create directory", false},
        {Step::Open, "Failed to open configuration file", false},
        {Step::Fchmod, "Failed to set configuration file permissions", true},
        {Step::Write, "Failed to write configuration file", true},
        {Step::DiskFull, "Failed to write configuration file", true},
        {Step::Fsync, "Failed to write configuration file", true},
        {Step::Rename, "Failed to write configuration file", true},
    };
    for (const auto& c : cases) {
        qel::test::TempDir case_dir;
        // A directory that does not exist yet makes the mkdir step run.
        const fs::path target = case_dir.path() / (c.step == Step::Mkdir ? "new" : "") / "App2.toml";
        if (c.step != Step::Mkdir) {
            // The original document is written before the faulty layer goes in, so the store under
            // test has an intact file to preserve.
            store_document_at(kSample, target.string(), "2");
        }
        const std::string before = c.step == Step::Mkdir ? "" : read_file(target);

        FaultyLayer layer;
        layer.step = c.step;
        ScopedLayer scoped(&layer);
        qel::log::ScopedCapture capture;
        store_document_at(Doc{"changed", 9, false, {}}, target.string(), "2");

        EXPECT_EQ(capture.sink().messages(), std::vector<std::string>{std::string("Failed to store 2 config: ") + c.text})
            << c.text;
        if (c.step != Step::Mkdir) {
            EXPECT_EQ(read_file(target), before) << c.text;
        }
        std::size_t temps = 0;
        for (const auto& entry : fs::directory_iterator(case_dir.path())) {
            if (entry.path().filename().string().find("_ThreadId(") == std::string::npos) continue;
            ++temps;
            struct stat st {};
            ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
            // Holds in the Fchmod case as well, where the mode was not set afterwards: the file
            // has to be created with 0600 from the start, so its content is at no time readable by
            // others.
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.text;
        }
        EXPECT_EQ(temps, c.temp_left ? 1u : 0u) << c.text;
    }
}

TEST_F(StoreTest, OpenFailureOtherThanMissingIsReported) {
    fs::create_directories(file().parent_path());
    write_file(file(), "name = 'x'\n");
    FaultyLayer layer;
    // The file exists and is valid, but opening it fails with EACCES. Only a missing file may be
    // silent; this failure still yields a default Doc, now with a record.
    layer.step = FaultyLayer::Step::OpenRead;
    ScopedLayer scoped(&layer);
    qel::log::ScopedCapture capture;
    EXPECT_EQ(load_document_at<Doc>(file().string()), Doc{});
    EXPECT_EQ(capture.sink().messages(),
              std::vector<std::string>{"Failed to load config '" + file().string() + "': Failed to load configuration file"});
}

TEST_F(StoreTest, TakenTemporaryNameLeadsToTheNextOne) {
    FaultyLayer layer;
    layer.clock_before_epoch = true;  // names then carry the attempt number
    ScopedLayer scoped(&layer);
    // The name contains the process id and thread number, so it has to be computed in the thread
    // that later stores; otherwise the planted file would not collide.
    const std::string first = qel::config::temporary_path(file().string(), 1);
    EXPECT_EQ(first, (dir.path() / "prefs").string() + "/App2." + std::to_string(getpid()) + "_ThreadId(" +
                         std::to_string(qel::config::thread_number()) + ")_1");
    fs::create_directories(file().parent_path());
    // Occupies the name of attempt 1. The store must neither overwrite nor remove this file, and
    // still has to succeed under another name.
    write_file(first, "someone else's");
    store_document_at(kSample, file().string(), "2");
    EXPECT_EQ(read_file(first), "someone else's");
    EXPECT_EQ(load_document_at<Doc>(file().string()), kSample);
}

TEST_F(StoreTest, TemporaryNameReplacesTheExtensionWithPidThreadAndTime) {
    const std::string name = qel::config::temporary_path("/d/Tarnwick2.toml", 1);
    // Nanoseconds since the epoch have had 19 digits since 2001, so the pattern tells a real time
    // from a small attempt number.
    EXPECT_TRUE(std::regex_match(name, std::regex("/d/Tarnwick2\\.[0-9]+_ThreadId\\([0-9]+\\)_[0-9]{19,}"))) << name;
    // With no extension to replace, the suffix is simply appended after a dot. The next line
    // checks that the dot in the directory "/d.x" and the leading dot of ".hidden" are not taken
    // for the start of an extension.
    EXPECT_TRUE(qel::config::temporary_path("/d/noext", 1).starts_with("/d/noext."));
    EXPECT_TRUE(qel::config::temporary_path("/d.x/.hidden", 1).starts_with("/d.x/.hidden."));
}

TEST_F(StoreTest, PathsWithoutParentAndTheMainDocumentsRecord) {
    qel::log::ScopedCapture capture;
    // Neither "/" nor "" has a parent directory to create. The empty suffix of the main document
    // also explains the double space in the first expected message.
    store_document_at(kSample, "/", "");
    store_document_at(kSample, "", "2");
    EXPECT_EQ(capture.sink().messages(),
              (std::vector<std::string>{"Failed to store  config: Bad configuration directory: \"/\" is a root or prefix",
                                        "Failed to store 2 config: Bad configuration directory: \"\" is a root or prefix"}));
}

TEST_F(StoreTest, UnwritableTextIsReportedBeforeTouchingTheFile) {
    store_document_at(kSample, file().string(), "_local");
    const std::string before = read_file(file());
    qel::log::ScopedCapture capture;
    // The byte 0xff cannot occur in UTF-8, which TOML requires, so the text is rejected during
    // serialization, before any file step.
    store_document_at(Doc{"\xff", 0, false, {}}, file().string(), "_local");
    EXPECT_EQ(capture.sink().messages(),
              std::vector<std::string>{"Failed to store _local config: Failed to serialize configuration data into TOML"});
    EXPECT_EQ(read_file(file()), before);
}

}  // namespace

namespace {

// A child storing two alternating documents in a loop is killed at random moments; the file
// must always read as one of the two, with mode 0600.
TEST(StoreCrash, KilledWriterAlwaysLeavesAWholeDocument) {
    qel::test::TempDir dir;
    const std::string path = (dir.path() / "prefs" / "App.toml").string();
    Doc small{"small", 1, false, {}};
    Doc large{"large", 2, true, {}};
    // Makes the two documents very different in size: the option values alone come to 200 * 40 =
    // 8000 characters. A torn or mixed file would then equal neither of them.
    for (int i = 0; i < 200; ++i) large.options["option-" + std::to_string(i)] = std::string(40, 'x');
    // Guarantees a whole document even if the first child is killed before it completes a store.
    store_document_at(small, path, "");

    // Bounded in count and in time, whichever ends first.
    constexpr int kRounds = 300;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The fixed seed repeats the same pauses in each run; where the kill lands within a store
    // still depends on scheduling.
    std::mt19937 random(12345);
    int rounds = 0, large_seen = 0;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < deadline; ++rounds) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Starting from the round number changes which document is stored first. The loop has
            // no exit, so the child cannot fall through into the parent's checks and ends only by
            // the signal.
            for (unsigned n = static_cast<unsigned>(rounds);; ++n) store_document_at(n % 2 ? large : small, path, "");
        }
        // Waits between 500 and 10499 microseconds, to spread the kills over different steps of a
        // store.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 10000));
        kill(child, SIGKILL);
        int status = 0;
        // Once the child is reaped nothing writes any more, so the load below sees the final state
        // rather than racing a store.
        ASSERT_EQ(waitpid(child, &status, 0), child);

        qel::log::ScopedCapture capture;
        const Doc read = load_document_at<Doc>(path);
        // A load does not fail outright but falls back to a default Doc with a record, so an empty
        // record list is what shows that the file was really read.
        ASSERT_TRUE(capture.sink().records().empty()) << capture.sink().messages()[0];
        ASSERT_TRUE(read == small || read == large) << "round " << rounds;
        large_seen += read == large;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0600u);
    }
    // Catches a machine so slow that the deadline ended the loop after too few kills to mean much.
    EXPECT_GE(rounds, 100);
    // The child really wrote both documents between kills.
    EXPECT_GT(large_seen, 0);
    EXPECT_LT(large_seen, rounds);
    // Subtracts the document itself; the rest are temporaries of killed stores. Their number
    // depends on timing, so it is reported but not checked.
    const auto leftovers = std::distance(fs::directory_iterator(dir.path() / "prefs"), fs::directory_iterator()) - 1;
    RecordProperty("interrupted_stores", static_cast<int>(leftovers));
}


// Sets the file's times `age` into the past.
void age_by(const fs::path& p, std::chrono::seconds age) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec then{now.tv_sec - static_cast<time_t>(age.count()), 0};
    const timespec times[2] = {then, then};
    // AT_SYMLINK_NOFOLLOW ages a link itself instead of its target, which the link case below
    // needs.
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(StoreTest, LeftoverTemporariesOfGoneWritersAreRemovedAndNothingElse) {
    const fs::path prefs = file().parent_path();
    fs::create_directories(prefs);
    store_document_at(kSample, file().string(), "2");
    const pid_t dead = fork();
    // The child ends at once, by _exit so that it does not run the exit handlers inherited from
    // the test process. The waitpid that follows matters as well: until it is reaped, a dead child
    // still holds its process id.
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string gone = std::to_string(dead);
    const std::string mine = std::to_string(getpid());
    // Eleven minutes here and nine for the young file below lie on either side of the age limit.
    const auto old_age = std::chrono::seconds(11 * 60);

    struct Entry {
        std::string name;
        bool removed;
    };
    // All of these are old enough, so only the name and the state of the writer decide. The
    // malformed names each break one part: a process id too large for 64 bits, a plus sign that a
    // lenient number parser would accept, a missing or non-numeric thread, an empty last part, or
    // trailing text.
    const std::vector<Entry> files = {
        {"App2." + gone + "_ThreadId(3)_1712345678123456789", true},
        {"App2." + gone + "_ThreadId(12)_7", true},  // the attempt number in place of the time
        {"App2." + mine + "_ThreadId(1)_5", false},  // its writer is alive
        {"App2.1_ThreadId(1)_5", false},              // alive too, whoever may signal it
        {"App2.0_ThreadId(1)_5", false},              // no process has the id 0
        {"App2.99999999999999999999_ThreadId(1)_5", false},
        {"App2.+" + gone + "_ThreadId(1)_5", false},
        {"App2." + gone + "_ThreadId(x)_5", false},
        {"App2." + gone + "_ThreadId()_5", false},
        {"App2." + gone + "_ThreadId(1)_", false},
        {"App2." + gone + "_ThreadId(1)_5.bak", false},
        {"App2." + gone + "_ThreadId(1)_5 ", false},
        {"App22." + gone + "_ThreadId(1)_5", false},  // another document's stem
        {"App." + gone + "_ThreadId(1)_5", false},
        {"App2" + gone + "_ThreadId(1)_5", false},
    };
    for (const auto& f : files) {
        write_file(prefs / f.name, "x = 1\n");
        age_by(prefs / f.name, old_age);
    }
    // Young: an interrupted store may still be in progress somewhere.
    const std::string young = "App2." + gone + "_ThreadId(4)_9";
    write_file(prefs / young, "");
    age_by(prefs / young, std::chrono::seconds(9 * 60));
    // A link and a directory under a matching name, and the link's target, stay.
    qel::test::TempDir outside;
    write_file(outside.path() / "target", "keep");
    age_by(outside.path() / "target", old_age);
    const std::string link = "App2." + gone + "_ThreadId(5)_9";
    fs::create_symlink(outside.path() / "target", prefs / link);
    // The link is aged as well, so that its being a link, and not its youth, is what keeps it.
    age_by(prefs / link, old_age);
    const std::string dir_entry = "App2." + gone + "_ThreadId(6)_9";
    fs::create_directory(prefs / dir_entry);
    age_by(prefs / dir_entry, old_age);
    // Another user's file under a matching name stays (only root can make one here).
    const std::string foreign = "App2." + gone + "_ThreadId(7)_9";
    if (geteuid() == 0) {
        write_file(prefs / foreign, "");
        ASSERT_EQ(chown((prefs / foreign).c_str(), 65534, 65534), 0);
        // Comes after the change of owner, so that ownership is the only thing that distinguishes
        // this file from a removable one.
        age_by(prefs / foreign, old_age);
    }

    EXPECT_EQ(qel::config::remove_leftover_temporaries(file().string()), 2u);
    // symlink_status looks at the entry itself, so in the next loop a link counts as present
    // without regard to its target.
    for (const auto& f : files) EXPECT_EQ(fs::exists(fs::symlink_status(prefs / f.name)), !f.removed) << f.name;
    for (const std::string& kept : {young, link, dir_entry}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(prefs / kept))) << kept;
    }
    EXPECT_EQ(read_file(outside.path() / "target"), "keep");
    if (geteuid() == 0) {
        EXPECT_TRUE(fs::exists(prefs / foreign));
    }
    EXPECT_EQ(load_document_at<Doc>(file().string()), kSample);

    // Once per document and process: a second leftover planted later stays until a restart.
    qel::config::detail::remove_leftover_temporaries_once(file().string());
    const std::string later = "App2." + gone + "_ThreadId(8)_9";
    // Old, well named and from a dead writer, this file meets every condition for removal; that it
    // survives the second call shows that the call did no new scan.
    write_file(prefs / later, "");
    age_by(prefs / later, old_age);
    qel::config::detail::remove_leftover_temporaries_once(file().string());
    EXPECT_TRUE(fs::exists(prefs / later));
}

}  // namespace
