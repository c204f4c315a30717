// Request text as the task manager keeps it.
#pragma once

#include <cstddef>
#include <string>

#include "os/env.h"

namespace task {

// UTF-8 bytes to UTF-16 through the platform's conversion; null or empty gives empty.
std::u16string Utf16FromUtf8(os::Env* env, const char* bytes, std::size_t length);

}  // namespace task
