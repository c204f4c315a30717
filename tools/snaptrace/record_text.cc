#include "record_text.h"

#include <cstdio>

#include "os/utf8_encode.h"

namespace snaptrace {

std::string LevelName(std::uint8_t level) {
  static const char* const kNames[] = {"CRITICAL", "ERROR", "WARNING", "INFORMATION", "VERBOSE"};
  if (level >= 1 && level <= 5) return kNames[level - 1];
  return "LEVEL" + std::to_string(level);
}

namespace {

void AppendShown(std::uint32_t c, std::string* out) {
  const bool c0 = c < 0x20 || c == 0x7F;
  if (!c0 && (c < 0x80 || c > 0x9F)) {
    os::AppendUtf8(c, out);
    return;
  }
  char escaped[8];
  switch (c) {
    case '\n':
      *out += "\\n";
      return;
    case '\r':
      *out += "\\r";
      return;
    case '\t':
      *out += "\\t";
      return;
    default:
      std::snprintf(escaped, sizeof escaped, c0 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
      *out += escaped;
  }
}

}  // namespace

std::string ShownText(const std::uint8_t* units, std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t c = trace::LoadU16(units + 2 * i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
      const std::uint32_t low = trace::LoadU16(units + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        os::AppendUtf8(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), &out);
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendShown(c, &out);
  }
  return out;
}

std::string RecordLine(const trace::DecodedRecord& record) {
  const os::SystemTime& t = record.localTime;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u ", t.year, t.month, t.day,
                t.hour, t.minute, t.second, t.milliseconds);
  std::string line = stamp;
  line += LevelName(record.level);
  line += ' ';
  line += ShownText(record.text, record.textUnits);
  line += '\n';
  return line;
}

}  // namespace snaptrace
