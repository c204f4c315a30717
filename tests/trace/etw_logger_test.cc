// EtwLogger against the trace double: registration, the gate, the three paths and their
// records, and the control callback's state machine.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_trace_env.h"
#include "trace/EtwLogger.h"

namespace {

using trace::EtwLogger;
using tracetest::FakeTraceEnv;

constexpr char16_t kFile[] = u".\\Quorvane";         // 10 units
constexpr char16_t kFunction[] = u"Test::Function";  // 14 units
constexpr std::uint32_t kLine = 4321;
// n = C + 1 + 10 + 14 + 21, with C the message length.
constexpr std::size_t kNOverhead = 46;

const std::uint8_t kEventClassBytes[16] = {0xBC, 0x5C, 0x5E, 0x6E, 0xCF, 0x8A, 0xA6, 0x4F,
                                           0x98, 0xE4, 0x0C, 0x63, 0xA0, 0x75, 0x32, 0x3B};
const std::uint8_t kControlBytes[16] = {0x8A, 0xE7, 0x1A, 0xBE, 0x93, 0x58, 0xB2, 0x48,
                                        0xBC, 0x80, 0x65, 0x38, 0xBB, 0xB4, 0x99, 0xDB};

int g_bufferTag;  // any non-null buffer

struct Fixture {
  FakeTraceEnv env;
  std::unique_ptr<EtwLogger> logger = std::make_unique<EtwLogger>(&env);

