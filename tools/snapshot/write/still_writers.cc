#include "write/still_writers.h"

#include <cstdio>
#include <system_error>
#include <utility>

namespace snapshot {

StillWriters::StillWriters(const Request& request, const OutputFolder& folder,
                           const Timeline& timeline, Verdicts* verdicts, int writers,
                           std::size_t waiting)
    : request_(request),
      folder_(folder),
      timeline_(timeline),
      verdicts_(*verdicts),
      waiting_(waiting),
      own_(timeline.orientation) {
  for (int i = 0; i < writers; ++i) {
    try {
      threads_.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

StillWriters::~StillWriters() { Finish(); }

void StillWriters::Take(const AVFrame* frame, std::size_t point) {
  Still still{FramePtr(av_frame_clone(frame)), point};
  if (!still.frame) {
    verdicts_.Give(point, PointStatus::kNotEncoded);
    return;
  }
  if (threads_.empty()) {
    std::lock_guard<std::mutex> turn(ownTurn_);
    WriteStill(&own_, still);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return stills_.size() < waiting_; });
    stills_.push_back(std::move(still));
  }
  changed_.notify_all();
}

void StillWriters::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void StillWriters::Run() {
  JpegWriter jpeg(timeline_.orientation);
  for (;;) {
    Still still;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return finished_ || !stills_.empty(); });
      if (stills_.empty()) return;
      still = std::move(stills_.front());
      stills_.pop_front();
    }
    changed_.notify_all();
    WriteStill(&jpeg, still);
  }
}

void StillWriters::WriteStill(JpegWriter* jpeg, const Still& still) {
  const AVFrame* frame = still.frame.get();
  bool encoded = true;
  const bool written =
      folder_.WriteWhole(StillName(request_.gcid, still.point), [&](std::FILE* file) {
        const bool ok = jpeg->Write(frame, file);
        encoded = ok || std::ferror(file);  // else the disk refused it
        return ok;
      });
  if (written) {
    const std::int64_t pts = frame->best_effort_timestamp;
    verdicts_.Give(still.point, PointStatus::kWritten,
                   pts == AV_NOPTS_VALUE
                       ? 0
                       : pts * av_q2d(timeline_.timeBase) -
                             static_cast<double>(timeline_.startUs) / AV_TIME_BASE);
  } else {
    verdicts_.Give(still.point, encoded ? PointStatus::kNotWritten : PointStatus::kNotEncoded);
  }
}

}  // namespace snapshot
