// The platform's named mapping and event, under names of this test process alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "os/env.h"
#include "support/test_process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "os/posix/named_object_path.h"
#include "os/posix/runtime_dir.h"
#include "support/named_object_file.h"
#endif

namespace {

#if !defined(_WIN32)
using testing_support::NamedObjectFile;
using testing_support::SquatNamedObject;
#endif

std::u16string UniqueName(const char* what) {
  static int counter = 0;
  const std::string text = "QuorvaneTest-" + std::to_string(testing_support::ProcessId()) + "-" +
                           std::to_string(++counter) + what;
  return std::u16string(text.begin(), text.end());
}

class NamedObjectsTest : public ::testing::Test {
 protected:
  void TearDown() override {
#if !defined(_WIN32)
    for (const auto& n : names_) unlink(NamedObjectFile(n).c_str());
#endif
  }
  std::u16string Name(const char* what) {
    names_.push_back(UniqueName(what));
    return names_.back();
  }

  os::Env* env_ = os::Env::Default();
  std::vector<std::u16string> names_;
};

TEST_F(NamedObjectsTest, MappingIsSharedBetweenCreatorAndOpener) {
  const std::u16string name = Name("-mem");
  EXPECT_EQ(env_->OpenSharedMemory(name.c_str(), 524288), nullptr) << "open never creates";
  os::Handle created = env_->CreateSharedMemory(name.c_str(), 524288);
  ASSERT_NE(created, nullptr);
  os::Handle again = env_->CreateSharedMemory(name.c_str(), 524288);
  os::Handle opened = env_->OpenSharedMemory(name.c_str(), 524288);
  ASSERT_NE(again, nullptr);
  ASSERT_NE(opened, nullptr);
  auto* a = static_cast<unsigned char*>(env_->MapView(created, 524288));
  auto* b = static_cast<unsigned char*>(env_->MapView(again, 524288));
  auto* c = static_cast<unsigned char*>(env_->MapView(opened, 524288));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a[524287], 0) << "a new mapping is zero";
  a[0] = 1;
  a[524287] = 2;
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(c[524287], 2);
  for (void* v : {a, b, c}) env_->UnmapView(v, 524288);
  for (os::Handle h : {created, again, opened}) env_->CloseSharedMemory(h);
}

