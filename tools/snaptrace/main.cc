// snaptrace: the trace controller and decoder of the Linux build. See --help.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "live_session.h"
#include "options.h"
#include "record_text.h"
#include "trace_file.h"

namespace {

// Reads the whole file; false with errno set.
bool ReadAll(const char* path, std::vector<std::uint8_t>* out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    errno = error;
    return false;
  }
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    if (got == 0) break;
    out->insert(out->end(), chunk, chunk + got);
  }
  close(fd);
  return true;
}

int Decode(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  if (!ReadAll(path.c_str(), &bytes)) {
    std::fprintf(stderr, "snaptrace: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  const snaptrace::FileResult result =
      snaptrace::ReadTraceFile(bytes.data(), bytes.size(), [](const trace::DecodedRecord& r) {
        const std::string line = snaptrace::RecordLine(r);
        std::fwrite(line.data(), 1, line.size(), stdout);
      });
  std::fflush(stdout);
  switch (result.end) {
    case snaptrace::FileEnd::kComplete:
      return 0;
    case snaptrace::FileEnd::kBadMagic:
      std::fprintf(stderr, "snaptrace: %s is not a snaptrace file\n", path.c_str());
      return 2;
    case snaptrace::FileEnd::kTruncated:
      std::fprintf(stderr,
                   "snaptrace: %s: %zu records, then a truncated record at byte offset %zu\n",
                   path.c_str(), result.records, result.offset);
      return 1;
    case snaptrace::FileEnd::kCorrupt:
      std::fprintf(stderr, "snaptrace: %s: %zu records, then a corrupt record at byte offset %zu\n",
                   path.c_str(), result.records, result.offset);
      return 1;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  snaptrace::Options options;
  std::string why;
  if (!snaptrace::ParseOptions(argc, argv, &options, &why)) {
    std::fprintf(stderr, "snaptrace: %s\n", why.c_str());
    return 2;
  }
  switch (options.mode) {
    case snaptrace::Options::Mode::kHelp:
      std::fputs(snaptrace::kHelpText, stdout);
      return 0;
    case snaptrace::Options::Mode::kDecode:
      return Decode(options.decodeFile);
    case snaptrace::Options::Mode::kLive:
      return snaptrace::RunLive(options);
  }
  return 2;
}
