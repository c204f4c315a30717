// A parameter block as the component fills it, for the end-to-end tests of the snapshot
// process. Header-only.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ipc/SnapShotParam.h"
#include "support/text.h"

namespace testing_support {

// The block for stills of url at points into folder under gcid: the strings cut to their
// fields, the first 32 points; the count is the points' own.
inline std::unique_ptr<ipc::SnapShotParam> Block(const std::filesystem::path& url,
                                                 const std::filesystem::path& folder,
                                                 const std::u16string& gcid,
                                                 const std::vector<double>& points) {
  const std::u16string u = url.u16string(), p = folder.u16string();
  auto b = std::make_unique<ipc::SnapShotParam>();
  std::memcpy(b->url, u.data(), 2 * std::min(u.size(), ipc::kUrlUnits - 1));
  std::memcpy(b->path, p.data(), 2 * std::min(p.size(), ipc::kPathUnits - 1));
  std::memcpy(b->gcid, gcid.data(), 2 * std::min(gcid.size(), ipc::kGcidUnits - 1));
  for (std::size_t i = 0; i < points.size() && i < static_cast<std::size_t>(ipc::kMaxTimePoints);
       ++i)
    b->timePoints[i] = points[i];
  b->count = static_cast<std::int32_t>(points.size());
  return b;
}

// The same with an ASCII gcid.
inline std::unique_ptr<ipc::SnapShotParam> Block(const std::filesystem::path& url,
                                                 const std::filesystem::path& folder,
                                                 const std::string& gcid,
                                                 const std::vector<double>& points) {
  return Block(url, folder, Utf16(gcid), points);
}

}  // namespace testing_support