// A mapping keeps what was written into it while anyone holds it; on POSIX also once every
// holder has let go (a killed host's processes may not have opened it yet), where Windows
// drops it. A creator is told whether anyone else holds it and judges the content itself.
TEST_F(NamedObjectsTest, ACreatorIsToldWhetherAnyoneElseHoldsTheMapping) {
  const std::u16string name = Name("-mem");
  struct Step {
    const char* what;
    bool keepFirst;   // the first creator still holds it
    bool keepOpener;  // an opener (a snapshot process) still holds it
    bool shared;      // the next creator is told ERROR_ALREADY_EXISTS
  };
  const Step steps[] = {
      {"first creator holds it", true, false, true},
      {"only an opener holds it", false, true, true},
      {"nobody holds it", false, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    os::Handle first = env_->CreateSharedMemory(name.c_str(), 524288);
    os::Handle opener = env_->OpenSharedMemory(name.c_str(), 524288);
    ASSERT_TRUE(first && opener);
    auto* a = static_cast<unsigned char*>(env_->MapView(first, 524288));
    ASSERT_NE(a, nullptr);
    a[100] = 7;
    env_->UnmapView(a, 524288);
    if (!step.keepFirst) env_->CloseSharedMemory(first);
    if (!step.keepOpener) env_->CloseSharedMemory(opener);
    os::Handle next = env_->CreateSharedMemory(name.c_str(), 524288);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(env_->GetLastError() == os::kErrorAlreadyExists, step.shared);
    auto* b = static_cast<unsigned char*>(env_->MapView(next, 524288));
    ASSERT_NE(b, nullptr);
#if defined(_WIN32)
    EXPECT_EQ(b[100], step.shared ? 7 : 0) << "a mapping nobody holds is gone";
#else
    EXPECT_EQ(b[100], 7);
#endif
    env_->UnmapView(b, 524288);
    env_->CloseSharedMemory(next);
    if (step.keepFirst) env_->CloseSharedMemory(first);
    if (step.keepOpener) env_->CloseSharedMemory(opener);
  }
}

TEST_F(NamedObjectsTest, EventIsAutoResetAndInitiallySignalled) {
  const std::u16string name = Name("-event");
  EXPECT_EQ(env_->OpenNamedEvent(name.c_str()), nullptr) << "open never creates";
  os::Handle e = env_->CreateNamedEvent(name.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(env_->WaitEvent(e, 0), 0u);
  EXPECT_EQ(env_->WaitEvent(e, 0), 258u) << "the wait reset it";
  EXPECT_EQ(env_->WaitEvent(e, 20), 258u);
  // An existing event keeps its state: still unsignalled through a second create.
  os::Handle again = env_->CreateNamedEvent(name.c_str());
  os::Handle opened = env_->OpenNamedEvent(name.c_str());
  ASSERT_NE(again, nullptr);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(env_->WaitEvent(again, 0), 258u);
  env_->SetEvent(opened);
  env_->SetEvent(opened);  // setting a signalled event leaves one signal, not two
  EXPECT_EQ(env_->WaitEvent(e, 0), 0u);
  EXPECT_EQ(env_->WaitEvent(again, 0), 258u);
  for (os::Handle h : {e, again, opened}) env_->CloseEvent(h);
  EXPECT_EQ(env_->WaitEvent(nullptr, 0), 0xFFFFFFFFu);
}

TEST_F(NamedObjectsTest, SetWakesAWaiterOnAnotherHandle) {
  const std::u16string name = Name("-event");
  os::Handle e = env_->CreateNamedEvent(name.c_str());
  os::Handle other = env_->OpenNamedEvent(name.c_str());
  ASSERT_TRUE(e && other);
  ASSERT_EQ(env_->WaitEvent(e, 0), 0u);
  std::atomic<std::uint32_t> result{12345};
  std::thread waiter([&] { result = env_->WaitEvent(other, 10000); });
  env_->SleepMs(20);
  env_->SetEvent(e);
  waiter.join();
  EXPECT_EQ(result.load(), 0u);
  EXPECT_EQ(env_->WaitEvent(e, 0), 258u) << "the waiter took the one signal";
  env_->CloseEvent(e);
  env_->CloseEvent(other);
}

#if !defined(_WIN32)

// Sets or clears XDG_RUNTIME_DIR for one test and puts the old value back.
class RuntimeDirSetting {
 public:
  explicit RuntimeDirSetting(const char* value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old, had_ = true;
    if (value) {
      setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  ~RuntimeDirSetting() {
    if (had_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A private directory of this test, made with the given mode.
std::string MakeDirectory(const char* what, mode_t mode) {
  const std::string dir =
      "/tmp/quorvane-objects-test-" + std::to_string(testing_support::ProcessId()) + "-" + what;
  mkdir(dir.c_str(), 0700);
  chmod(dir.c_str(), mode);
  return dir;
}

TEST(NamedObjectPathTest, TheUsersSoundRuntimeDirectoryElseShmWithTheUid) {
  const std::string sound = MakeDirectory("sound", 0700);
  const std::string loose = MakeDirectory("loose", 0755);
  const std::string link = sound + "-link";
  symlink(sound.c_str(), link.c_str());
  const std::string shm = "/dev/shm/Ring-" + std::to_string(geteuid());
  struct Case {
    const char* dir;
    std::string path;
  };
  const Case cases[] = {
      {sound.c_str(), sound + "/Ring"},
      {nullptr, shm},
      {"", shm},
      {loose.c_str(), shm},
      {link.c_str(), shm},
      {"relative/dir", shm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir ? c.dir : "(unset)");
    RuntimeDirSetting setting(c.dir);
    std::string path;
    ASSERT_TRUE(os::NamedObjectPath(u"Ring", &path));
    EXPECT_EQ(path, c.path);
  }
  std::string path;
  EXPECT_FALSE(os::NamedObjectPath(u"a/b", &path));
  EXPECT_FALSE(os::NamedObjectPath(u"", &path));
  unlink(link.c_str());
  rmdir(sound.c_str());
  rmdir(loose.c_str());
}

// Objects whose names others can guess go into a folder of the user's own when there is no sound
// runtime directory: made private if missing, refused if it is anything else.
TEST(PrivateObjectDirTest, TheRuntimeDirectoryElseAPrivateFolderOfTheUsersOwn) {
  const std::string sound = MakeDirectory("private-sound", 0700);
  const std::string base = MakeDirectory("private-base", 0755);
  const std::string mine = base + "/quorvane-" + std::to_string(geteuid());
  std::string why;
  {
    RuntimeDirSetting setting(sound.c_str());
    EXPECT_EQ(os::PrivateObjectDir(base, &why), sound);
  }
  RuntimeDirSetting unset(nullptr);
  EXPECT_EQ(os::PrivateObjectDir(base, &why), mine) << why;
  struct stat st {};
  ASSERT_EQ(lstat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(os::PrivateObjectDir(base, &why), mine) << "found again";
  // Open to others (as a folder another user made for us would be), or a link: refused.
  chmod(mine.c_str(), 0755);
  why.clear();
  EXPECT_EQ(os::PrivateObjectDir(base, &why), "");
  EXPECT_NE(why.find(mine), std::string::npos) << why;
  rmdir(mine.c_str());
  ASSERT_EQ(symlink(sound.c_str(), mine.c_str()), 0);
  EXPECT_EQ(os::PrivateObjectDir(base, &why), "");
  unlink(mine.c_str());
  rmdir(base.c_str());
  rmdir(sound.c_str());
}

// In the user's runtime directory nobody else can make a name; what others squat in /dev/shm
// under any name, the user's own objects included, changes nothing there.
TEST_F(NamedObjectsTest, ARuntimeDirectoryIsOutOfReachOfSquatters) {
  const std::u16string mem = Name("-mem");
  const std::u16string event = Name("-event");
  const int memFd = SquatNamedObject(mem, 0, 0644);  // at the /dev/shm place
  const int eventFd = SquatNamedObject(event, 0, 0644);
  ASSERT_TRUE(memFd >= 0 && eventFd >= 0);
  const std::string dir = MakeDirectory("runtime", 0700);
  {
    RuntimeDirSetting setting(dir.c_str());
    os::Handle m = env_->CreateSharedMemory(mem.c_str(), 4096);
    os::Handle e = env_->CreateNamedEvent(event.c_str());
    EXPECT_TRUE(m && e);
    EXPECT_EQ(access((dir + "/" + std::string(mem.begin(), mem.end())).c_str(), F_OK), 0);
    env_->CloseSharedMemory(m);
    env_->CloseEvent(e);
    for (const auto& n : {mem, event}) unlink(NamedObjectFile(n).c_str());
  }
  rmdir(dir.c_str());
  close(memFd);
  close(eventFd);
}

TEST_F(NamedObjectsTest, ClosedHandlesAreRefused) {
  const std::u16string mem = Name("-mem");
  const std::u16string event = Name("-event");
  os::Handle m = env_->CreateSharedMemory(mem.c_str(), 4096);
  os::Handle e = env_->CreateNamedEvent(event.c_str());
  ASSERT_TRUE(m && e);
  env_->CloseSharedMemory(m);
  env_->CloseEvent(e);
  int bogus = 0;
  for (os::Handle h : {m, e, static_cast<os::Handle>(&bogus)}) {
    env_->SetLastError(0);
    EXPECT_EQ(env_->MapView(h, 4096), nullptr);
    EXPECT_EQ(env_->GetLastError(), os::kErrorInvalidHandle);
    env_->SetLastError(0);
    EXPECT_EQ(env_->WaitEvent(h, 0), os::kWaitFailed);
    EXPECT_EQ(env_->GetLastError(), os::kErrorInvalidHandle);
    env_->SetEvent(h);
    env_->CloseEvent(h);
    env_->CloseSharedMemory(h);
    EXPECT_FALSE(env_->IsNameCurrent(h));
  }
  // A mapping handle is no event and an event handle no mapping.
  os::Handle m2 = env_->CreateSharedMemory(mem.c_str(), 4096);
  os::Handle e2 = env_->CreateNamedEvent(event.c_str());
  ASSERT_TRUE(m2 && e2);
  EXPECT_EQ(env_->WaitEvent(m2, 0), os::kWaitFailed);
  EXPECT_EQ(env_->MapView(e2, 4), nullptr);
  env_->CloseSharedMemory(m2);
  env_->CloseEvent(e2);
}

TEST_F(NamedObjectsTest, ANameRemovedOrReplacedIsNoLongerCurrent) {
  const std::u16string mem = Name("-mem");
  const std::u16string event = Name("-event");
  os::Handle m = env_->CreateSharedMemory(mem.c_str(), 4096);
  os::Handle e = env_->CreateNamedEvent(event.c_str());
  ASSERT_TRUE(m && e);
  EXPECT_TRUE(env_->IsNameCurrent(m));
  EXPECT_TRUE(env_->IsNameCurrent(e));
  ASSERT_EQ(unlink(NamedObjectFile(mem).c_str()), 0);
  EXPECT_FALSE(env_->IsNameCurrent(m)) << "removed";
  ASSERT_EQ(unlink(NamedObjectFile(event).c_str()), 0);
  os::Handle other = env_->CreateNamedEvent(event.c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(env_->IsNameCurrent(e)) << "replaced by a new object";
  EXPECT_TRUE(env_->IsNameCurrent(other));
  for (os::Handle h : {e, other}) env_->CloseEvent(h);
  env_->CloseSharedMemory(m);
}

TEST_F(NamedObjectsTest, SquattedObjectsAreRefused) {
  struct Case {
    const char* name;
    off_t size;
    off_t eventSize;
    mode_t mode;
    bool foreignOwner;
  };
  const Case cases[] = {
      {"too small", 4096, 2, 0600, false},          {"too large", 524288 * 2, 8, 0600, false},
      {"others may write", 524288, 4, 0666, false}, {"group may read", 524288, 4, 0640, false},
      {"left at size 0", 0, 0, 0600, false},        {"another user's", 524288, 4, 0600, true},
      {"readable, size 0", 0, 0, 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreignOwner && geteuid() != 0) {
      std::printf("skipped \"%s\": needs root to give an object away\n", c.name);
      continue;
    }
    const std::u16string mem = Name("-mem");
    const std::u16string event = Name("-event");
    const int memFd = SquatNamedObject(mem, c.size, c.mode);
    const int eventFd = SquatNamedObject(event, c.eventSize, c.mode);
    ASSERT_GE(memFd, 0);
    ASSERT_GE(eventFd, 0);
    if (c.foreignOwner) {
      ASSERT_EQ(fchown(memFd, 65534, 65534), 0);
      ASSERT_EQ(fchown(eventFd, 65534, 65534), 0);
    }
    EXPECT_EQ(env_->CreateSharedMemory(mem.c_str(), 524288), nullptr);
    EXPECT_EQ(env_->OpenSharedMemory(mem.c_str(), 524288), nullptr);
    EXPECT_EQ(env_->CreateNamedEvent(event.c_str()), nullptr);
    EXPECT_EQ(env_->OpenNamedEvent(event.c_str()), nullptr);
    close(memFd);
    close(eventFd);
  }
}

// A creator between creating the object and sizing it shows size 0 for a moment; an opener waits
// for it.
TEST_F(NamedObjectsTest, OpenerWaitsForACreatorToSizeTheObject) {
  const std::u16string mem = Name("-mem");
  const int fd = SquatNamedObject(mem, 0, 0600);
  ASSERT_GE(fd, 0);
  std::thread creator([&] {
    env_->SleepMs(5);
    ASSERT_EQ(ftruncate(fd, 524288), 0);
  });
  os::Handle m = env_->OpenSharedMemory(mem.c_str(), 524288);
  creator.join();
  EXPECT_NE(m, nullptr);
  env_->CloseSharedMemory(m);
  close(fd);
}

TEST_F(NamedObjectsTest, ConcurrentCreatorsShareOneEventAndOneSignal) {
  const std::u16string event = Name("-event");
  constexpr int kThreads = 8;
  os::Handle handles[kThreads] = {};
  std::atomic<int> taken{0};
  std::thread threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    threads[i] = std::thread([&, i] {
      handles[i] = env_->CreateNamedEvent(event.c_str());
      if (handles[i] && env_->WaitEvent(handles[i], 100) == 0) ++taken;
    });
  }
  for (auto& t : threads) t.join();
  for (os::Handle h : handles) {
    EXPECT_NE(h, nullptr);
    env_->CloseEvent(h);
  }
  EXPECT_EQ(taken.load(), 1);
}

#endif

}  // namespace
