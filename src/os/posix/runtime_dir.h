// The user's private runtime directory, where per-user objects live out of other users' reach.
// Thread safety: safe to call from any thread.
#pragma once

#include <string>

namespace os {

// $XDG_RUNTIME_DIR when it is sound: an absolute path to a real directory (not a link), owned
// by the effective user, mode 0700. Empty otherwise; callers then fall back to their
// system-wide name with the uid in it.
std::string SoundRuntimeDir();

}  // namespace os
