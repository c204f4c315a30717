// The Windows build's trace records, checked for real. Wine's trace functions are stubs, so
// the module is loaded with recorders bound in place of the advapi32 trace calls it imports;
// the test then plays the trace controller (enable at a level, disable) through the control
// callback the module registered, drives requests through the Lua API of the real runtime,
// and compares every record with what the Linux build sent a real controller for the same
// requests (--linux-records=FILE, written by records_match_linux.sh), the local time aside.
#include <windows.h>
// clang-format off
#include <wmistr.h>
#include <evntrace.h>
// clang-format on

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "VNLuaRuntimeLauncher.h"
#include "support/flag.h"
#include "trace/import_binding_win32.h"
#include "trace/trace_record.h"

namespace {

using Record = std::vector<std::uint8_t>;

constexpr TRACEHANDLE kRegistrationHandle = 0x0000000700000011ull;
constexpr TRACEHANDLE kLoggerHandle = 0x0000000900000023ull;
// The local time a record carries: the one field the two builds cannot share.
constexpr std::size_t kTimeSize = trace::kOffsetText - trace::kOffsetLocalTime;

std::string g_linuxRecords;  // --linux-records=FILE

// What the module passed to the recorders. Thread safety: under mu (records come from the
// script thread and the monitor thread).
struct Recorded {
  std::mutex mu;
  int registrations = 0;
  WMIDPREQUEST callback = nullptr;
  void* context = nullptr;
  GUID control{};
  ULONG guidCount = 0;
  GUID eventClass{};
  bool classHandleNull = false;
  bool mofNull = false;
  std::vector<TRACEHANDLE> unregistered;
  std::vector<Record> events;
  std::vector<TRACEHANDLE> eventHandles;
  UCHAR level = 0;  // what the controller asks for
};
Recorded g;

ULONG WINAPI RecordRegister(WMIDPREQUEST callback, PVOID context, LPCGUID control, ULONG count,
                            PTRACE_GUID_REGISTRATION classes, LPCWSTR mofImagePath,
                            LPCWSTR mofResourceName, PTRACEHANDLE handle) {
  std::lock_guard<std::mutex> hold(g.mu);
  ++g.registrations;
  g.callback = callback;
  g.context = context;
  g.control = *control;
  g.guidCount = count;
  g.eventClass = *classes[0].Guid;
  g.classHandleNull = classes[0].RegHandle == nullptr;
  g.mofNull = mofImagePath == nullptr && mofResourceName == nullptr;
  *handle = kRegistrationHandle;
  return ERROR_SUCCESS;
}

ULONG WINAPI RecordUnregister(TRACEHANDLE handle) {
  std::lock_guard<std::mutex> hold(g.mu);
  g.unregistered.push_back(handle);
  return ERROR_SUCCESS;
}

// As ETW does: the enabling logger's handle travels in the request's WNODE_HEADER.
TRACEHANDLE WINAPI RecordGetLoggerHandle(PVOID buffer) {
  return static_cast<PWNODE_HEADER>(buffer)->HistoricalContext;
}

UCHAR WINAPI RecordGetEnableLevel(TRACEHANDLE handle) {
  std::lock_guard<std::mutex> hold(g.mu);
  if (handle == kLoggerHandle) return g.level;
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

ULONG WINAPI RecordGetEnableFlags(TRACEHANDLE) { return 0; }

ULONG WINAPI RecordTraceEvent(TRACEHANDLE handle, PEVENT_TRACE_HEADER header) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(header);
  std::lock_guard<std::mutex> hold(g.mu);
  g.events.emplace_back(bytes, bytes + header->Size);
  g.eventHandles.push_back(handle);
  return ERROR_SUCCESS;
}

// Build paths are Unix paths; under Wine they live on drive Z:.
std::string Native(const std::string& path) { return path[0] == '/' ? "Z:" + path : path; }

std::vector<Record> TakeEvents() {
  std::lock_guard<std::mutex> hold(g.mu);
  std::vector<Record> events;
  events.swap(g.events);
  for (TRACEHANDLE h : g.eventHandles) EXPECT_EQ(h, kLoggerHandle);
  g.eventHandles.clear();
  return events;
}

// A controller's request: code 4 (enable at level) or 5 (disable); the callback's answer.
ULONG Control(WMIDPREQUESTCODE code, UCHAR level) {
  WNODE_HEADER node{};
  node.BufferSize = sizeof node;
  node.HistoricalContext = kLoggerHandle;
  node.Guid = g.control;
  node.Flags = WNODE_FLAG_TRACED_GUID;
  {
    std::lock_guard<std::mutex> hold(g.mu);
    g.level = level;
  }
  ULONG size = sizeof node;
  return g.callback(code, g.context, &size, &node);
}

// Runs a script file (isFile) or a chunk of Lua; "" or the error.
std::string RunLua(lua_State* L, const std::string& chunk, bool isFile) {
  const int loaded = isFile ? luaL_loadfile(L, chunk.c_str())
                            : luaL_loadbuffer(L, chunk.data(), chunk.size(), "=test");
  if (loaded != 0 || lua_pcall(L, 0, 0, 0) != 0) {
    std::string why = lua_tostring(L, -1) ? lua_tostring(L, -1) : "?";
    lua_pop(L, 1);
    return why;
  }
  return "";
}

// The snaptrace file: 8 bytes of magic, then the records back to back, each as long as its
// Size field says.
std::vector<Record> ReadTraceFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<Record> records;
  EXPECT_EQ(bytes.compare(0, 8, "QVTRACE1"), 0) << path << " is not a snaptrace file";
  for (std::size_t at = 8; at + 2 <= bytes.size();) {
    const std::size_t size =
        static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8;
    if (size < trace::kFixedPartSize || at + size > bytes.size()) {
      ADD_FAILURE() << path << ": a cut record at byte " << at;
      break;
    }
    records.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    at += size;
  }
  return records;
}

