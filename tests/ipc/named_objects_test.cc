// The platform's named mapping and event, under names of this test process alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "ipc/test_process.h"
#include "os/env.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::u16string UniqueName(const char* what) {
  static int counter = 0;
  const std::string text =
      "QuorvaneTest-" + std::to_string(testing_support::ProcessId()) + "-" +
      std::to_string(++counter) + what;
  return std::u16string(text.begin(), text.end());
}

#if !defined(_WIN32)
std::string ShmPath(const std::u16string& name) {
  return "/" + std::string(name.begin(), name.end());
}
#endif

class NamedObjectsTest : public ::testing::Test {
 protected:
  void TearDown() override {
#if !defined(_WIN32)
    for (const auto& n : names_) shm_unlink(ShmPath(n).c_str());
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

// An object made by someone else: by shm_open directly, with the given size and mode.
int Squat(const std::u16string& name, off_t size, mode_t mode) {
  const int fd = shm_open(ShmPath(name).c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0) return -1;
  fchmod(fd, mode);
  if (size > 0 && ftruncate(fd, size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(NamedObjectsTest, ObjectsAreMadePrivateToTheUser) {
  const std::u16string mem = Name("-mem");
  const std::u16string event = Name("-event");
  os::Handle m = env_->CreateSharedMemory(mem.c_str(), 4096);
  os::Handle e = env_->CreateNamedEvent(event.c_str());
  ASSERT_TRUE(m && e);
  for (const auto& n : {mem, event}) {
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm" + ShmPath(n)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
  }
  env_->CloseSharedMemory(m);
  env_->CloseEvent(e);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreignOwner && geteuid() != 0) {
      std::printf("skipped \"%s\": needs root to give an object away\n", c.name);
      continue;
    }
    const std::u16string mem = Name("-mem");
    const std::u16string event = Name("-event");
    const int memFd = Squat(mem, c.size, c.mode);
    const int eventFd = Squat(event, c.eventSize, c.mode);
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

// A creator between shm_open and ftruncate shows size 0 for a moment; an opener waits for it.
TEST_F(NamedObjectsTest, OpenerWaitsForACreatorToSizeTheObject) {
  const std::u16string mem = Name("-mem");
  const int fd = Squat(mem, 0, 0600);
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
