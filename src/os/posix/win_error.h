// errno to the Windows last-error code that the same failure gives there.
// Known causes map to their Windows code; any other errno e becomes 0x20000000 | e, a code in
// the range Windows leaves to applications, so it never poses as an unrelated Windows error
// and the errno can still be read back from a log.
// Thread safety: pure function.
#pragma once

#include <cstdint>

namespace os {

std::uint32_t WinErrorFromErrno(int error);

}  // namespace os
