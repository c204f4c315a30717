// The write stage: a small pool of writers beside the decoders, each converting, turning and
// encoding the frames handed to it as JPEG stills and writing them whole, so that no decoder waits
// for a JPEG. Each still's verdict goes into the verdicts. Thread safety: Take is safe from any
// thread; Finish from the one that made the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "decode/frame_sink.h"
#include "ffmpeg_owners.h"
#include "input/input.h"
#include "outcome/verdicts.h"
#include "process/request.h"
#include "write/jpeg_writer.h"
#include "write/output_file.h"

namespace snapshot {

class StillWriters : public FrameSink {
 public:
  // writers threads (where none can start, each still is written on the thread that hands it
  // over, one at a time); at most waiting frames handed over and not yet taken, beyond which
  // Take waits.
  StillWriters(const Request& request, const OutputFolder& folder, const Timeline& timeline,
               Verdicts* verdicts, int writers, std::size_t waiting);
  ~StillWriters();
  StillWriters(const StillWriters&) = delete;
  StillWriters& operator=(const StillWriters&) = delete;

  // Takes a reference to frame as the still of point. REQUIRES: the point is reached.
  void Take(const AVFrame* frame, std::size_t point) override;
  // Writes what was taken and ends the writers.
  void Finish();

 private:
  struct Still {
    FramePtr frame;
    std::size_t point;
  };
  void Run();
  void WriteStill(JpegWriter* jpeg, const Still& still);

  const Request& request_;
  const OutputFolder& folder_;  // where the stills go
  const Timeline& timeline_;
  Verdicts& verdicts_;
  const std::size_t waiting_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Still> stills_;
  bool finished_ = false;
  std::vector<std::thread> threads_;
  // Where no thread could start: the decoders take turns with it, as a JPEG writer is one
  // thread's at a time.
  std::mutex ownTurn_;
  JpegWriter own_;
};

}  // namespace snapshot
