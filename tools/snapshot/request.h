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
// the URL and gcid are not empty and the gcid names a file in the path (not "." or "..", no
// path separator, drive colon or control character). Time points are taken as they are.
bool CheckBlock(const ipc::SnapShotParam& block, Request* out);

// The still's file name for the i-th time point: "<gcid>_<i>.jpg".
std::string StillName(const std::string& gcid, std::size_t index);

}  // namespace snapshot
