// A string as a script gives it.
#pragma once

#include <cstddef>
#include <cstring>

namespace task {

// Its bytes and their count, NULs inside included; null bytes for none. A C string converts
// to one of its strlen, so callers in C++ pass theirs as they are.
struct ScriptString {
  ScriptString(const char* text) : bytes(text), length(text ? std::strlen(text) : 0) {}
  ScriptString(const char* text, std::size_t size) : bytes(text), length(size) {}

  // Nothing before its first NUL. REQUIRES: bytes.
  bool empty() const { return length == 0 || bytes[0] == '\0'; }
  bool holdsNul() const { return bytes && std::memchr(bytes, '\0', length) != nullptr; }

  const char* bytes;
  std::size_t length;
};

}  // namespace task
