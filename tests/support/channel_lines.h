// The log lines of the parameter channel that the channel tests expect.
#pragma once

#include <string>

#include "support/log_capture.h"

namespace testing_support {

inline std::u16string SendNotReadyLine() {
  return LogLine(u".\\IPCParamWrite", u"IPCParamWrite::SendParam", 70,
                 u"[Quorvane] 参数赋值环境初始化错误...操作已返回");
}
inline std::u16string SendTimedOutLine() {
  return LogLine(u".\\IPCParamWrite", u"IPCParamWrite::SendParam", 76,
                 u"[Quorvane] IPC操作等待超时...操作已返回");
}
inline std::u16string ReopenedLine() {
  return LogLine(u".\\IPCParamWrite", u"IPCParamWrite::SendParam", 67,
                 u"[Quorvane] 共享内存或事件已被删除或替换, 重新打开");
}

}  // namespace testing_support
