// Socket directory hardening, entry removal through the directory, pid file and its lock.
#include <filesystem>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ipc/fs/ipc_fs.hpp"
#include "lib/log.hpp"
#include "support/files.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using qel::test::read_file;
using qel::test::write_file;
using namespace tarnwick::ipc::fs;
using ::qel::test::IsError;
using ::qel::test::IsErrorWith;
using ::qel::test::IsOkAnd;
using ::testing::StartsWith;

// Stands for another user's id. Giving files away to it needs root, so the rows and blocks that
// use it are left out otherwise.
constexpr uid_t kOtherUid = 65534;

// lstat looks at the entry itself, so a link would report its own mode. The mask 07777 drops the
// file type and keeps setuid, setgid and sticky next to the permission bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

// What is found at the directory path before hardening, and what must come of it.
struct DirCase {
    const char* name;
    bool protected_postfix;
    // A plain function pointer takes only lambdas without captures, so the rows get their paths as
    // arguments: dir is the path to harden, elsewhere a second place that a link may point to.
    void (*prepare)(const fs::path& dir, const fs::path& elsewhere);
    bool root_only;
    // Only the start is compared, because the full text goes on with the temporary path. Rows with
    // an error leave the two fields below unread.
    const char* error_start;  // nullptr: success
    mode_t final_mode;
    // The value a successful call must return: true when the mode or the owner had to be
    // corrected.
    bool repaired;
};

// Links, dangling or not, and a regular file fail alike, since the open does not follow links and
// wants a directory. Otherwise a protected directory is brought to 0711 and to this user, whoever
// owned it before, while a per-user one of another owner is refused.
const DirCase kDirCases[] = {
    // Created under the mask 077 as 0700, then corrected: a mode repair.
    {"missing, protected", true, [](const fs::path&, const fs::path&) {}, false, nullptr, 0711, true},
    {"missing, per-user", false, [](const fs::path&, const fs::path&) {}, false, nullptr, 0700, false},
    {"symlink to a directory", true,
     [](const fs::path& d, const fs::path& e) {
         fs::create_directory(e);
         fs::create_directory_symlink(e, d);
     },
     false, "failed to open ipc parent dir (no-follow): postfix=_service, parent=", 0, false},
    {"dangling symlink", true, [](const fs::path& d, const fs::path& e) { fs::create_symlink(e, d); }, false,
     "failed to open ipc parent dir (no-follow): postfix=_service, parent=", 0, false},
    {"regular file", true, [](const fs::path& d, const fs::path&) { write_file(d, "x"); }, false,
     "failed to open ipc parent dir (no-follow): postfix=_service, parent=", 0, false},
    {"wrong mode 0755", true,
     [](const fs::path& d, const fs::path&) {
         // The mode that create_directory gives depends on the mask, so chmod sets the starting
         // mode exactly.
         fs::create_directory(d);
         chmod(d.c_str(), 0755);
     },
     false, nullptr, 0711, true},
    {"setgid and sticky bits count", true,
     [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         // Masked with 0777, 03711 would be 0711 and pass as right already. The row shows that the
         // setgid and sticky bits are compared too.
         chmod(d.c_str(), 03711);
     },
     false, nullptr, 0711, true},
    {"right mode already", true,
     [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         chmod(d.c_str(), 0711);
     },
     false, nullptr, 0711, false},
    {"other owner, protected: re-owned", true,
     [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         chmod(d.c_str(), 0755);
         ASSERT_EQ(chown(d.c_str(), kOtherUid, kOtherUid), 0);
     },
     true, nullptr, 0711, true},
    {"other owner, right mode, protected: re-owned", true,
     [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         // The mode is right from the start, so the reported repair can come only from the change
         // of owner.
         chmod(d.c_str(), 0711);
         ASSERT_EQ(chown(d.c_str(), kOtherUid, kOtherUid), 0);
     },
     true, nullptr, 0711, true},
    {"other owner, per-user: refused", false,
     [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         ASSERT_EQ(chown(d.c_str(), kOtherUid, kOtherUid), 0);
     },
     true, "unsafe ipc parent owner, postfix=_other, expected uid 0, got 65534: ", 0, false},
};

