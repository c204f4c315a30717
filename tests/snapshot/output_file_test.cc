// The stills' files in an output directory that another user may write to (Linux): nothing
// planted there is followed or reused, a temporary or lock whose process is gone is cleared,
// the folder is the one first opened, reached through no link another user could have
// planted, and a gcid's lock makes a second process wait.
#include "write/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/test_process.h"
#include "write/temp_file_posix.h"

namespace {

using testing_support::FileBytes;
using testing_support::FileNames;

// Serves as both user and group id. The shared directory is given to this group, whose write
// permission is what lets the second user plant files there.
constexpr uid_t kOtherUser = 65534;

// Null when the folder is refused. The reason is dropped here, so tests that check it call Open
// themselves.
std::unique_ptr<snapshot::OutputFolder> Folder(const std::string& dir) {
  std::string reason;
  return snapshot::OutputFolder::Open(dir, &reason);
}

bool WriteText(const snapshot::OutputFolder& folder, const std::string& name,
               const std::string& text) {
  // A short fwrite makes the callback return false, which WriteWhole takes as a failed write.
  return folder.WriteWhole(name, [&](std::FILE* f) {
    return std::fwrite(text.data(), 1, text.size(), f) == text.size();
  });
}

// A deadline for LockStills. In(0) has passed by the time the lock is tried, so it asks for the
// lock without any waiting.
std::chrono::steady_clock::time_point In(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// Gives each test a new root with a shared directory inside it and a victim file outside that
// directory. Run as root, the tests can act as a real second user; otherwise the planting is done
// by the same user and the cases that need foreign ownership are left out.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/output-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // mkdtemp makes the directory 0700, through which the other user could not reach the shared
    // directory.
    chmod(root_.c_str(), 0755);
    // A shared output directory as a group keeps one: group-writable, set-group-id.
    shared_ = root_ + "/shared";
    ASSERT_EQ(mkdir(shared_.c_str(), 0775), 0);
    if (AsRoot()) {
      ASSERT_EQ(chown(shared_.c_str(), 0, kOtherUser), 0);
    }
    // mkdir's mode is cut by the umask, so the full mode, group write included, is set here.
    chmod(shared_.c_str(), 02775);
    victim_ = root_ + "/victim.txt";
    std::ofstream(victim_) << "the victim's own data";
  }
  void TearDown() override { testing_support::RunProcess("/bin/rm", {"-rf", root_}, 60000); }

  static bool AsRoot() { return geteuid() == 0; }

