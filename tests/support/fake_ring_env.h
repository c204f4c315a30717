// The in-memory ring environment: an in-process ring instead of the named mapping, and an
// event whose wait answer is scripted and whose use is counted. Log lines are captured.
//
// Thread safety: the ring and the event belong to one test thread; the capture takes lines
// from any.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ipc/SnapShotParam.h"
#include "support/log_capture.h"

namespace testing_support {

class FakeRingEnv : public LogCaptureEnv {
 public:
  FakeRingEnv() : LogCaptureEnv(os::Env::Default()), ring(ipc::kRingSize) {}

  os::Handle CreateSharedMemory(const char16_t* name, std::uint32_t size) override {
    mappingName = name;
    mappingSize = size;
    ++mappingCreates;
    if (!failMapping) {
      ++mappingsOpen;
      SetLastError(mappingShared ? os::kErrorAlreadyExists : os::kErrorSuccess);
      return &mappingToken_;
    }
    SetLastError(mappingError);
    return nullptr;
  }
  os::Handle OpenSharedMemory(const char16_t* name, std::uint32_t size) override {
    return failOpen ? nullptr : CreateSharedMemory(name, size);
  }
  os::Handle OpenNamedEvent(const char16_t* name) override {
    return failOpen ? nullptr : CreateNamedEvent(name);
  }
  void* MapView(os::Handle, std::uint32_t) override { return failView ? nullptr : ring.data(); }
  void UnmapView(void*, std::uint32_t) override { order += "unmap "; }
  void CloseSharedMemory(os::Handle) override {
    --mappingsOpen;
    order += "mapping ";
  }
  os::Handle CreateNamedEvent(const char16_t* name) override {
    eventName = name;
    if (!failEvent) return &eventToken_;
    SetLastError(eventError);
    return nullptr;
  }
  std::uint32_t WaitEvent(os::Handle, std::uint32_t ms) override {
    ++waits;
    lastWaitMs = ms;
    return waitResult;
  }
  void SetEvent(os::Handle) override { ++sets; }
  void CloseEvent(os::Handle) override { order += "event "; }
  // The writer tags its blocks with processId, read when it opens the ring; a reader takes
  // the blocks of parentProcessId and those named for processId.
  std::uint32_t CurrentProcessId() override { return processId; }
  std::uint32_t ParentProcessId() override { return parentProcessId; }
  // Every id runs, started at kStartOf, unless `starts` says otherwise (0: ended), or it is
  // among `unknowable` (0, and the system refused to say).
  std::uint64_t ProcessStartTime(std::uint32_t id) override {
    if (unknowable.count(id)) {
      SetLastError(os::kErrorAccessDenied);
      return 0;
    }
    const auto it = starts.find(id);
    const std::uint64_t start = it != starts.end() ? it->second : (id == 0 ? 0 : kStartOf);
    if (start == 0) SetLastError(os::kErrorInvalidParameter);
    return start;
  }
  bool IsNameCurrent(os::Handle) override {
    ++nameChecks;
    return namesCurrent;
  }

  std::int32_t Header(std::size_t offset) const {
    std::int32_t v;
    std::memcpy(&v, ring.data() + offset, sizeof v);
    return v;
  }
  void SetHeader(std::size_t offset, std::int32_t v) {
    std::memcpy(ring.data() + offset, &v, sizeof v);
  }
  ipc::RingHeader WholeHeader() const {
    ipc::RingHeader h;
    std::memcpy(&h, ring.data(), sizeof h);
    return h;
  }
  // The block as the writer placed it at offset, whether read or not.
  ipc::SnapShotParam BlockAt(std::int32_t offset) const {
    ipc::SnapShotParam b;
    std::memcpy(&b, ring.data() + offset, sizeof b);
    return b;
  }

  static constexpr std::uint64_t kStartOf = 77;
  std::vector<std::uint8_t> ring;
  std::map<std::uint32_t, std::uint64_t> starts;
  std::set<std::uint32_t> unknowable;
  bool mappingShared = false;  // another process holds the mapping: Open keeps the ring
  std::uint32_t processId = 4000;
  std::uint32_t parentProcessId = 4000;
  bool failMapping = false;
  bool failView = false;
  bool failEvent = false;
  bool failOpen = false;                                // the named objects do not exist
  std::uint32_t mappingError = os::kErrorFileNotFound;  // the last error of a failed create
  std::uint32_t eventError = os::kErrorFileNotFound;
  bool namesCurrent = true;
  int nameChecks = 0;
  std::uint32_t waitResult = 0;
  int waits = 0;
  int sets = 0;
  int mappingCreates = 0;
  int mappingsOpen = 0;  // created and not yet closed
  std::uint32_t lastWaitMs = 0;
  std::uint32_t mappingSize = 0;
  std::u16string mappingName;
  std::u16string eventName;
  std::string order;

 private:
  int mappingToken_ = 0;
  int eventToken_ = 0;
};

}  // namespace testing_support