TEST(SecureIpcParentDir, Table) {
    for (const DirCase& c : kDirCases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && geteuid() != 0) continue;
        qel::test::TempDir tmp;
        const fs::path dir = tmp.path() / "app-service";
        const fs::path elsewhere = tmp.path() / "elsewhere";
        c.prepare(dir, elsewhere);
        const mode_t old_umask = umask(077);  // the mode must not depend on the creation mask
        const auto result = secure_ipc_parent_dir(c.protected_postfix ? "_service" : "_other", dir.string(),
                                                  c.protected_postfix);
        // Put back before the checks, because a failing ASSERT returns at once and would leave 077
        // for later tests.
        umask(old_umask);
        if (c.error_start != nullptr) {
            ASSERT_THAT(result, IsErrorWith(StartsWith(c.error_start)));
            // Nothing behind a link was touched.
            if (fs::exists(elsewhere)) {
                // prepare ran under the old mask, so an untouched directory still has 0777 without
                // that mask's bits, for example 0755 with 022. A hardening that followed the link
                // would have made it 0711.
                EXPECT_EQ(mode_of(elsewhere), 0777u & ~old_umask);
            }
            continue;
        }
        ASSERT_THAT(result, IsOkAnd(c.repaired));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
        EXPECT_EQ(mode_of(dir), c.final_mode);
        EXPECT_EQ(owner_of(dir), geteuid());
    }
}

// Whoever can write to the upper directory could rename or replace the one below, unless the
// sticky bit limits that to owners. So 01777 and 0755 pass, while 0777 and 0775 fail. Another
// user's directory fails even when sticky, since the bit does not hold back the directory's own
// owner.
TEST(SecureIpcParentDir, TheDirectoryAboveMustKeepOthersFromMovingIt) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;  // (uid_t)-1: this user
        bool starts;
    } cases[] = {
        {"sticky and writable by all, like /tmp", 01777, static_cast<uid_t>(-1), true},
        {"writable by its owner alone", 0755, static_cast<uid_t>(-1), true},
        {"writable by all, not sticky", 0777, static_cast<uid_t>(-1), false},
        {"writable by its group, not sticky", 0775, static_cast<uid_t>(-1), false},
        {"another user's, sticky", 01777, kOtherUid, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner != static_cast<uid_t>(-1) && geteuid() != 0) continue;
        qel::test::TempDir tmp;
        const fs::path above = tmp.path() / "above";
        fs::create_directory(above);
        ASSERT_EQ(chmod(above.c_str(), c.mode), 0);
        if (c.owner != static_cast<uid_t>(-1)) {
            ASSERT_EQ(chown(above.c_str(), c.owner, c.owner), 0);
        }
        const fs::path dir = above / "app-service";
        // The directory itself does not exist yet, so a refusal can come only from the state of
        // the one above.
        const auto result = secure_ipc_parent_dir("_service", dir.string(), true);
        if (c.starts) {
            EXPECT_OK(result);
        } else {
            ASSERT_THAT(result, IsError());
            EXPECT_EQ(result.error().text.rfind("unsafe directory above the ipc parent dir (must be root's and sticky): "
                                                "postfix=_service, parent=" + dir.string(), 0),
                      0u)
                << result.error().text;
        }
    }
}

TEST(RemoveDirEntryAt, Table) {
    qel::test::TempDir tmp;
    const fs::path dir = tmp.path();
    const fs::path target = dir / "target";
    write_file(target, "keep");
    fs::create_symlink(target, dir / "link");
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "full");
    write_file(dir / "full" / "f", "x");
    write_file(dir / "plain", "x");

    // The entries are named relative to this open directory, so the descriptor has to stay open
    // through the loop.
    UniqueFd fd(open_dir_nofollow(dir.string()));
    ASSERT_TRUE(fd.valid());
    const std::string parent = dir.string();
    // The link is removed and not what it points to, and an empty directory goes too, but a filled
    // one is not emptied. Names with a slash are refused because they could lead outside or below
    // the directory. The name with a NUL needs its length of 6 spelled out; cut at the NUL it
    // would be "pl".
    struct Case {
        std::string entry;
        const char* error_start;
    } cases[] = {
        {"absent", nullptr},
        {"plain", nullptr},
        {"link", nullptr},
        {"empty", nullptr},
        {"full", "failed to remove preexisting ipc parent dir entry by fd: parent="},
        {"/plain", "invalid ipc parent entry name (contains '/'): parent="},
        {"full/f", "invalid ipc parent entry name (contains '/'): parent="},
        {std::string("pl\0ain", 6), "invalid ipc parent entry name: parent="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const auto r = remove_dir_entry_at(fd.get(), parent, c.entry);
        if (c.error_start == nullptr) {
            EXPECT_OK(r);
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.entry)));
        } else {
            ASSERT_THAT(r, IsErrorWith(StartsWith(c.error_start)));
        }
    }
    EXPECT_EQ(remove_dir_entry_at(fd.get(), parent, std::string("a\0b", 3)).error().text,
              "invalid ipc parent entry name: parent=" + parent + ", entry=" + std::string("a\0b", 3) +
                  ", err=nul byte found in provided data at position: 1");
    EXPECT_EQ(read_file(target), "keep");  // the link's target stays
    EXPECT_TRUE(fs::exists(dir / "full" / "f"));
}

