// The write stage where no writer thread could start: the decoders that hand stills over write
// them themselves, one at a time, and every still is the one a writer of its own makes.
#include "write/still_writers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/test_process.h"

namespace snapshot {
namespace {

// A 320x240 4:2:0 frame whose samples differ from one seed to the next.
FramePtr PatternFrame(int seed) {
  FramePtr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = 320;
  f->height = 240;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? 120 : 240); ++y)
      for (int x = 0; x < (p ? 160 : 320); ++x)
        f->data[p][y * f->linesize[p] + x] =
            static_cast<std::uint8_t>((x * (p + 1) + y * (seed + 3) + seed * 17) & 255);
  return f;
}

TEST(StillWritersTest, WithoutWriterThreadsTheDecodersTakeTurns) {
  char pattern[] = "/tmp/still-writers-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  constexpr int kDecoders = 4, kEach = 12, kPoints = kDecoders * kEach;
  const Request request{"unused", dir, "W", std::vector<double>(kPoints, 1.0)};
  std::string reason;
  const auto folder = OutputFolder::Open(dir, &reason);
  ASSERT_TRUE(folder) << reason;
  std::vector<PointOutcome> points(kPoints);
  Verdicts verdicts(&points);
  std::vector<FramePtr> frames;
  for (int i = 0; i < kPoints; ++i) {
    frames.push_back(PatternFrame(i));
    ASSERT_TRUE(verdicts.Reach(static_cast<std::size_t>(i)));
  }
  const Timeline timeline;
  {
    StillWriters writers(request, *folder, timeline, &verdicts, 0, 1);
    std::vector<std::thread> decoders;
    for (int d = 0; d < kDecoders; ++d)
      decoders.emplace_back([&, d] {
        for (int i = d; i < kPoints; i += kDecoders)
          writers.Take(frames[static_cast<std::size_t>(i)].get(), static_cast<std::size_t>(i));
      });
    for (std::thread& t : decoders) t.join();
    writers.Finish();
  }
  JpegWriter own;
  for (int i = 0; i < kPoints; ++i) {
    SCOPED_TRACE("point " + std::to_string(i));
    EXPECT_EQ(points[static_cast<std::size_t>(i)].status, PointStatus::kWritten);
    const std::string reference = dir + "/reference.jpg";
    std::FILE* file = std::fopen(reference.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(own.Write(frames[static_cast<std::size_t>(i)].get(), file));
    std::fclose(file);
    EXPECT_TRUE(testing_support::FileBytes(dir + "/" + StillName("W", i)) ==
                testing_support::FileBytes(reference));
  }
  testing_support::RunProcess("/bin/rm", {"-rf", dir}, 60000);
}

}  // namespace
}  // namespace snapshot
