#include "process/request.h"

#include <cctype>
#include <cstring>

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

// Device names Windows reserves in every directory, whatever follows their first dot.
constexpr const char* kReservedNames[] = {
    "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "COM0", "COM1", "COM2", "COM3", "COM4", "COM5",
    "COM6", "COM7", "COM8", "COM9", "LPT0", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",
    "LPT8", "LPT9",
    // COM and LPT with a superscript one, two or three.
    "COM\xc2\xb9", "COM\xc2\xb2", "COM\xc2\xb3", "LPT\xc2\xb9", "LPT\xc2\xb2", "LPT\xc2\xb3"};

bool SameIgnoringAsciiCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i]))
      return false;
  return i == a.size() && !b[i];
}

// The device name the part before the first dot (trailing spaces ignored, as Windows does)
// names, or null.
const char* ReservedName(const std::string& gcid) {
  std::string base = gcid.substr(0, gcid.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const char* reserved : kReservedNames)
    if (SameIgnoringAsciiCase(base, reserved)) return reserved;
  return nullptr;
}

}  // namespace

std::string GcidNameFault(const std::string& gcid, NameRules rules) {
  // Names made from a gcid of at most 62 UTF-16 units are at most 219 bytes of UTF-8, within
  // every file system's 255.
  if (gcid.empty()) return "the gcid is empty";
  if (gcid == "." || gcid == "..") return "the gcid \"" + gcid + "\" names a directory";
  for (unsigned char c : gcid) {
    if (c < 0x20 || c == 0x7F) return "the gcid holds a control character";
    if (c == '/' || c == '\\' || c == ':')
      return "the gcid \"" + gcid + "\" holds '" + static_cast<char>(c) +
             "', which leaves the directory";
    if (rules == NameRules::kWindows && std::strchr("*?<>\"|", c))
      return "the gcid \"" + gcid + "\" holds '" + static_cast<char>(c) +
             "', which Windows file names cannot hold";
  }
  if (rules == NameRules::kWindows) {
    if (const char* reserved = ReservedName(gcid))
      return "the gcid \"" + gcid + "\" begins with " + reserved +
             ", a device name Windows reserves";
  }
  return {};
}

bool CheckBlock(const ipc::SnapShotParam& block, Request* out, std::string* reason) {
  std::string ignored;
  std::string& why = reason ? *reason : ignored;
  why.clear();
  if (block.count < 0 || block.count > ipc::kMaxTimePoints)
    why = "the count " + std::to_string(block.count) + " is not 0 to 32";
  else if (!ReadString(block.url, ipc::kUrlUnits, &out->url))
    why = "the URL is not NUL-terminated UTF-16 within its field";
  else if (out->url.empty())
    why = "the URL is empty";
  else if (!ReadString(block.path, ipc::kPathUnits, &out->path))
    why = "the path is not NUL-terminated UTF-16 within its field";
  else if (!ReadString(block.gcid, ipc::kGcidUnits, &out->gcid))
    why = "the gcid is not NUL-terminated UTF-16 within its field";
  else
    why = GcidNameFault(out->gcid, kThisSystemsNames);
  if (!why.empty()) return false;
  out->timePoints.clear();
  out->timePoints.assign(block.timePoints, block.timePoints + block.count);
  return true;
}

std::string StillName(const std::string& gcid, std::size_t index) {
  return gcid + "_" + std::to_string(index) + ".jpg";
}

}  // namespace snapshot