TEST(IpcPidFile, ReadTable) {
    qel::test::TempDir tmp;
    const fs::path p = tmp.path() / "ipc_service.pid";
    // Blanks around the digits and a leading plus are accepted, zero and negatives are not.
    // 18446744073709551616 is 2 to the 64th, does not fit 64 bits and is refused, but 4294967297
    // is 2 to the 32nd plus 1 and is cut to its low 32 bits, giving 1.
    struct Case {
        const char* name;
        std::string content;
        std::optional<std::uint32_t> expected;
    } cases[] = {
        {"digits between blanks", " \t4711 \n", 4711},
        {"plus sign", "+12", 12},
        {"letters", "47a1", std::nullopt},
        {"zero", "0", std::nullopt},
        {"negative", "-5", std::nullopt},
        {"empty", "", std::nullopt},
        {"only blanks", "   ", std::nullopt},
        {"more than 64 digits", std::string(65, '1'), std::nullopt},
        {"beyond 64 bits", "18446744073709551616", std::nullopt},
        {"low 32 bits of a large id", "4294967297", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(p, c.content);
        EXPECT_EQ(read_ipc_pid_file(p.string()), c.expected);
    }
    fs::remove(p);
    EXPECT_EQ(read_ipc_pid_file(p.string()), std::nullopt);  // missing
    write_file(tmp.path() / "real", "4711");
    // The link leads to a valid pid, so following it would yield 4711.
    fs::create_symlink(tmp.path() / "real", p);
    EXPECT_EQ(read_ipc_pid_file(p.string()), std::nullopt);  // a link is not followed
    fs::remove(p);
    fs::create_directory(p);
    EXPECT_EQ(read_ipc_pid_file(p.string()), std::nullopt);  // not a regular file
}

TEST(IpcPidFile, WriteContentModeAndRefusals) {
    qel::test::TempDir tmp;
    const fs::path p = tmp.path() / "ipc_service.pid";
    write_file(p, "123456789012345");  // longer than the new content: must be truncated
    // Opening an existing file does not change its mode, so the writer has to set 0600 itself. The
    // next part covers a newly created file.
    chmod(p.c_str(), 0644);
    ASSERT_OK(write_ipc_pid_file(p.string()));
    EXPECT_EQ(read_file(p), std::to_string(getpid()));
    EXPECT_EQ(mode_of(p), 0600u);

    fs::remove(p);
    // With a mask of 0 nothing is taken away from the mode asked for at creation, so 0600 cannot
    // be the mask's doing.
    const mode_t old_umask = umask(0);
    ASSERT_OK(write_ipc_pid_file(p.string()));
    umask(old_umask);
    EXPECT_EQ(mode_of(p), 0600u);

    fs::remove(p);
    write_file(tmp.path() / "victim", "keep");
    fs::create_symlink(tmp.path() / "victim", p);
    auto r = write_ipc_pid_file(p.string());
    ASSERT_THAT(r, IsErrorWith(StartsWith("failed to open pid file with no-follow '" + p.string() + "': ")));
    EXPECT_EQ(read_file(tmp.path() / "victim"), "keep");

    fs::remove(p);
    fs::create_directory(p);
    r = write_ipc_pid_file(p.string());
    ASSERT_THAT(r, IsError());  // a directory cannot be opened for writing

    if (geteuid() == 0) {
        fs::remove(p);
        write_file(p, "1");
        ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherUid), 0);
        r = write_ipc_pid_file(p.string());
        ASSERT_THAT(r, IsError());
        EXPECT_EQ(r.error().text, "pid file owner mismatch: expected uid 0, got 65534 for '" + p.string() + "'");
        // The old content shows that the owner is checked before the file is truncated; the other
        // order would already have emptied it.
        EXPECT_EQ(read_file(p), "1");
    }
    r = write_ipc_pid_file(std::string("/tmp/a\0b", 8));
    ASSERT_THAT(r, IsErrorWith(StartsWith("invalid pid file path '")));
}

