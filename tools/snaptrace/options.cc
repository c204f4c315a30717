#include "options.h"

#include <cstring>

namespace snaptrace {

const char kHelpText[] =
    "Usage:\n"
    "  snaptrace [--level N] [--save FILE]   follow every Quorvane trace provider\n"
    "  snaptrace decode FILE                 print a file written by --save\n"
    "  snaptrace --help                      show this text\n"
    "\n"
    "Following: snaptrace enables every running process that registered the Quorvane\n"
    "provider (control GUID BE1AE78A-5893-48B2-BC80-6538BBB499DB), and each one that starts\n"
    "while it runs, and prints every event as it arrives, one line each, in UTF-8:\n"
    "  YYYY-MM-DD HH:MM:SS.mmm LEVEL text\n"
    "Control characters in a text are shown escaped (\\n, \\t, \\x1b, \\u009b), so a text\n"
    "never begins a line of its own or reaches the terminal as a command.\n"
    "The time is the provider's local time at emission, as carried in the record. Providers\n"
    "coming and going are noted on stderr. Ctrl-C or SIGTERM disables every provider and\n"
    "exits with 0. Only one controller drives a provider: a later snaptrace takes over the\n"
    "providers it enables.\n"
    "\n"
    "  --level N    the level to enable, 1 to 255; a provider passes events at N and below.\n"
    "               Levels: 1 CRITICAL, 2 ERROR, 3 WARNING, 4 INFORMATION, 5 VERBOSE.\n"
    "               Default 5: the component logs at 2, 3 and 4, so all of it passes.\n"
    "  --save FILE  also write every record, raw, to FILE (created or emptied).\n"
    "\n"
    "Saved file: the 8 bytes \"QVTRACE1\", then each record exactly as it arrived, back to\n"
    "back; a record's first two bytes (little-endian) are its length. 'decode' prints the\n"
    "records as above, reading one record at a time; when the file ends inside a record,\n"
    "holds one that does not decode or one whose length is more than the largest record a\n"
    "provider sends (61520 bytes), it prints every whole record before it, names the\n"
    "byte offset where it stopped on stderr and exits with 1.\n"
    "\n"
    "Session: providers listen on sockets in $XDG_RUNTIME_DIR/quorvane-trace when\n"
    "XDG_RUNTIME_DIR is an absolute path to a directory of yours, mode 0700 (and short enough\n"
    "for socket paths under it), else in /tmp/quorvane-trace-<uid>; either directory is mode\n"
    "0700, yours alone. A provider and snaptrace meet only when both see the same\n"
    "XDG_RUNTIME_DIR. A socket left by a process that died is removed.\n"
    "\n"
    "Exit codes: 0 done; 1 a failure while running, or a truncated or corrupt file;\n"
    "2 bad usage (unknown option, level outside 1..255) or a file that cannot be opened\n"
    "or read.\n";

namespace {

bool ParseLevel(const char* text, std::uint8_t* out) {
  if (!*text || std::strlen(text) > 3) return false;
  unsigned value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  if (value < 1 || value > 255) return false;
  *out = static_cast<std::uint8_t>(value);
  return true;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* out, std::string* why) {
  *out = Options{};
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "decode") == 0) {
    if (argc != 3) {
      *why = "decode takes exactly one FILE";
      return false;
    }
    out->mode = Options::Mode::kDecode;
    out->decodeFile = argv[2];
    return true;
  }
  bool levelSeen = false;
  bool saveSeen = false;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out->mode = Options::Mode::kHelp;
      return true;
    }
    std::string value;
    bool hasValue = false;
    std::string name = arg;
    const std::size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      hasValue = true;
    }
    if (name != "--level" && name != "--save") {
      *why = "unknown argument: " + arg + " (see --help)";
      return false;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *why = name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (name == "--level") {
      if (levelSeen || !ParseLevel(value.c_str(), &out->level)) {
        *why = levelSeen ? "--level given twice" : "level must be a number from 1 to 255: " + value;
        return false;
      }
      levelSeen = true;
    } else {
      if (saveSeen || value.empty()) {
        *why = saveSeen ? "--save given twice" : "--save needs a file name";
        return false;
      }
      out->saveFile = value;
      saveSeen = true;
    }
  }
  return true;
}

}  // namespace snaptrace
