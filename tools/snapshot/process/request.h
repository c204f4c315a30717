// A parameter block checked and turned into what the process works with. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "ipc/SnapShotParam.h"

namespace snapshot {

struct Request {
  std::string url;                 // UTF-8
  std::string path;                // UTF-8, the directory the stills go to
  std::string gcid;                // UTF-8, safe as a file name component
  std::vector<double> timePoints;  // seconds, in the order given (any double)
};

// False unless every string ends within its field and is valid UTF-16, the count is 0 to 32,
// the URL and gcid are not empty and the gcid can name files in the path on this system (see
// GcidNameFault). Time points are taken as they are. On false, *reason (if given) says why.
bool CheckBlock(const ipc::SnapShotParam& block, Request* out, std::string* reason = nullptr);

// Which file names a gcid must be able to start: the POSIX kind, or Windows' too.
enum class NameRules { kPosix, kWindows };
constexpr NameRules kThisSystemsNames =
#if defined(_WIN32)
    NameRules::kWindows;
#else
    NameRules::kPosix;
#endif

// Why gcid (UTF-8) cannot start the names of the files made from it ("<gcid>_<i>.jpg" and the
// like) in one directory under rules, or empty if it can: "." and "..", a path separator, a
// drive colon and control characters everywhere; on Windows also * ? < > " | and a reserved
// device name (CON, NUL, COM1, ...) before the first dot.
std::string GcidNameFault(const std::string& gcid, NameRules rules);

// The still's file name for the i-th time point: "<gcid>_<i>.jpg".
std::string StillName(const std::string& gcid, std::size_t index);

}  // namespace snapshot
