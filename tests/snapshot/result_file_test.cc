// The result file's text for each kind of outcome and each verdict a point can have, byte for
// byte.
#include "outcome/result_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "exit_codes.h"

namespace snapshot {
namespace {

// Builds outcomes by hand and compares the text FormatResult makes of them with literals, so no
// video is decoded and no file written. Point makes one verdict, Outcome gathers them with the
// exit code, duration and size, and Anamorphic changes the pixel aspect of a finished outcome;
// they nest, so a table row can be one expression. Nothing here ties the exit code to the points,
// so a row has to pair them sensibly itself. Because whole texts are compared, a change in the
// wording, the order or the presence of a line fails the row.
PointOutcome Point(double requested, PointStatus status, double frameSeconds = 0) {
  PointOutcome p;
  p.requested = requested;
  p.status = status;
  // Only a written point's frame time is printed, so the default of 0 does not show up for the
  // other statuses.
  p.frameSeconds = frameSeconds;
  return p;
}

// A duration of -1 stands for none and leaves out its line, while 0 is printed. Width and height
// are printed only when both are known, and the pixel aspect goes with them: 320 by 0 prints none
// of the three. Fields not set here keep their defaults, which print as an aspect of 1:1 and no
// frames line.
StillsOutcome Outcome(int exitCode, std::int64_t durationMs, int width, int height,
                      std::vector<PointOutcome> points) {
  StillsOutcome o;
  o.exitCode = exitCode;
  o.durationMs = durationMs;
  o.width = width;
  o.height = height;
  o.points = std::move(points);
  return o;
}

// Takes the outcome by value and hands it back, so it can wrap a call of Outcome inside the table.
// With 64:45, 720 stored pixels are shown as 720 * 64 / 45 = 1024 wide, and 1024 by 576 is 16:9.
StillsOutcome Anamorphic(StillsOutcome o, int num, int den) {
  o.aspectNum = num;
  o.aspectDen = den;
  return o;
}

// Points are numbered by their place in the list, and that number is in both the keys and the
// still's name. A written point has a still and a frame line; any other status has a reason line
// instead. The requested time is printed whatever the status, even when it is nan or infinite.
TEST(ResultFileTest, EachOutcomeHasItsText) {
  // Neither value can be written as a plain number: they come out as nan, inf and -inf.
  const double nan = std::nan(""), inf = HUGE_VAL;
  const struct {
    const char* name;
    StillsOutcome outcome;
    // The whole expected text, with its final newline. Numbers are in their shortest form, so 0.1
    // stays 0.1 and 1e20 becomes 1e+20, and a frame at -0.0 is printed as 0 without its sign.
    const char* text;
  } cases[] = {
      {"every still written; points and frames in their shortest decimals",
       Outcome(kExitOk, 12000, 320, 240,
               {Point(1.5, PointStatus::kWritten, 1.52), Point(100, PointStatus::kWritten, 11.96),
                Point(0.1, PointStatus::kWritten, 0.12), Point(-3, PointStatus::kWritten, -0.0)}),
       "exit=0\nexit.meaning=every still written\nduration_ms=12000\nwidth=320\nheight=240\n"
       "pixel_aspect=1:1\npoints=4\n"
       "point.0.requested=1.5\npoint.0.status=written\npoint.0.still=G_0.jpg\npoint.0.frame=1.52\n"
       "point.1.requested=100\npoint.1.status=written\npoint.1.still=G_1.jpg\n"
       "point.1.frame=11.96\n"
       "point.2.requested=0.1\npoint.2.status=written\npoint.2.still=G_2.jpg\npoint.2.frame=0.12\n"
       "point.3.requested=-3\npoint.3.status=written\npoint.3.still=G_3.jpg\npoint.3.frame=0\n"},
      // A point no stage gave a verdict (the last) reads as not decoded.
      {"every status without a still, each with its reason",
       Outcome(kExitStillsMissing, 4000, 176, 144,
               {Point(nan, PointStatus::kNotANumber), Point(-inf, PointStatus::kNotANumber),
                Point(3.9, PointStatus::kPastData), Point(1e20, PointStatus::kDamagedFrame),
                Point(2, PointStatus::kNotDecoded), Point(inf, PointStatus::kNotWritten),
                Point(1.5, PointStatus::kNotEncoded), Point(1.5, PointStatus::kPending)}),
       "exit=6\nexit.meaning=some stills written, others not\nduration_ms=4000\nwidth=176\n"
       "height=144\npixel_aspect=1:1\npoints=8\n"
       "point.0.requested=nan\npoint.0.status=not_a_number\npoint.0.reason=not a number\n"
       "point.1.requested=-inf\npoint.1.status=not_a_number\npoint.1.reason=not a number\n"
       "point.2.requested=3.9\npoint.2.status=past_data\n"
       "point.2.reason=past the data of a damaged (cut off) file\n"
       "point.3.requested=1e+20\npoint.3.status=damaged_frame\n"
       "point.3.reason=the frame there is damaged\n"
       "point.4.requested=2\npoint.4.status=not_decoded\n"
       "point.4.reason=the input could not be opened or decoded up to there\n"
       "point.5.requested=inf\npoint.5.status=not_written\n"
       "point.5.reason=the still could not be written\n"
       "point.6.requested=1.5\npoint.6.status=not_encoded\n"
       "point.6.reason=the frame could not be encoded as a JPEG\n"
       "point.7.requested=1.5\npoint.7.status=not_decoded\n"
       "point.7.reason=the input could not be opened or decoded up to there\n"},
      {"anamorphic stills: a 16:9 DVD's pixels",
       Anamorphic(Outcome(kExitOk, 40, 720, 576, {}), 64, 45),
       "exit=0\nexit.meaning=every still written\nduration_ms=40\nwidth=720\nheight=576\n"
       "pixel_aspect=64:45\npoints=0\n"},
      {"an input that never opened: no duration, no size",
       Outcome(kExitBadInput, -1, 0, 0, {Point(1, PointStatus::kNotDecoded)}),
       "exit=4\nexit.meaning=the input cannot be opened or decoded\npoints=1\n"
       "point.0.requested=1\npoint.0.status=not_decoded\n"
       "point.0.reason=the input could not be opened or decoded up to there\n"},
      {"a size known in one dimension only is no size; a duration of 0 is one",
       Outcome(kExitBadOutput, 0, 320, 0, {}),
       "exit=5\nexit.meaning=the output path cannot be written\nduration_ms=0\npoints=0\n"},
      {"a single picture: one frame, no duration",
       [] {
         // Outcome has no parameter for the frame count, so a lambda called on the spot sets it
         // afterwards. The frames line then comes between the pixel aspect and the number of
         // points.
         StillsOutcome o = Outcome(kExitOk, -1, 320, 240, {Point(5, PointStatus::kWritten, 0)});
         o.frames = 1;
         return o;
       }(),
       "exit=0\nexit.meaning=every still "
       "written\nwidth=320\nheight=240\npixel_aspect=1:1\nframes=1\n"
       "points=1\n"
       "point.0.requested=5\npoint.0.status=written\npoint.0.still=G_0.jpg\npoint.0.frame=0\n"},
      {"no points at all", Outcome(kExitBadBlock, -1, 0, 0, {}),
       "exit=3\nexit.meaning=no stills taken\npoints=0\n"},
      {"a life that ran out: each point out of time, or waiting for the gcid's lock",
       Outcome(kExitOutOfTime, -1, 0, 0,
               {Point(1, PointStatus::kOutOfTime), Point(2, PointStatus::kLockWait)}),
       "exit=7\nexit.meaning=ran out of time\npoints=2\n"
       "point.0.requested=1\npoint.0.status=out_of_time\n"
       "point.0.reason=the process ran out of time before it was done\n"
       "point.1.requested=2\npoint.1.status=lock_wait\n"
       "point.1.reason=the process ran out of time waiting for an earlier one writing this "
       "gcid's stills\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "G" is the gcid. FormatResult needs it only for the names of the stills, so rows without a
    // written point do not show it.
    EXPECT_EQ(FormatResult(c.outcome, "G"), c.text);
  }
  EXPECT_EQ(ResultFileName("G"), "G.result");
  // The request it answers comes last, from the block's tag.
  EXPECT_EQ(FormatResult(Outcome(kExitBadBlock, -1, 0, 0, {}), "G",
                         snapshot::RequestIdentity{4242, 123456, 3, 4250}),
            "exit=3\nexit.meaning=no stills taken\npoints=0\nrequest.host=4242\n"
            "request.host_start=123456\nrequest.seq=3\nrequest.process=4250\n");
}

}  // namespace
}  // namespace snapshot
