// The user's private runtime directory, where per-user objects live out of other users' reach.
// Thread safety: safe to call from any thread.
#pragma once

#include <string>

namespace os {

// $XDG_RUNTIME_DIR when it is sound: an absolute path to a real directory (not a link), owned
// by the effective user, mode 0700. Empty otherwise; callers then fall back to their
// system-wide name with the uid in it.
std::string SoundRuntimeDir();

// A directory of the user's own for objects whose names others could guess: SoundRuntimeDir(),
// else base/quorvane-<euid>, made mode 0700 if missing and used only if it is a real directory
// (not a link) owned by the effective user that grants nobody else access. Empty, with *why,
// when it cannot be made or is refused (another user made that name first).
std::string PrivateObjectDir(const std::string& base, std::string* why);

}  // namespace os
