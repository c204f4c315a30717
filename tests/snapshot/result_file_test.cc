// The result file's text for each verdict a point can have.
#include "result_file.h"

#include <gtest/gtest.h>

#include <string>

namespace snapshot {
namespace {

TEST(ResultFileTest, EachVerdictHasItsTokenAndReason) {
  const struct {
    PointStatus status;
    const char* lines;
  } cases[] = {
      {PointStatus::kWritten,
       "point.0.status=written\npoint.0.still=G_0.jpg\npoint.0.frame=1.52\n"},
      {PointStatus::kNotEncoded,
       "point.0.status=not_encoded\npoint.0.reason=the frame could not be encoded as a JPEG\n"},
      {PointStatus::kNotWritten,
       "point.0.status=not_written\npoint.0.reason=the still could not be written\n"},
      {PointStatus::kOutOfTime,
       "point.0.status=out_of_time\npoint.0.reason=the process ran out of time before it was "
       "done\n"},
      {PointStatus::kLockWait,
       "point.0.status=lock_wait\npoint.0.reason=the process ran out of time waiting for an "
       "earlier one writing this gcid's stills\n"},
      // A point no stage gave a verdict reads as not decoded.
      {PointStatus::kPending,
       "point.0.status=not_decoded\npoint.0.reason=the input could not be opened or decoded up "
       "to there\n"},
  };
  for (const auto& c : cases) {
    StillsOutcome outcome;
    outcome.exitCode = 6;
    outcome.points.push_back(PointOutcome{1.5, c.status, 1.52});
    const std::string text = FormatResult(outcome, "G");
    EXPECT_NE(text.find(std::string("point.0.requested=1.5\n") + c.lines), std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace snapshot
