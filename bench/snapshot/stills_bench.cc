// Side by side: the Snapshot process against the usual ways of taking the same 32 stills and
// against the single-threaded bound. Wall time, CPU time (user + system of the children) and
// peak memory (largest max RSS of any child). Usage: stills_bench SAMPLE.mp4 [POINTS]
// Run through bench/snapshot/run.sh, which makes and caches the sample.
// stills_bench FILE POINTS --ours RUNS [SECONDS]: this process alone on FILE, the points spread
// over SECONDS (default 120); bench/snapshot/adversarial.sh runs it on hostile inputs.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/IPCParamWrite.h"
#include "os/env.h"
#include "trace/EtwLogger.h"

extern char** environ;

namespace {

struct Cost {
  double wall = 0;
  double cpu = 0;
  double sys = 0;
  long maxRssKb = 0;
  int failures = 0;
};

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Runs one program to its end and adds its costs.
void Run(const std::vector<std::string>& args, Cost* cost) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const double begin = Now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    ++cost->failures;
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  cost->wall += Now() - begin;
  cost->cpu += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  cost->sys += usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  cost->maxRssKb = std::max(cost->maxRssKb, usage.ru_maxrss);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ++cost->failures;
    std::fprintf(stderr, "%s: exit code %d\n", argv[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
}

std::string SelfDir() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string self(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return self.substr(0, self.find_last_of('/'));
}

// Ours: the block through the real ring, then the process, as the component launches it.
bool RunOurs(const std::string& bin, const std::string& sample, const std::string& out,
             const std::vector<double>& seconds, Cost* cost) {
  os::Env* env = os::Env::Default();
  trace::EtwLogger logger(env);
  ipc::IPCParamWrite channel(env, &logger);
  if (!channel.Open()) {
    std::fprintf(stderr, "no ring\n");
    return false;
  }
  auto block = std::make_unique<ipc::SnapShotParam>();
  const std::u16string url(sample.begin(), sample.end()), path(out.begin(), out.end());
  std::memcpy(block->url, url.data(), 2 * url.size());
  std::memcpy(block->path, path.data(), 2 * path.size());
  std::memcpy(block->gcid, u"bench", sizeof u"bench");
  for (std::size_t i = 0; i < seconds.size(); ++i) block->timePoints[i] = seconds[i];
  block->count = static_cast<std::int32_t>(seconds.size());
  channel.SendParam(*block);
  Run({bin + "/Snapshot"}, cost);
  channel.Close();
  return true;
}

void Print(const char* name, const Cost& c) {
  std::printf("%-44s %8.2f s %8.2f CPU-s (%.2f sys) %8.1f MiB%s\n", name, c.wall, c.cpu, c.sys,
              c.maxRssKb / 1024.0, c.failures ? "  (FAILURES)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SAMPLE [POINTS]\n", argv[0]);
    return 2;
  }
  const std::string sample = argv[1];
  const int points = std::clamp(argc > 2 ? std::atoi(argv[2]) : 32, 1, 32);  // a block holds 32
  const double duration = argc > 5 ? std::atof(argv[5]) : 120.0;
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  char outTemplate[] = "/tmp/stills-bench-XXXXXX";
  const std::string out = mkdtemp(outTemplate);
  const std::string bin = SelfDir();

  std::vector<double> seconds;
  for (int i = 0; i < points; ++i) seconds.push_back((i + 0.5) / points * duration);

  // Ours alone, repeated, leaving the stills for a look: stills_bench SAMPLE POINTS --ours RUNS.
  const int oursOnly = argc > 4 && std::strcmp(argv[3], "--ours") == 0 ? std::atoi(argv[4]) : 0;
  for (int run = 0; run < oursOnly; ++run) {
    Cost c;
    if (!RunOurs(bin, sample, out, seconds, &c)) return 1;
    Print("Snapshot (ours)", c);
  }
  if (oursOnly > 0) {
    std::printf("stills in %s\n", out.c_str());
    return 0;
  }

  Cost ours;
  if (!RunOurs(bin, sample, out, seconds, &ours)) return 1;

  Cost sequential;
  for (int i = 0; i < points; ++i) {
    Run({ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-ss", std::to_string(seconds[i]), "-i",
         sample, "-frames:v", "1", out + "/seq_" + std::to_string(i) + ".jpg"},
        &sequential);
  }

  // The same frames by number: the first at or after each time, 25 fps from 0.
  std::string select = "select='";
  for (int i = 0; i < points; ++i) {
    select += (i ? "+" : "") + std::string("eq(n\\,") +
              std::to_string(static_cast<long>(std::ceil(seconds[i] * 25 - 1e-9))) + ")";
  }
  select += "'";
  Cost selected;
  Run({ffmpeg, "-nostdin", "-loglevel", "error", "-y", "-i", sample, "-vf", select, "-vsync", "0",
       out + "/sel_%02d.jpg"},
      &selected);

  Cost bound;
  std::vector<std::string> boundArgs = {bin + "/bound_decoder", sample};
  for (double s : seconds) boundArgs.push_back(std::to_string(s));
  Run(boundArgs, &bound);

  std::printf("%d stills of %s\n", points, sample.c_str());
  Print("Snapshot (ours)", ours);
  Print("32 x ffmpeg -ss T -i FILE -frames:v 1", sequential);
  Print("ffmpeg with a select filter", selected);
  Print("bound: one thread, GOP-aware, non-ref skipped", bound);
  std::printf("\nours / bound CPU      %.2f  (bar <= 1.15)\n", ours.cpu / bound.cpu);
  std::printf("ours / 32-run wall    %.3f (bar <= 0.125)\n", ours.wall / sequential.wall);
  std::printf("ours / select wall    %.2f  (bar <= 0.6)\n", ours.wall / selected.wall);
  std::printf("ours peak memory      %.1f MiB (bar < 300)\n", ours.maxRssKb / 1024.0);
  std::string rm = "rm -rf '" + out + "'";
  return std::system(rm.c_str()) == 0 && ours.failures == 0 ? 0 : 1;
}
