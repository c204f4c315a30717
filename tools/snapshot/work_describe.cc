// Windows, which has no FFmpeg here: the ring side only. It reports a duration of 0 (not
// known without a decoder) and writes "<path>\<gcid>.txt" describing the block, UTF-8.
#include <windows.h>

#include <string>

#include "exit_codes.h"
#include "work.h"

namespace snapshot {
namespace {

std::wstring Wide(const char16_t* text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text));
}

}  // namespace

int DoWork(const ipc::SnapShotParam& block, const Request& request, RingClient* ring) {
  ring->ReportDuration(0);
  if (request.path.empty()) return kExitBadOutput;
  std::wstring dir = Wide(block.path);
  if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
  const std::wstring target = dir + Wide(block.gcid) + L".txt";
  const std::wstring temp =
      dir + L"." + Wide(block.gcid) + L".txt.part-" + std::to_wstring(GetCurrentProcessId());
  const std::string text = DescribeRequest(request);
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kExitBadOutput;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || written != text.size() ||
      !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temp.c_str());
    return kExitBadOutput;
  }
  return kExitOk;
}

}  // namespace snapshot
