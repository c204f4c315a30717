// libFuzzer target: the snapshot process's whole input path (open, probe, plan, decode, turn,
// JPEG) on a video file made of the input, against the real FFmpeg libraries, with four points:
// the start, inside, past the end, and no number. Whatever the bytes, it ends with one of its
// exit codes and leaves nothing in the output directory but whole stills. run.sh seeds the
// corpus with a few tiny files made by the ffmpeg tool and runs it under a memory limit.
// The process's own memory limit holds here too, set as the process sets it: on what is mapped
// at the start, which under ASan includes its shadow, so it bounds what the input path adds.
// ASan then answers an allocation past it with null, as the C library does.
// Build and run: fuzz/run.sh [SECONDS]
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "exit_codes.h"
#include "plan/plan.h"
#include "plan/system_limits.h"
#include "process/ffmpeg_settings.h"
#include "stills.h"
#include "write/output_file.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string MakeScratch() {
  char pattern[] = "/tmp/stills-fuzz-XXXXXX";
  Check(mkdtemp(pattern) != nullptr);
  const std::string dir = pattern;
  Check(mkdir((dir + "/out").c_str(), 0700) == 0);
  return dir;
}

// Removes the stills, checking each is one of ours and whole.
void ClearStills(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  Check(d != nullptr);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Check(name.rfind("F_", 0) == 0);
    const std::string file = dir + "/" + name;
    std::FILE* f = std::fopen(file.c_str(), "rb");
    Check(f != nullptr);
    unsigned char end[2] = {};
    Check(std::fseek(f, -2, SEEK_END) == 0 && std::fread(end, 1, 2, f) == 2);
    std::fclose(f);
    Check(end[0] == 0xFF && end[1] == 0xD9);
    unlink(file.c_str());
  }
  closedir(d);
}

}  // namespace

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Check(snapshot::LimitMemory(snapshot::kMemoryCeiling));
  snapshot::SetUpFfmpeg();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string scratch = MakeScratch();
  const std::string input = scratch + "/input";
  std::FILE* f = std::fopen(input.c_str(), "wb");
  Check(f != nullptr);
  if (size) Check(std::fwrite(data, 1, size, f) == size);
  Check(std::fclose(f) == 0);

  snapshot::Request request;
  request.url = input;
  request.path = scratch + "/out";
  request.gcid = "F";
  request.timePoints = {0, 0.3, 1e6, std::nan("")};
  std::string reason;
  static const std::unique_ptr<snapshot::OutputFolder> folder =
      snapshot::OutputFolder::Open(request.path, &reason);
  Check(folder != nullptr);
  const int code = snapshot::TakeStills(request, folder.get(), 0, [](std::int32_t) {}).exitCode;
  Check(code == snapshot::kExitBadInput || code == snapshot::kExitStillsMissing);
  ClearStills(request.path);
  return 0;
}
