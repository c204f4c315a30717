// The result file's text: every value on one line, whatever it holds, and the cause of a
// failure beside its code.
#include <gtest/gtest.h>

#include <string>

#include "outcome/result_file.h"
#include "snapshot/result_fields.h"

namespace {

TEST(ResultFileTest, ValuesThatWouldSplitALineAreEscaped) {
  snapshot::StillsOutcome outcome;
  outcome.exitCode = 6;
  snapshot::PointOutcome point;
  point.requested = 1;
  point.status = snapshot::PointStatus::kNotDecoded;
  const struct {
    const char* reason;
    const char* line;
  } cases[] = {
      {"a\nb", "a\\nb"},
      {"a\rb", "a\\rb"},
      {"a\xC2\x85"
       "b",
       "a\\u0085b"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},
      {"C:\\dir", "C:\\\\dir"},
      {"caf\xC3\xA9 \xE2\x80\xA7", "caf\xC3\xA9 \xE2\x80\xA7"},  // other text as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    point.reason = c.reason;
    outcome.reason = c.reason;
    outcome.points = {point};
    const std::string text = snapshot::FormatResult(outcome, "G\xE2\x80\xA8");
    EXPECT_NE(text.find("\nexit.reason=" + std::string(c.line) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\npoint.0.reason=" + std::string(c.line) + "\n"), std::string::npos)
        << text;
    for (const char* splitter : {"\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
      EXPECT_EQ(text.find(splitter), std::string::npos);
    // Read back as a script reads it (the tests' reader), the value is what it was.
    EXPECT_EQ(testing_support::ResultFields(text).at("exit.reason"), c.reason);
  }
  point.status = snapshot::PointStatus::kWritten;
  outcome.points = {point};
  EXPECT_NE(
      snapshot::FormatResult(outcome, "G\xE2\x80\xA8").find("\npoint.0.still=G\\u2028_0.jpg\n"),
      std::string::npos);
}

}  // namespace
