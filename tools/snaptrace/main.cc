// snaptrace: the trace controller and decoder of the Linux build. See --help.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "live_session.h"
#include "options.h"
#include "record_text.h"
#include "trace/EtwLogger.h"
#include "trace_file.h"

namespace {

// Opens a file to read; -1 with errno set, also for a directory.
int OpenToRead(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int Decode(const std::string& path) {
  const int fd = OpenToRead(path.c_str());
  if (fd < 0) {
    std::fprintf(stderr, "snaptrace: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  int readError = 0;
  const snaptrace::ReadBytes readFile = [fd, &readError](std::uint8_t* buffer, std::size_t size) {
    for (;;) {
      const ssize_t got = read(fd, buffer, size);
      if (got >= 0) return static_cast<long>(got);
      if (errno != EINTR) {
        readError = errno;
        return -1L;
      }
    }
  };
  const snaptrace::FileResult result =
      snaptrace::ReadTraceFile(readFile, [](const trace::DecodedRecord& r) {
        const std::string line = snaptrace::RecordLine(r);
        std::fwrite(line.data(), 1, line.size(), stdout);
      });
  close(fd);
  std::fflush(stdout);
  switch (result.end) {
    case snaptrace::FileEnd::kComplete:
      return 0;
    case snaptrace::FileEnd::kBadMagic:
      std::fprintf(stderr, "snaptrace: %s is not a snaptrace file\n", path.c_str());
      return 2;
    case snaptrace::FileEnd::kReadError:
      std::fprintf(stderr, "snaptrace: cannot read %s: %s\n", path.c_str(),
                   std::strerror(readError));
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
    case snaptrace::FileEnd::kOversized:
      std::fprintf(stderr,
                   "snaptrace: %s: %zu records, then a record header claiming more than the "
                   "largest record (%zu bytes) at byte offset %zu\n",
                   path.c_str(), result.records, trace::kLargestRecordSize, result.offset);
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
