// CPU time of the monitor thread with six running tasks, over a fixed period (60 s unless
// given in seconds as the first argument). The main thread only sleeps, so the process's CPU
// time is the monitor thread's.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "os/env.h"
#include "task/MainEntry.h"

namespace {

class SleeperEnv : public os::EnvWrapper {
 public:
  explicit SleeperEnv(std::string host) : EnvWrapper(os::Env::Default()), host_(std::move(host)) {}
  bool GetHostExecutablePath(char* buf, std::uint32_t size) override {
    std::snprintf(buf, size, "%s", host_.c_str());
    return true;
  }

 private:
  std::string host_;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  char tmpl[] = "/tmp/quorvane-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // A snapshot process that outlives the measurement.
  const std::string script = dir + "/Snapshot";
  FILE* f = std::fopen(script.c_str(), "w");
  std::fprintf(f, "#!/bin/sh\nexec sleep %d\n", seconds + 30);
  std::fclose(f);
  chmod(script.c_str(), 0755);

  SleeperEnv env(dir + "/host");
  trace::EtwLogger logger(&env);
  task::MainEntry entry(&env, &logger);
  const double point = 1.0;
  for (int i = 0; i < 6; ++i) {
    const std::string gcid = "task" + std::to_string(i);
    if (entry.GetSnapShot("file:///v.mp4", gcid.c_str(), "/tmp", &point, 1) != task::Started) {
      std::fprintf(stderr, "task %d did not start\n", i);
      return 1;
    }
  }
  const double before = CpuSeconds();
  sleep(seconds);
  const double used = CpuSeconds() - before;
  const unsigned tasks = entry.taskCount();
  entry.Stop();
  entry.JoinMonitors();
  unlink(script.c_str());
  rmdir(dir.c_str());
  std::printf("monitor thread with %u tasks: %.4f CPU-s over %d s = %.4f %% of one core\n", tasks,
              used, seconds, 100.0 * used / seconds);
  return tasks == 6 ? 0 : 1;
}
