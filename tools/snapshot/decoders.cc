#include "decoders.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "decoder.h"

namespace snapshot {
namespace {

// Groups a decoder could not take (it did not open, or its thread did not start), for the
// decoders that did to take once they have run their own.
class Leftovers {
 public:
  explicit Leftovers(std::size_t decoders) : starting_(decoders) {}

  void Started() { Settle(nullptr); }
  void Failed(const std::vector<std::size_t>& groups) { Settle(&groups); }

  // The next group left over, once every decoder has started or failed; false if none is left.
  bool Take(std::size_t* group) {
    std::unique_lock<std::mutex> lock(mutex_);
    settled_.wait(lock, [&] { return starting_ == 0 || !groups_.empty(); });
    if (groups_.empty()) return false;
    *group = groups_.front();
    groups_.pop_front();
    return true;
  }

 private:
  void Settle(const std::vector<std::size_t>* failed) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed) groups_.insert(groups_.end(), failed->begin(), failed->end());
    --starting_;
    settled_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable settled_;
  std::size_t starting_;
  std::deque<std::size_t> groups_;
};

}  // namespace

void RunDecoders(const DecodeJob& job, const std::vector<DecoderPlan>& plan, InputPtr probed,
                 const std::function<InputPtr()>& openOwn, StillsOutcome* outcome) {
  Leftovers leftovers(plan.size());
  auto work = [&](const DecoderPlan& d, InputPtr input) {
    Decoder decoder(job.request, job.folder, job.timeline, job.index, d.threads, job.maxPixels,
                    &outcome->points);
    if (!decoder.Open(std::move(input), job.par)) {
      leftovers.Failed(d.groups);
      return;
    }
    leftovers.Started();
    for (std::size_t g : d.groups) decoder.Run(job.groups[g]);
    for (std::size_t g = 0; leftovers.Take(&g);) decoder.Run(job.groups[g]);
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < plan.size(); ++i) {
    try {
      threads.emplace_back([&, i] { work(plan[i], openOwn()); });
    } catch (const std::system_error&) {
      leftovers.Failed(plan[i].groups);
    }
  }
  work(plan[0], std::move(probed));
  for (std::thread& t : threads) t.join();
}

}  // namespace snapshot
