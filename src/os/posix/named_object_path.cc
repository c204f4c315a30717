#include "os/posix/named_object_path.h"

#include <unistd.h>

#include "os/posix/runtime_dir.h"
#include "os/utf8_encode.h"

namespace os {

bool NamedObjectPath(const char16_t* name, std::string* path) {
  if (!name || !*name) return false;
  std::size_t units = 0;
  for (; name[units]; ++units)
    if (name[units] == u'/') return false;
  std::string file;
  if (!AppendUtf16AsUtf8(name, units, &file)) return false;
  const std::string dir = SoundRuntimeDir();
  if (dir.empty()) file += "-" + std::to_string(geteuid());
  if (file.size() > 255) return false;
  *path = (dir.empty() ? std::string("/dev/shm") : dir) + "/" + file;
  return true;
}

}  // namespace os