  std::uint32_t Request(std::uint32_t code, void* buffer = &g_bufferTag) {
    return EtwLogger::ControlCallback(code, logger.get(), nullptr, buffer);
  }
  void Enable(std::uint8_t level) {
    env.enableLevelOut = level;
    ASSERT_EQ(Request(os::kWmiEnableEvents), 0u);
  }
  void Log(std::uint8_t level, const char16_t* text = u"[Quorvane] m") {
    logger->Log(kFile, kFunction, level, kLine, u"%s", text);
  }
};

std::u16string LineOf(const std::vector<std::uint8_t>& r) {
  trace::DecodedRecord d{};
  if (!trace::DecodeRecord(r.data(), r.size(), &d)) return u"<undecodable>";
  std::u16string s;
  for (std::size_t i = 0; i < d.textUnits; ++i)
    s += static_cast<char16_t>(trace::LoadU16(d.text + 2 * i));
  return s;
}

std::u16string Located(const std::u16string& message) {
  return u"[.\\Quorvane - Test::Function - 4321] " + message;
}

// --- Registration.

TEST(EtwLoggerRegistration, PassesBothGuidsItselfAndTheCallback) {
  Fixture f;
  f.logger->Register();
  EXPECT_EQ(f.env.registerCalls, 1);
  EXPECT_TRUE(f.env.control == trace::kControlGuid);
  EXPECT_TRUE(f.env.eventClass == trace::kEventClassGuid);
  EXPECT_EQ(f.env.context, f.logger.get());
  EXPECT_EQ(f.env.callback, &EtwLogger::ControlCallback);
  const EtwLogger::State s = f.logger->state();
  EXPECT_TRUE(s.registered);
  EXPECT_EQ(s.registrationHandle, 0x1234u);
  EXPECT_FALSE(s.enabled);
  f.logger->Unregister();
  EXPECT_EQ(f.env.unregistered, std::vector<os::TraceHandle>{0x1234u});
  EXPECT_FALSE(f.logger->state().registered);
  EXPECT_EQ(f.env.console, "");
}

TEST(EtwLoggerRegistration, FailedRegistrationIsSilentAndNeverUnregisters) {
  Fixture f;
  f.env.registerStatus = 5;
  f.logger->Register();
  EXPECT_FALSE(f.logger->state().registered);
  f.logger->Unregister();
  EXPECT_TRUE(f.env.unregistered.empty());
  EXPECT_EQ(f.env.registerCalls, 1);
  EXPECT_EQ(f.env.console, "");
}

TEST(EtwLoggerRegistration, NothingIsEmittedBeforeAnEnable) {
  Fixture f;
  f.logger->Register();
  for (std::uint8_t level : {0, 1, 2, 3, 4, 5, 255}) f.Log(level);
  EXPECT_TRUE(f.env.records.empty());
  EXPECT_EQ(f.env.console, "");
}

// --- Records.

// A record of size bytes, zero but for what every record starts with: its size, type and
// level, the event class, the flags, the control GUID and the double's clock.
std::vector<std::uint8_t> ExpectedHead(std::size_t size, std::uint8_t type, std::uint8_t level) {
  std::vector<std::uint8_t> expected(size, 0);
  expected[0] = static_cast<std::uint8_t>(size);
  expected[1] = static_cast<std::uint8_t>(size >> 8);
  expected[4] = type;
  expected[5] = level;
  for (int i = 0; i < 16; ++i) expected[24 + i] = kEventClassBytes[i];
  expected[46] = 0x02;
  for (int i = 0; i < 16; ++i) expected[48 + i] = kControlBytes[i];
  const std::uint8_t time[16] = {0xE8, 0x07, 2, 0, 4, 0, 29, 0, 23, 0, 59, 0, 58, 0, 0xE7, 0x03};
  for (int i = 0; i < 16; ++i) expected[64 + i] = time[i];
  return expected;
}

TEST(EtwLoggerRecords, ShortLineRecordByteForByte) {
  Fixture f;
  f.Enable(5);
  f.env.console.clear();
  f.Log(3, u"[Quorvane] \u4efb\u52a1");
  ASSERT_EQ(f.env.records.size(), 1u);
  const std::vector<std::uint8_t>& r = f.env.records[0];
  const std::u16string line = Located(u"[Quorvane] \u4efb\u52a1");
  std::vector<std::uint8_t> expected = ExpectedHead(82 + 2 * line.size(), 20, 3);
  for (std::size_t i = 0; i < line.size(); ++i) {
    expected[80 + 2 * i] = static_cast<std::uint8_t>(line[i]);
    expected[81 + 2 * i] = static_cast<std::uint8_t>(line[i] >> 8);
  }
  EXPECT_EQ(r, expected);
  EXPECT_EQ(f.env.eventHandles, std::vector<os::TraceHandle>{0x77u});
  EXPECT_EQ(f.env.console, "");
}

TEST(EtwLoggerRecords, LongLineRecordByteForByte) {
  Fixture f;
  f.Enable(5);
  const std::u16string message = u"[Quorvane] " + std::u16string(1500, u'\u00e9');
  f.Log(4, message.c_str());
  ASSERT_EQ(f.env.records.size(), 1u);
  const std::vector<std::uint8_t>& r = f.env.records[0];
  const std::u16string line = Located(message);
  const std::size_t b = 2 * (line.size() + 1);
  ASSERT_EQ(r.size(), 82 + b);
  std::vector<std::uint8_t> expected = ExpectedHead(82 + b, 21, 4);
  expected[80] = static_cast<std::uint8_t>(b);
  expected[81] = static_cast<std::uint8_t>(b >> 8);
  for (std::size_t i = 0; i < line.size(); ++i) {
    expected[82 + 2 * i] = static_cast<std::uint8_t>(line[i]);
    expected[83 + 2 * i] = static_cast<std::uint8_t>(line[i] >> 8);
  }
  EXPECT_EQ(r, expected);
}

// --- The paths, chosen by n alone.

TEST(EtwLoggerPaths, ThresholdsOfN) {
  struct Case {
    std::size_t n;
    std::uint8_t type;
    bool overflow;
  };
  const Case cases[] = {
      {1023, 20, false}, {1024, 21, false}, {30719, 21, false},
      {30720, 20, true}, {40000, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    Fixture f;
    f.Enable(5);
    // "[Quorvane] " plus filler makes C = n - kNOverhead.
    const std::u16string message = u"[Quorvane] " + std::u16string(c.n - kNOverhead - 11, u'x');
    f.logger->Log(kFile, kFunction, 2, kLine, u"[Quorvane] %s", message.c_str() + 11);
    ASSERT_EQ(f.env.records.size(), 1u);
    const std::vector<std::uint8_t>& r = f.env.records[0];
    EXPECT_EQ(r[4], c.type);
    EXPECT_EQ(r[5], 2);
    const std::u16string line = LineOf(r);
    if (c.overflow) {
      EXPECT_EQ(line,
                u"[.\\Quorvane - Test::Function - 4321] etw logger buffer is bigger than 60k so "
                u"it is over flow");
    } else {
      EXPECT_TRUE(line == Located(message)) << line.size();
      EXPECT_LT(line.size(), c.n);
    }
    if (c.type == 20)
      EXPECT_EQ(r.size(), 82 + 2 * line.size());
    else
      EXPECT_EQ(trace::LoadU16(&r[80]), 2 * (line.size() + 1));
  }
}

TEST(EtwLoggerPaths, OverflowCarriesTheCallersLevelAndLocation) {
  Fixture f;
  f.Enable(5);
  const std::u16string big(40000, u'y');
  f.logger->Log(u".\\MainEntry", u"MainEntry::GetSnapShot", 3, 77, u"%s%s", big.c_str(),
                big.c_str());
  ASSERT_EQ(f.env.records.size(), 1u);
  EXPECT_EQ(f.env.records[0][5], 3);
  EXPECT_EQ(LineOf(f.env.records[0]),
            u"[.\\MainEntry - MainEntry::GetSnapShot - 77] etw logger buffer is bigger than 60k "
            u"so it is over flow");
}

TEST(EtwLoggerPaths, NullArgumentsEmitNothing) {
  Fixture f;
  f.Enable(5);
  f.logger->Log(nullptr, kFunction, 2, 1, u"x");
  f.logger->Log(kFile, nullptr, 2, 1, u"x");
  f.logger->Log(kFile, kFunction, 2, 1, nullptr);
  f.logger->WriteEventFixed(2, nullptr);
  f.logger->WriteEvent(2, nullptr);
  EXPECT_TRUE(f.env.records.empty());
}

TEST(EtwLoggerPaths, LineNumberIsUnsignedDecimal) {
  Fixture f;
  f.Enable(5);
  f.logger->Log(kFile, kFunction, 2, 0xffffffffu, u"[Quorvane] %d", -1);
  ASSERT_EQ(f.env.records.size(), 1u);
  EXPECT_EQ(LineOf(f.env.records[0]), u"[.\\Quorvane - Test::Function - 4294967295] [Quorvane] -1");
}

// --- The control callback as a table of request sequences.

struct Step {
  enum Kind { kEnable, kRequest, kLog } kind;
  // kEnable: answers of the two calls. kRequest: code and null flags. kLog: level, status.
  os::TraceHandle handle = 0x77;
  std::uint32_t handleError = 0;
  std::uint8_t level = 0;
  std::uint32_t levelError = 0;
  std::uint32_t code = 0;
  bool nullBuffer = false;
  bool nullContext = false;
  std::uint32_t traceStatus = 0;
  // Expected.
  std::uint32_t result = 0;  // kEnable / kRequest
  int emitted = 0;           // kLog: records sent by this step
  const char* console = "";  // printed by this step
};

Step Enable(std::uint8_t level, const char* console) {
  Step s{Step::kEnable};
  s.level = level;
  s.console = console;
  return s;
}
Step EnableWith(os::TraceHandle handle, std::uint32_t handleError, std::uint8_t level,
                std::uint32_t levelError, const char* console) {
  Step s{Step::kEnable};
  s.handle = handle;
  s.handleError = handleError;
  s.level = level;
  s.levelError = levelError;
  s.console = console;
  return s;
}
Step Request(std::uint32_t code, std::uint32_t result, bool nullBuffer = false,
             bool nullContext = false) {
  Step s{Step::kRequest};
  s.code = code;
  s.result = result;
  s.nullBuffer = nullBuffer;
  s.nullContext = nullContext;
  return s;
}
Step Log(std::uint8_t level, int emitted, std::uint32_t traceStatus = 0, const char* console = "") {
  Step s{Step::kLog};
  s.level = level;
  s.emitted = emitted;
  s.traceStatus = traceStatus;
  s.console = console;
  return s;
}

struct Expected {
  bool enabled;
  std::uint8_t level;
  os::TraceHandle handle;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  Expected end;
};

const char kEnabled2[] = "Tracing enabled for Level 2\n";
const char kEnabled3[] = "Tracing enabled for Level 3\n";
const char kEnabled4[] = "Tracing enabled for Level 4\n";
const char kEnabled5[] = "Tracing enabled for Level 5\n";

std::vector<Scenario> Scenarios() {
  const os::TraceHandle invalid = ~os::TraceHandle{0};
  const os::TraceHandle lowInvalid = 0x12345678FFFFFFFFull;
  return {
      {"level 0 without error means 3",
       {Enable(0, kEnabled3), Log(2, 1), Log(3, 1), Log(4, 0)},
       {true, 3, 0x77}},
      {"level 2 passes only 2",
       {Enable(2, kEnabled2), Log(1, 1), Log(2, 1), Log(3, 0), Log(4, 0)},
       {true, 2, 0x77}},
      {"level 4 passes all three",
       {Enable(4, kEnabled4), Log(2, 1), Log(3, 1), Log(4, 1), Log(5, 0)},
       {true, 4, 0x77}},
      {"level 5 passes all three",
       {Enable(5, kEnabled5), Log(2, 1), Log(3, 1), Log(4, 1)},
       {true, 5, 0x77}},
      {"GetTraceLoggerHandle failing",
       {EnableWith(invalid, 1168, 4, 0, "GetTraceLoggerHandle failed with, 1168.\n"), Log(2, 0)},
       {false, 0, invalid}},
      {"GetTraceLoggerHandle failing by its low 32 bits, while enabled",
       {Enable(4, kEnabled4),
        EnableWith(lowInvalid, 6, 2, 0, "GetTraceLoggerHandle failed with, 6.\n"), Log(4, 1)},
       {true, 4, lowInvalid}},
      {"GetTraceEnableLevel failing",
       {EnableWith(0x88, 0, 0, 1168, "GetTraceEnableLevel failed with, 1168.\n"), Log(2, 0)},
       {false, 0, 0x88}},
      {"GetTraceEnableLevel failing while enabled passes nothing",
       {Enable(4, kEnabled4), EnableWith(0x88, 0, 0, 87, "GetTraceEnableLevel failed with, 87.\n"),
        Log(2, 0), Log(3, 0), Log(4, 0)},
       {true, 0, 0x88}},
      {"TraceEvent answering 6 closes the gate until a new enable",
       {Enable(4, kEnabled4), Log(2, 1, 6, "TraceEvent() event failed, 6\n"), Log(2, 0), Log(4, 0),
        Enable(3, kEnabled3), Log(3, 1)},
       {true, 3, 0x77}},
      {"TraceEvent answering 6 keeps handle and level",
       {Enable(4, kEnabled4), Log(2, 1, 6, "TraceEvent() event failed, 6\n")},
       {false, 4, 0x77}},
      {"other TraceEvent failures keep the gate open",
       {Enable(4, kEnabled4), Log(2, 1, 8, "TraceEvent() event failed, 8\n"), Log(2, 1)},
       {true, 4, 0x77}},
      {"disable keeps the level",
       {Enable(4, kEnabled4), Request(os::kWmiDisableEvents, 0), Log(2, 0)},
       {false, 4, 0}},
      {"disable then enable",
       {Enable(4, kEnabled4), Request(os::kWmiDisableEvents, 0), Enable(2, kEnabled2), Log(2, 1)},
       {true, 2, 0x77}},
      {"codes 3 and 6 give 87 and change nothing",
       {Enable(4, kEnabled4), Request(3, 87), Request(6, 87), Request(0, 87), Log(4, 1)},
       {true, 4, 0x77}},
      {"codes 3 and 6 on a fresh logger",
       {Request(3, 87), Request(6, 87), Log(2, 0)},
       {false, 0, 0}},
      {"null buffer gives 0 and changes nothing",
       {Request(os::kWmiEnableEvents, 0, true), Log(2, 0), Enable(4, kEnabled4),
        Request(os::kWmiDisableEvents, 0, true), Request(3, 0, true), Log(2, 1)},
       {true, 4, 0x77}},
      {"null context gives 0 and changes nothing",
       {Request(os::kWmiEnableEvents, 0, false, true), Log(2, 0), Enable(4, kEnabled4),
        Request(os::kWmiDisableEvents, 0, false, true), Log(2, 1)},
       {true, 4, 0x77}},
  };
}

TEST(EtwLoggerControl, StateMachine) {
  for (const Scenario& scenario : Scenarios()) {
    SCOPED_TRACE(scenario.name);
    Fixture f;
    f.logger->Register();
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = scenario.steps[i];
      f.env.console.clear();
      const std::size_t before = f.env.records.size();
      switch (s.kind) {
        case Step::kEnable:
          f.env.loggerHandleOut = s.handle;
          f.env.loggerHandleError = s.handleError;
          f.env.enableLevelOut = s.level;
          f.env.enableLevelError = s.levelError;
          f.env.lastError = 55;  // stale: must not be taken for a failure
          EXPECT_EQ(f.Request(os::kWmiEnableEvents), 0u);
          break;
        case Step::kRequest:
          EXPECT_EQ(EtwLogger::ControlCallback(s.code, s.nullContext ? nullptr : f.logger.get(),
                                               nullptr, s.nullBuffer ? nullptr : &g_bufferTag),
                    s.result);
          break;
        case Step::kLog:
          f.env.traceEventStatus = s.traceStatus;
          f.Log(s.level);
          EXPECT_EQ(static_cast<int>(f.env.records.size() - before), s.emitted);
          break;
      }
      EXPECT_EQ(f.env.console, s.console);
    }
    const EtwLogger::State st = f.logger->state();
    EXPECT_EQ(st.enabled, scenario.end.enabled);
    EXPECT_EQ(st.enableLevel, scenario.end.level);
    EXPECT_EQ(st.loggerHandle, scenario.end.handle);
  }
}

TEST(EtwLoggerControl, LevelIsReadForTheNewHandle) {
  Fixture f;
  f.env.loggerHandleOut = 0x99;
  f.Enable(4);
  EXPECT_EQ(f.env.levelQueries, std::vector<os::TraceHandle>{0x99u});
  f.Log(2);
  EXPECT_EQ(f.env.eventHandles, std::vector<os::TraceHandle>{0x99u});
}

}  // namespace
