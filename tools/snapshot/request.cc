#include "request.h"

#include "os/utf8_encode.h"

namespace snapshot {
namespace {

// Units before the terminating NUL, or -1 if the field has none.
long TerminatedLength(const char16_t* field, std::size_t units) {
  for (std::size_t i = 0; i < units; ++i)
    if (field[i] == 0) return static_cast<long>(i);
  return -1;
}

// UTF-16 to UTF-8; false on a lone surrogate.
bool Utf16ToUtf8(const char16_t* text, std::size_t units, std::string* out) {
  out->clear();
  return os::AppendUtf16AsUtf8(text, units, out);
}

bool ReadString(const char16_t* field, std::size_t units, std::string* out) {
  const long length = TerminatedLength(field, units);
  return length >= 0 && Utf16ToUtf8(field, static_cast<std::size_t>(length), out);
}

// The gcid names output files: nothing that names a directory or leaves this one.
bool SafeFileNamePart(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

}  // namespace

bool CheckBlock(const ipc::SnapShotParam& block, Request* out) {
  if (block.count < 0 || block.count > ipc::kMaxTimePoints) return false;
  if (!ReadString(block.url, ipc::kUrlUnits, &out->url) || out->url.empty()) return false;
  if (!ReadString(block.path, ipc::kPathUnits, &out->path)) return false;
  if (!ReadString(block.gcid, ipc::kGcidUnits, &out->gcid) || !SafeFileNamePart(out->gcid))
    return false;
  out->timePoints.clear();
  out->timePoints.assign(block.timePoints, block.timePoints + block.count);
  return true;
}

std::string StillName(const std::string& gcid, std::size_t index) {
  return gcid + "_" + std::to_string(index) + ".jpg";
}

}  // namespace snapshot