TEST(IpcPidFile, LockExcludesASecondHolder) {
    qel::test::TempDir tmp;
    const fs::path p = tmp.path() / "ipc_service.pid";
    PidFileLock first = lock_ipc_pid_file(p.string());
    ASSERT_EQ(first.state, PidFileLock::State::Held) << first.error;
    EXPECT_EQ(mode_of(p), 0600u);
    // Writing the pid through another descriptor keeps the lock.
    ASSERT_OK(write_ipc_pid_file(p.string()));
    // This attempt comes from the same process and is still Busy, so the lock is tied to the open
    // descriptor. A classic fcntl record lock belongs to the process: it would let this attempt
    // through, and closing another descriptor of the file would drop it.
    PidFileLock second = lock_ipc_pid_file(p.string());
    EXPECT_EQ(second.state, PidFileLock::State::Busy);
    EXPECT_EQ(second.error, "pid file '" + p.string() + "' is locked by another instance");
    first.fd.reset();
    PidFileLock third = lock_ipc_pid_file(p.string());
    EXPECT_EQ(third.state, PidFileLock::State::Held) << third.error;

    fs::remove(p);
    // The target does not exist. An open that followed the link could create it, which the last
    // check rules out.
    fs::create_symlink(tmp.path() / "elsewhere", p);
    PidFileLock link = lock_ipc_pid_file(p.string());
    EXPECT_EQ(link.state, PidFileLock::State::Failed);
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

TEST(IpcPidFile, HeldLockIsGivenUpByItsSocketPathAndTheFileStays) {
    qel::test::TempDir tmp;
    const std::string socket = (tmp.path() / "ipc").string();
    const fs::path p = socket + ".pid";
    // Probes by trying to take the lock. A lock that is won lives only in the temporary result and
    // is given up at the end of the expression, so one probe does not hinder the next.
    auto busy = [&] { return lock_ipc_pid_file(p.string()).state == PidFileLock::State::Busy; };
    PidFileLock first = lock_ipc_pid_file(p.string());
    ASSERT_EQ(first.state, PidFileLock::State::Held) << first.error;
    ASSERT_OK(write_ipc_pid_file(p.string()));
    const std::string recorded = read_file(p);
    // The descriptor moves into the holder, which ties it to the socket path;
    // release_instance_lock is given that path alone.
    auto earlier = std::make_unique<HeldInstanceLock>(socket, std::move(first.fd));
    EXPECT_TRUE(busy());
    release_instance_lock((tmp.path() / "other").string());
    EXPECT_TRUE(busy()) << "another path's release gave this lock up";
    release_instance_lock(socket);
    EXPECT_FALSE(busy());
    EXPECT_EQ(read_file(p), recorded);
    {
        // A later holder of the same path keeps its lock when the earlier holder goes.
        PidFileLock again = lock_ipc_pid_file(p.string());
        ASSERT_EQ(again.state, PidFileLock::State::Held) << again.error;
        const HeldInstanceLock later(socket, std::move(again.fd));
        // The earlier holder still exists although its lock was released by path. Its old
        // descriptor number may be in use again by the later holder, so its destructor must
        // neither close that number nor drop the later entry for the same path.
        earlier.reset();
        EXPECT_TRUE(busy()) << "the earlier holder closed the later one's lock";
    }
    EXPECT_FALSE(busy()) << "the lock outlived its holder";
    EXPECT_TRUE(fs::exists(p));
}

TEST(IpcPidFile, LockKeepsOwnFileAndReplacesOthers) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& pid, const fs::path& elsewhere);
        // Lets the lock replace a link or an empty directory; without it a link makes the attempt
        // fail.
        bool replace_any;
        bool root_only;
        PidFileLock::State state;
        bool same_file;  // the existing file was locked as it is
    };
    // An own file with a single name is locked as it is. A file of another owner or with a second
    // name is replaced by a fresh one, since writing to it would change someone else's file.
    const Case cases[] = {
        {"missing", [](const fs::path&, const fs::path&) {}, false, false, PidFileLock::State::Held, false},
        {"own regular file", [](const fs::path& p, const fs::path&) { write_file(p, "4711"); }, false, false,
         PidFileLock::State::Held, true},
        {"another owner's file", [](const fs::path& p, const fs::path&) {
             write_file(p, "4711");
             ASSERT_EQ(chown(p.c_str(), kOtherUid, kOtherUid), 0);
         }, false, true, PidFileLock::State::Held, false},
        {"a second name of another file", [](const fs::path& p, const fs::path& e) {
             write_file(e, "keep");  // e.g. a planted hard link to a file of root's
             fs::create_hard_link(e, p);
         }, false, false, PidFileLock::State::Held, false},
        {"link, directory not repaired", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e, p); },
         false, false, PidFileLock::State::Failed, false},
        {"link, directory repaired", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e, p); }, true,
         false, PidFileLock::State::Held, false},
        {"empty directory, directory repaired", [](const fs::path& p, const fs::path&) { fs::create_directory(p); },
         true, false, PidFileLock::State::Held, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.root_only && geteuid() != 0) continue;
        qel::test::TempDir tmp;
        const fs::path p = tmp.path() / "ipc_service.pid";
        const fs::path elsewhere = tmp.path() / "elsewhere";
        c.prepare(p, elsewhere);
        // True only for the hard-link row. The link rows point at nothing, so a file there
        // afterwards would mean that the link was followed.
        const bool had_target = fs::exists(elsewhere);
        PidFileLock lock = lock_ipc_pid_file(p.string(), c.replace_any);
        ASSERT_EQ(lock.state, c.state) << lock.error;
        // Nothing is created or written through a link or a second name.
        EXPECT_EQ(fs::exists(elsewhere), had_target);
        if (had_target) {
            EXPECT_EQ(read_file(elsewhere), "keep");
        }
        if (c.state != PidFileLock::State::Held) continue;
        struct stat locked {};
        // The descriptor and the path must lead to the same inode. If the path named another file
        // than the locked one, a second instance could lock that file and both would run.
        ASSERT_EQ(fstat(lock.fd.get(), &locked), 0);
        struct stat now {};
        ASSERT_EQ(lstat(p.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_ino, locked.st_ino);
        EXPECT_EQ(now.st_uid, geteuid());
        EXPECT_EQ(now.st_nlink, 1u);
        EXPECT_EQ(read_file(p), c.same_file ? "4711" : "");  // a fresh file is empty
        // A second instance finds it locked.
        EXPECT_EQ(lock_ipc_pid_file(p.string(), c.replace_any).state, PidFileLock::State::Busy);
    }
}