  // Runs plant as the other user where this test is root (else as this user): what a second
  // user of the shared directory can do.
  static void AsOtherUser(const std::function<bool()>& plant) {
    if (!AsRoot()) {
      ASSERT_TRUE(plant());
      return;
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group has to change first: once setuid has given up root, setgid would be refused. If
      // either fails, nothing is planted and the child reports failure.
      const bool ok = setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0 && plant();
      // _exit ends the child without running the test program's exit handlers or flushing stdio
      // buffers copied from the parent.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string root_, shared_, victim_;
};

TEST_F(OutputFileTest, PlantedLinksAreNeitherFollowedNorLeftInPlaceOfStills) {
  // Links at the final names and at every name a writer of this process and thread could
  // guess for its temporaries.
  const std::string hash = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
  std::vector<std::string> planted;
  // Each still gets three links, nine in all: its final name and two guessable temporary names.
  for (int i = 0; i < 3; ++i) {
    const std::string still = "S_" + std::to_string(i) + ".jpg";
    planted.push_back(still);
    planted.push_back("." + still + ".part-" + std::to_string(getpid()) + "-" + hash);
    planted.push_back("." + still + ".part-" + std::to_string(getpid()));
  }
  const std::string victim = victim_, shared = shared_;
  AsOtherUser([&] {
    for (const std::string& name : planted)
      if (symlink(victim.c_str(), (shared + "/" + name).c_str()) != 0) return false;
    return true;
  });
  const auto folder = Folder(shared_);
  ASSERT_TRUE(folder);
  for (int i = 0; i < 3; ++i) {
    const std::string still = "S_" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(WriteText(*folder, still, "still " + std::to_string(i)));
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link still in place and report the
    // victim, which is a regular file too.
    ASSERT_EQ(lstat((shared_ + "/" + still).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << still << " is a file of its own";
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(FileBytes(shared_ + "/" + still), "still " + std::to_string(i));
  }
  EXPECT_EQ(FileBytes(victim_), "the victim's own data");
  // Nothing of ours beside the stills; the other user's links stay theirs.
  for (const std::string& name : FileNames(shared_)) {
    struct stat st {};
    ASSERT_EQ(lstat((shared_ + "/" + name).c_str(), &st), 0);
    // The planted links at the temporary names may remain and are passed over as links. Any
    // regular file must be a still, so a leftover temporary, whose name starts with a dot, would
    // fail here.
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(name.rfind("S_", 0), 0u) << name;
    }
  }
}

TEST_F(OutputFileTest, AFailedWriteLeavesNothing) {
  const auto folder = Folder(shared_);
  ASSERT_TRUE(folder);
  // The callback has already written bytes when it reports failure, so an unfinished file has to
  // be discarded, not just never started.
  EXPECT_FALSE(folder->WriteWhole("F_0.jpg", [](std::FILE* f) {
    std::fputs("half a still", f);
    return false;
  }));
  std::string reason;
  // The probe comes before the listing, so the empty folder shows that neither the failed write
  // nor the probe left a file.
  EXPECT_TRUE(folder->Writable(&reason));
  EXPECT_TRUE(FileNames(shared_).empty());
}

// A write that keeps an existing file (a waiter's, beside the holder's result) takes a free
// name whole and leaves a taken one as it was, with nothing else left behind.
TEST_F(OutputFileTest, AWriteThatKeepsTheExistingFileTakesOnlyAFreeName) {
  const auto folder = Folder(shared_);
  ASSERT_TRUE(folder);
  const auto write = [&](const std::string& text) {
    return folder->WriteWhole(
        "G.result",
        [&](std::FILE* f) { return std::fwrite(text.data(), 1, text.size(), f) == text.size(); },
        snapshot::Existing::kKeep);
  };
  EXPECT_TRUE(write("waiter"));
  EXPECT_EQ(FileBytes(shared_ + "/G.result"), "waiter");
  // WriteText uses the default mode, which replaces the waiter's text. The refusal that follows
  // therefore comes from kKeep and not from the name being taken as such.
  ASSERT_TRUE(WriteText(*folder, "G.result", "holder"));
  EXPECT_FALSE(write("waiter"));
  EXPECT_EQ(FileBytes(shared_ + "/G.result"), "holder");
  EXPECT_EQ(FileNames(shared_), (std::set<std::string>{"G.result"}));
}

TEST_F(OutputFileTest, TemporariesWhoseWriterIsGoneAreClearedByTheNextProcess) {
  const int dirFd = open(shared_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  // Makes a temporary through the writer's own naming function, then puts it in the state a test
  // needs. Closing the descriptor drops its lock, as a dead writer would, and old sets its times
  // back to 1970. The returned descriptor is -1 when closed.
  auto makeNamed = [&](const std::string& still, bool keepOpen, bool old) {
    std::string name;
    const int fd = snapshot::CreateNamedTemporary(dirFd, still, &name);
    EXPECT_GE(fd, 0);
    EXPECT_FALSE(name.empty());
    if (old) {
      const timespec times[2] = {{1, 0}, {1, 0}};
      futimens(fd, times);
    }
    if (!keepOpen) close(fd);
    return std::make_pair(name, keepOpen ? fd : -1);
  };
  // Only a file that is both old and unlocked may be swept. This one is both; the next is old but
  // locked, and the third unlocked but new.
  const auto gone = makeNamed("G_0.jpg", false, true);
  const auto alive = makeNamed("G_1.jpg", true, true);    // its writer holds the lock
  const auto fresh = makeNamed("G_2.jpg", false, false);  // just made: its lock may be coming
  std::ofstream(shared_ + "/.G_3.jpg.part-123") << "not our naming";
  std::set<std::string> expected = {alive.first, fresh.first, ".G_3.jpg.part-123"};
  // Old and unlocked like the first, this one is still kept because another user owns it.
  if (AsRoot()) {
    const auto foreign = makeNamed("G_4.jpg", false, true);
    ASSERT_EQ(fchownat(dirFd, foreign.first.c_str(), kOtherUser, kOtherUser, 0), 0);
    expected.insert(foreign.first);
  }
  ASSERT_TRUE(FileNames(shared_).count(gone.first));
  const auto folder = Folder(shared_);
  ASSERT_TRUE(folder);
  std::string reason;
  EXPECT_TRUE(folder->Writable(&reason));
  EXPECT_EQ(FileNames(shared_).count(gone.first), 1u) << "the probe sweeps nothing";
  // Sweeping is a step of its own: opening the folder and probing it leave old temporaries where
  // they are.
  folder->SweepTemporaries();
  EXPECT_EQ(FileNames(shared_), expected);
  // The descriptor has to stay open until after the sweep, since it is what keeps the live
  // writer's lock.
  close(alive.second);
  close(dirFd);
}

TEST_F(OutputFileTest, LinksAnotherUserOwnsInAStickySharedDirectoryAreNotFollowed) {
  if (!AsRoot()) GTEST_SKIP() << "needs root to make links of another user";
  // A sticky, world-writable directory of root's, as /tmp is, holding links to a folder.
  const std::string sticky = root_ + "/sticky", target = root_ + "/target";
  ASSERT_EQ(mkdir(sticky.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  // And a directory of the other user's, where their links are theirs to make.
  const std::string theirDir = root_ + "/theirs";
  ASSERT_EQ(mkdir(theirDir.c_str(), 01777), 0);
  ASSERT_EQ(chmod(theirDir.c_str(), 01777), 0);
  ASSERT_EQ(chown(theirDir.c_str(), kOtherUser, kOtherUser), 0);
  auto link = [&](const std::string& at, const std::string& to, uid_t owner) {
    ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0);
    // lchown changes the link's own owner; chown would follow it and give away the target
    // directory.
    ASSERT_EQ(lchown(at.c_str(), owner, owner), 0);
  };
  link(sticky + "/foreign", target, kOtherUser);
  link(sticky + "/own", target, geteuid());
  // A relative link is resolved from the directory it lies in, so this one also leads to the
  // target under the root.
  link(sticky + "/relative", "../target", kOtherUser);
  link(theirDir + "/owners", target, kOtherUser);
  link(shared_ + "/group", target, kOtherUser);  // not world-writable: followed, as the kernel does
  link(root_ + "/via", "sticky/foreign", geteuid());  // our link, then theirs
  // In a sticky, world-writable directory a link is followed only if it belongs to this process's
  // user or to the directory's owner. The refused paths have such a foreign link at the end,
  // before a slash, in the middle or behind another link. The last path merely passes through the
  // sticky directory and meets no link.
  const struct {
    std::string path;
    bool followed;
  } cases[] = {
      {sticky + "/foreign", false},
      {sticky + "/foreign/", false},
      {sticky + "/foreign/../target", false},
      {sticky + "/relative", false},
      {root_ + "/via", false},
      {sticky + "/own", true},
      {theirDir + "/owners", true},
      {shared_ + "/group", true},
      {sticky + "/../target", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto folder = Folder(c.path);
    EXPECT_EQ(folder != nullptr, c.followed);
    if (folder) {
      EXPECT_TRUE(WriteText(*folder, "S_0.jpg", "a still"));
    }
  }
  // Each path that is followed leads to the same target, so the still must be there whichever of
  // them wrote it.
  EXPECT_EQ(FileBytes(target + "/S_0.jpg"), "a still");
}

TEST_F(OutputFileTest, StillsGoToTheFolderFirstOpenedThoughThePathChanges) {
  const std::string dir = root_ + "/out", moved = root_ + "/moved", elsewhere = root_ + "/else";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  const auto folder = Folder(dir);
  ASSERT_TRUE(folder);
  // The folder is moved and a link to another directory put at its old path. A writer that looked
  // the path up again would land in elsewhere, while one that holds the opened directory still
  // writes to the moved one.
  ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
  ASSERT_TRUE(WriteText(*folder, "S_0.jpg", "a still"));
  EXPECT_EQ(FileBytes(moved + "/S_0.jpg"), "a still");
  EXPECT_TRUE(FileNames(elsewhere).empty());
}

TEST_F(OutputFileTest, ASecondProcessWaitsForTheGcidsLockWhichLeavesNothingInTheFolder) {
  const std::string dir = root_ + "/locked", locked = root_ + "/first-locked",
                    marker = root_ + "/first-done";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    // Holds the lock a while, says it is done, and gives the lock up as it exits.
    std::string reason;
    // The child opens the folder for itself, as a separate process would, and inherits neither
    // folder nor lock from the parent.
    const auto folder = Folder(dir);
    const auto lock = folder ? snapshot::LockStills(*folder, "G", In(10000), &reason) : nullptr;
    std::ofstream(locked) << "locked";
    // The half second has to outlast the parent's checks in between, among them the 50 ms wait on
    // "g" that must run out while the lock is still held.
    usleep(500000);
    // Written before the lock is given up, so a parent that gets the lock afterwards must find the
    // marker complete.
    std::ofstream(marker) << "done";
    // _Exit runs no destructors, so it is the end of the process that frees the lock. The status
    // tells the parent whether the lock was really held, since both files are written either way.
    std::_Exit(lock ? 0 : 1);
  }
  // Waits for content rather than existence, because the file is there, still empty, for a moment
  // before its text. The wait gives up after about ten seconds.
  for (int waited = 0; FileBytes(locked).empty() && waited < 10000; ++waited) usleep(1000);
  EXPECT_TRUE(FileNames(dir).empty()) << "no lock file in the folder";
  const auto folder = Folder(dir);
  ASSERT_TRUE(folder);
  std::string reason;
  EXPECT_TRUE(snapshot::LockStills(*folder, "H", In(0), &reason)) << "another gcid does not wait";
  EXPECT_FALSE(snapshot::LockStills(*folder, "g", In(50), &reason))
      << "a gcid the folder could take for the same name waits too";
  EXPECT_EQ(reason, snapshot::kLockWaitPassed);
  EXPECT_TRUE(snapshot::LockStills(*folder, "G", In(10000), &reason)) << reason;
  EXPECT_EQ(FileBytes(marker), "done") << "the lock came only once the first had finished";
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(FileNames(dir).empty());
}

TEST_F(OutputFileTest, AKilledHoldersLockGoesWithIt) {
  const std::string dir = root_ + "/killed", locked = root_ + "/holder-locked";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    std::string reason;
    const auto folder = Folder(dir);
    const auto lock = folder ? snapshot::LockStills(*folder, "K", In(10000), &reason) : nullptr;
    // Says which way it went, so that the parent stops if the lock was never taken, instead of
    // killing a process that held nothing.
    std::ofstream(locked) << (lock ? "locked" : "failed");
    // Keeps the lock until the signal comes; SIGKILL cannot be caught, so no code of the holder
    // gets to release it.
    pause();
    std::_Exit(0);
  }
  for (int waited = 0; FileBytes(locked).empty() && waited < 10000; ++waited) usleep(1000);
  ASSERT_EQ(FileBytes(locked), "locked");
  kill(holder, SIGKILL);
  int status = 0;
  // The holder must be reaped before the lock is tried: its descriptors are closed by then, so a
  // deadline of In(0) is enough.
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  const auto folder = Folder(dir);
  ASSERT_TRUE(folder);
  std::string reason;
  EXPECT_TRUE(snapshot::LockStills(*folder, "K", In(0), &reason)) << reason;
  EXPECT_TRUE(FileNames(dir).empty());
}

TEST_F(OutputFileTest, ANameThatCannotBeReplacedIsAFailureWithItsReason) {
  const auto folder = Folder(shared_);
  ASSERT_TRUE(folder);
  // A directory at the result's name cannot be replaced by renaming a file over it, so Remove has
  // to report it beforehand, naming the cause.
  ASSERT_EQ(mkdir((shared_ + "/G.result").c_str(), 0755), 0);
  std::string reason;
  EXPECT_FALSE(folder->Remove("G.result", &reason));
  EXPECT_EQ(reason, "\"G.result\" in the output folder cannot be replaced: it is a directory");
  // Opening a fifo can block until someone opens its other end, so a Remove that opened it could
  // hang this test.
  ASSERT_EQ(mkfifo((shared_ + "/F.result").c_str(), 0600), 0);
  EXPECT_TRUE(folder->Remove("F.result", &reason)) << "a fifo is removed, never opened";
  // A name that is not there counts as removed, so callers need not check for it first.
  EXPECT_TRUE(folder->Remove("missing", &reason));
  const struct {
    std::string dir, reason;
  } refused[] = {
      {"", "the output folder is empty"},
      {root_ + "/none", "the output folder \"" + root_ + "/none\" does not exist"},
      {victim_, "the output folder \"" + victim_ + "\" is not a directory"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(snapshot::OutputFolder::Open(c.dir, &reason));
    EXPECT_EQ(reason, c.reason);
  }
}

TEST_F(OutputFileTest, TheGcidsLockLivesAmongTheUsersOwnObjectsAndIsNeverFollowed) {
  // The user's runtime directory, where the lock's file is made; nothing of it in the folder.
  const std::string run = root_ + "/run", dir = root_ + "/stills";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const char* const before = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards that
  // pointer serves only to tell whether the variable was set.
  const std::string saved = before ? before : "";
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const auto folder = Folder(dir);
  ASSERT_TRUE(folder);
  std::string reason;
  {
    // The lock lives until the end of this block, so the listing after it shows what letting go
    // leaves behind.
    const auto lock = snapshot::LockStills(*folder, "G", In(0), &reason);
    EXPECT_TRUE(lock) << reason;
    EXPECT_EQ(FileNames(run).size(), 1u) << "the lock's file among the user's objects";
    EXPECT_TRUE(FileNames(dir).empty());
  }
  EXPECT_TRUE(FileNames(run).empty()) << "its name goes as it is let go";
  // Something planted at the lock's name is never followed, nor waited for.
  {
    const auto lock = snapshot::LockStills(*folder, "G", In(0), &reason);
    ASSERT_TRUE(lock) << reason;
    // The lock's file name is read from the directory, so the test does not depend on how the name
    // is formed.
    const std::string name = run + "/" + *FileNames(run).begin();
    const std::string target = root_ + "/target";
    ASSERT_EQ(unlink(name.c_str()), 0);
    // The link takes the lock's name while the first lock is still held, and its target does not
    // exist.
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    // Five seconds are allowed, but the expected reason is that the lock cannot be taken, not
    // kLockWaitPassed, which a plain wait would end with.
    EXPECT_FALSE(snapshot::LockStills(*folder, "G", In(5000), &reason));
    EXPECT_NE(reason.find("cannot be taken"), std::string::npos) << reason;
    // Opening through the link with permission to create would have made the target, so its
    // absence shows that the link was not followed.
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link was not followed";
  }
  // The environment belongs to the whole process, so later tests would otherwise look for their
  // locks under a deleted directory.
  if (before)
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