Record WithoutTime(Record r) {
  if (r.size() >= trace::kOffsetText) std::memset(r.data() + trace::kOffsetLocalTime, 0, kTimeSize);
  return r;
}

// Each record byte for byte, the local time aside; at a difference, where it is.
void ExpectSameRecords(const std::vector<Record>& windows, const std::vector<Record>& linux) {
  ASSERT_EQ(windows.size(), linux.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const Record w = WithoutTime(windows[i]), l = WithoutTime(linux[i]);
    if (w == l) continue;
    std::size_t at = 0;
    while (at < w.size() && at < l.size() && w[at] == l[at]) ++at;
    ADD_FAILURE() << "record " << i << " (type " << int(l[trace::kOffsetType]) << ", level "
                  << int(l[trace::kOffsetLevel]) << ", " << l.size() << " bytes on Linux, "
                  << w.size() << " on Windows) differs first at byte " << at;
  }
}

bool SameGuid(const GUID& a, const os::Guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The module's whole life as a provider: registered at load, silent until a controller
// enables it, then the Linux build's records for the same requests (all of them at level 5,
// the errors alone at level 2), silent again once disabled, unregistered at unload.
TEST(EtwRecords, MatchTheLinuxBuildAndFollowTheController) {
  const std::map<std::string, void*> recorders = {
      {"RegisterTraceGuidsW", reinterpret_cast<void*>(&RecordRegister)},
      {"UnregisterTraceGuids", reinterpret_cast<void*>(&RecordUnregister)},
      {"GetTraceLoggerHandle", reinterpret_cast<void*>(&RecordGetLoggerHandle)},
      {"GetTraceEnableLevel", reinterpret_cast<void*>(&RecordGetEnableLevel)},
      {"GetTraceEnableFlags", reinterpret_cast<void*>(&RecordGetEnableFlags)},
      {"TraceEvent", reinterpret_cast<void*>(&RecordTraceEvent)},
  };
  const std::string modulePath = Native(QUORVANE_MODULE);
  const tracetest::BoundModule bound = tracetest::LoadWithReplacedImports(
      std::wstring(modulePath.begin(), modulePath.end()), "advapi32.dll", recorders);
  ASSERT_NE(bound.module, nullptr) << "cannot load " << modulePath << " and bind its imports";
  // Every trace call the provider makes goes to a recorder (it has no use for the flags).
  for (const char* name : {"RegisterTraceGuidsW", "UnregisterTraceGuids", "GetTraceLoggerHandle",
                           "GetTraceEnableLevel", "TraceEvent"})
    EXPECT_EQ(bound.replaced.count(name), 1u) << name << " is not imported from advapi32";

  void* env = VNLRT_CreateEnv();
  ASSERT_NE(env, nullptr);
  ASSERT_TRUE(tracetest::CallEntryPoint(bound.module, DLL_PROCESS_ATTACH));
  {
    std::lock_guard<std::mutex> hold(g.mu);
    ASSERT_EQ(g.registrations, 1);
    EXPECT_NE(g.context, nullptr);
    EXPECT_TRUE(SameGuid(g.control, trace::kControlGuid));
    EXPECT_EQ(g.guidCount, 1u);
    EXPECT_TRUE(SameGuid(g.eventClass, trace::kEventClassGuid));
    EXPECT_TRUE(g.classHandleNull);
    EXPECT_TRUE(g.mofNull);
  }
  using Init = int(VNLRT_CALL*)(void*);
  const auto init = reinterpret_cast<Init>(
      reinterpret_cast<void*>(GetProcAddress(bound.module, "HalcyraModule_Init")));
  ASSERT_NE(init, nullptr);
  init(nullptr);
  lua_State* L = VNLRT_GetState(env);
  const std::string requests = Native(QUORVANE_TRACE_SCRIPTS "/six_requests.lua");

  ASSERT_EQ(RunLua(L, requests, true), "");
  EXPECT_TRUE(TakeEvents().empty()) << "records sent before any controller enabled the provider";

  ASSERT_EQ(Control(WMI_ENABLE_EVENTS, 5), 0u);
  ASSERT_EQ(RunLua(L, requests, true), "");
  const std::vector<Record> all = TakeEvents();
  EXPECT_FALSE(all.empty());

  ASSERT_EQ(Control(WMI_ENABLE_EVENTS, 2), 0u);
  ASSERT_EQ(RunLua(L, requests, true), "");
  const std::vector<Record> errors = TakeEvents();

  ASSERT_EQ(Control(WMI_DISABLE_EVENTS, 0), 0u);
  ASSERT_EQ(RunLua(L, requests, true), "");
  ASSERT_EQ(RunLua(L, "Varnel.SnapShot.Core:Stop()", false), "");
  EXPECT_TRUE(TakeEvents().empty()) << "records sent after the controller disabled the provider";

  // An unload: the provider goes with the module.
  ASSERT_TRUE(tracetest::CallEntryPoint(bound.module, DLL_PROCESS_DETACH));
  {
    std::lock_guard<std::mutex> hold(g.mu);
    EXPECT_EQ(g.unregistered, std::vector<TRACEHANDLE>{kRegistrationHandle});
  }

  if (g_linuxRecords.empty()) GTEST_SKIP() << "no --linux-records=FILE to compare with";
  const std::vector<Record> linux = ReadTraceFile(g_linuxRecords);
  {
    SCOPED_TRACE("enabled at level 5");
    ExpectSameRecords(all, linux);
  }
  std::vector<Record> linuxErrors;
  for (const Record& r : linux)
    if (r[trace::kOffsetLevel] <= TRACE_LEVEL_ERROR) linuxErrors.push_back(r);
  {
    SCOPED_TRACE("enabled at level 2");
    ExpectSameRecords(errors, linuxErrors);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing_support::ReadFlag(argc, argv, "--linux-records=", &g_linuxRecords)) return 2;
  if (!g_linuxRecords.empty()) g_linuxRecords = Native(g_linuxRecords);
  return RUN_ALL_TESTS();
}