TEST(StaleEntries, RemovedThroughTheDirectory) {
    qel::test::TempDir tmp;
    const fs::path dir = tmp.path() / "app-service";
    fs::create_directory(dir);
    write_file(dir / "ipc_service", "");
    write_file(dir / "ipc_service.pid", "1");
    const std::string socket = (dir / "ipc_service").string();

    // The stale step removes just the socket entry; the scrub further down takes the pid file with
    // it.
    ASSERT_OK(remove_stale_ipc_socket("_service", socket));
    EXPECT_FALSE(fs::exists(dir / "ipc_service"));
    EXPECT_TRUE(fs::exists(dir / "ipc_service.pid"));

    write_file(dir / "ipc_service", "");
    ASSERT_OK(scrub_ipc_parent_dir("_service", socket));
    EXPECT_FALSE(fs::exists(dir / "ipc_service"));
    EXPECT_FALSE(fs::exists(dir / "ipc_service.pid"));

    // The scrub leaves the pid file this run holds locked, and only that one.
    PidFileLock lock = lock_ipc_pid_file((dir / "ipc_service.pid").string());
    ASSERT_EQ(lock.state, PidFileLock::State::Held) << lock.error;
    write_file(dir / "ipc_service", "");
    // The descriptor is matched with the file itself: lock.fd belongs to this pid file, which
    // therefore stays. Removing it would let a second run create and lock a new file under the
    // same name. The directory's descriptor below belongs to something else, so there the pid file
    // goes, even though lock is still alive.
    ASSERT_OK(scrub_ipc_parent_dir("_service", socket, lock.fd.get()));
    EXPECT_FALSE(fs::exists(dir / "ipc_service"));
    EXPECT_TRUE(fs::exists(dir / "ipc_service.pid"));
    const int unrelated = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_OK(scrub_ipc_parent_dir("_service", socket, unrelated));
    ::close(unrelated);
    EXPECT_FALSE(fs::exists(dir / "ipc_service.pid"));

    // A missing directory: nothing to remove for the stale step, a failure for the scrub.
    const std::string gone = (tmp.path() / "gone" / "ipc_service").string();
    EXPECT_OK(remove_stale_ipc_socket("_service", gone));
    const auto r = scrub_ipc_parent_dir("_service", gone);
    ASSERT_THAT(r, IsErrorWith(StartsWith("failed to open ipc parent dir for scrub (no-follow): postfix=_service, parent=")));
    EXPECT_EQ(remove_stale_ipc_socket("_service", "").error().text, "invalid ipc path: ");
}

}  // namespace
