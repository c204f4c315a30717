// The log call's cost: gated off, short path and long path to a live controller over the real
// session transport (a reader thread in this process drains the socket). Allocations made by
// the benchmark thread inside the timed loop are counted per iteration: the short path makes
// none.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "os/trace_session.h"
#include "trace/EtwLogger.h"

// --- Counting every heap allocation of the threads that ask for it.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

namespace {
thread_local bool t_counting = false;
thread_local std::uint64_t t_allocations = 0;
inline void Count() {
  if (t_counting) ++t_allocations;
}
}  // namespace

extern "C" void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t n, std::size_t size) {
  Count();
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, std::size_t size) {
  Count();
  return __libc_realloc(p, size);
}
// operator new reaches malloc above through libstdc++, so it is counted as well.

namespace {

namespace ts = os::trace_session;

// A controller in this process: enables the benchmark's logger and drains every record.
class Reader {
 public:
  bool Start(std::uint8_t level) {
    const std::string prefix =
        ts::GuidText(trace::kControlGuid) + "." + std::to_string(getpid()) + ".";
    std::string path;
    if (DIR* dir = opendir(ts::DirectoryPath().c_str())) {
      while (const dirent* e = readdir(dir))
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
          path = ts::DirectoryPath() + "/" + e->d_name;
      closedir(dir);
    }
    if (path.empty()) return false;
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::uint8_t message[ts::kControlMessageSize];
    ts::EncodeControl({os::kWmiEnableEvents, level}, message);
    send(fd_, message, sizeof message, MSG_NOSIGNAL);
    thread_ = std::thread([this] { Drain(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint64_t records() const { return records_; }

 private:
  void Drain() {
    static std::uint8_t buffer[ts::kMaxRecordSize];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++records_;
    }
  }
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> records_{0};
};

trace::EtwLogger* g_logger;

void Measure(benchmark::State& state, std::uint8_t level, const char16_t* text) {
  t_allocations = 0;
  t_counting = true;
  for (auto _ : state)
    g_logger->Log(u".\\MainEntry", u"MainEntry::GetSnapShot", level, 123,
                  u"[Quorvane] gcid=%s count=%d", text, 7);
  t_counting = false;
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(t_allocations), benchmark::Counter::kAvgIterations);
}

// The reader enables at level 3: level 4 ends at the gate, level 2 is sent.
void BM_GatedOff(benchmark::State& state) {
  Measure(state, trace::TRACE_LEVEL_INFORMATION, u"abc");
}

void BM_ShortPathToLiveController(benchmark::State& state) {
  Measure(state, trace::TRACE_LEVEL_ERROR, u"C9DD152E37AA4CE3A43113093051C028");
}

void BM_LongPathToLiveController(benchmark::State& state) {
  static const std::u16string big(2000, u'g');
  Measure(state, trace::TRACE_LEVEL_ERROR, big.c_str());
}

// The same call with a transport that accepts every record at once: the logger's own share.
class NullTransportEnv : public os::EnvWrapper {
 public:
  NullTransportEnv() : os::EnvWrapper(os::Env::Default()) {}
  os::TraceHandle GetTraceLoggerHandle(void*) override { return 1; }
  std::uint8_t GetTraceEnableLevel(os::TraceHandle) override { return 5; }
  std::uint32_t TraceEvent(os::TraceHandle, const void*) override { return 0; }
};

void BM_ShortPathLoggerOnly(benchmark::State& state) {
  static NullTransportEnv env;
  static trace::EtwLogger logger(&env);
  static int bufferTag;
  static const bool enabled =
      trace::EtwLogger::ControlCallback(os::kWmiEnableEvents, &logger, nullptr, &bufferTag) == 0;
  (void)enabled;
  trace::EtwLogger* live = g_logger;
  g_logger = &logger;
  Measure(state, trace::TRACE_LEVEL_ERROR, u"C9DD152E37AA4CE3A43113093051C028");
  g_logger = live;
}

BENCHMARK(BM_GatedOff)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShortPathToLiveController)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LongPathToLiveController)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShortPathLoggerOnly)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  trace::EtwLogger logger(os::Env::Default());
  logger.Register();
  g_logger = &logger;
  Reader reader;
  if (!logger.state().registered || !reader.Start(trace::TRACE_LEVEL_WARNING)) {
    std::fprintf(stderr, "trace_bench: no session transport\n");
    return 1;
  }
  for (int i = 0; i < 500 && !logger.state().enabled; ++i) usleep(10000);
  if (!logger.state().enabled) {
    std::fprintf(stderr, "trace_bench: the provider was not enabled\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  reader.Stop();
  logger.Unregister();
  std::fprintf(stderr, "records received: %llu\n",
               static_cast<unsigned long long>(reader.records()));
  return 0;
}
