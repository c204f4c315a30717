// A parameter block as the component fills it, for the end-to-end tests of the snapshot
// process. Header-only.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipc/SnapShotParam.h"

namespace testing_support {

// The strings cut to their fields, the first 32 points; the count is the points' own.
inline std::unique_ptr<ipc::SnapShotParam> ParamBlock(const std::u16string& url,
                                                      const std::u16string& path,
                                                      const std::u16string& gcid,
                                                      const std::vector<double>& points) {
  auto b = std::make_unique<ipc::SnapShotParam>();
  std::memcpy(b->url, url.data(), 2 * std::min(url.size(), ipc::kUrlUnits - 1));
  std::memcpy(b->path, path.data(), 2 * std::min(path.size(), ipc::kPathUnits - 1));
  std::memcpy(b->gcid, gcid.data(), 2 * std::min(gcid.size(), ipc::kGcidUnits - 1));
  for (std::size_t i = 0; i < points.size() && i < static_cast<std::size_t>(ipc::kMaxTimePoints);
       ++i)
    b->timePoints[i] = points[i];
  b->count = static_cast<std::int32_t>(points.size());
  return b;
}

}  // namespace testing_support
