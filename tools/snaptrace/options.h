// The command line of snaptrace.
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace snaptrace {

// Level 5 (VERBOSE) passes all three levels the component logs at: 2, 3 and 4.
constexpr std::uint8_t kDefaultLevel = 5;

struct Options {
  enum class Mode { kLive, kDecode, kHelp } mode = Mode::kLive;
  std::uint8_t level = kDefaultLevel;
  std::string saveFile;    // live: empty when not saving
  std::string decodeFile;  // decode
};

// False with a one-line reason in *why for anything it does not understand.
bool ParseOptions(int argc, char** argv, Options* out, std::string* why);

extern const char kHelpText[];

}  // namespace snaptrace
