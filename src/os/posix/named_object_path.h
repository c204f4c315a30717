// Where the session's named objects live on POSIX. A Windows session's objects are out of
// other users' reach; here that is the user's runtime directory when it is sound, else
// /dev/shm under the name with the user's id appended. The component and the snapshot process
// both reach their objects through this one rule.
// Thread safety: safe to call from any thread.
#pragma once

#include <string>

namespace os {

// $XDG_RUNTIME_DIR/<name> when SoundRuntimeDir() gives a directory, else /dev/shm/<name>-<euid>.
// The name is taken as UTF-8; false for an empty name, a slash, a NUL, a lone surrogate or a
// name too long for a file name.
bool NamedObjectPath(const char16_t* name, std::string* path);

}  // namespace os
