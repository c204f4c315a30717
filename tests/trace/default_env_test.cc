// The logger on the platform's own trace calls: advapi32 on Windows (a stub under wine), the
// session transport on Linux. With no controller about, registration works and nothing is sent.
#include <gtest/gtest.h>

#include <string>

#include "os/env.h"
#include "trace/EtwLogger.h"

namespace {

class ConsoleCapture : public os::EnvWrapper {
 public:
  ConsoleCapture() : os::EnvWrapper(os::Env::Default()) {}
  void ConsolePrint(const char* text) override { console += text; }
  std::string console;
};

TEST(DefaultEnvTrace, RegistersAndUnregistersQuietly) {
  ConsoleCapture env;
  trace::EtwLogger logger(&env);
  logger.Register();
  const trace::EtwLogger::State s = logger.state();
  EXPECT_TRUE(s.registered);
  EXPECT_NE(s.registrationHandle, 0u);
  EXPECT_FALSE(s.enabled);
  logger.Log(u".\\Quorvane", u"Test::Quiet", 2, 1, u"[Quorvane] %s", u"not sent");
  logger.Unregister();
  EXPECT_FALSE(logger.state().registered);
  EXPECT_EQ(env.console, "");
}

TEST(DefaultEnvTrace, RegistrationsCanFollowEachOther) {
  for (int i = 0; i < 3; ++i) {
    ConsoleCapture env;
    trace::EtwLogger logger(&env);
    logger.Register();
    EXPECT_TRUE(logger.state().registered);
    logger.Unregister();
  }
}

TEST(DefaultEnvTrace, UnknownLoggerHandleFailsTheEvent) {
  std::uint8_t record[trace::kShortRecordSize] = {};
  trace::WriteFixedPart(record, 82, trace::kTypeShortLine, 2, trace::kEventClassGuid,
                        trace::kControlGuid, {});
  EXPECT_NE(os::Env::Default()->TraceEvent(0, record), 0u);
}

}  // namespace
