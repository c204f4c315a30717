#include "trace/utf16_format.h"

namespace trace {
namespace {

// Counts every unit; stores those that fit, leaving room for the NUL.
class Sink {
 public:
  Sink(char16_t* out, std::size_t capacity) : out_(capacity ? out : nullptr), capacity_(capacity) {}

  void Put(char16_t unit) {
    if (out_ && count_ + 1 < capacity_) out_[count_] = unit;
    ++count_;
  }
  void PutAscii(const char* text) {
    while (*text) Put(static_cast<char16_t>(*text++));
  }
  void PutText(const char16_t* text) {
    while (*text) Put(*text++);
  }
  void PutNumber(std::uint32_t value, unsigned base, bool negative) {
    char digits[12];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value);
    if (negative) Put(u'-');
    while (n) Put(static_cast<char16_t>(digits[--n]));
  }
  std::size_t Finish() {
    if (out_) out_[count_ < capacity_ ? count_ : capacity_ - 1] = 0;
    return count_;
  }

 private:
  char16_t* out_;
  std::size_t capacity_;
  std::size_t count_ = 0;
};

}  // namespace

std::size_t Utf16Length(const char16_t* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

std::size_t FormatUtf16(char16_t* out, std::size_t capacity, const char16_t* format,
                        const FormatArg* args, std::size_t argCount) {
  Sink sink(out, capacity);
  std::size_t next = 0;
  for (const char16_t* p = format; *p; ++p) {
    if (*p != u'%') {
      sink.Put(*p);
      continue;
    }
    const char16_t conversion = *++p;
    if (conversion == 0) break;
    if (conversion == u'%') {
      sink.Put(u'%');
      continue;
    }
    if (conversion != u's' && conversion != u'd' && conversion != u'u' && conversion != u'x') {
      sink.Put(u'%');
      sink.Put(conversion);
      continue;
    }
    if (next == argCount) continue;
    const FormatArg& arg = args[next++];
    if (conversion == u's') {
      if (arg.text())
        sink.PutText(arg.text());
      else
        sink.PutAscii("(null)");
    } else if (arg.kind() == FormatArg::Kind::kText) {
      sink.PutAscii("(null)");
    } else if (conversion == u'd') {
      const auto value = static_cast<std::int32_t>(arg.bits());
      const bool negative = value < 0;
      sink.PutNumber(negative ? 0u - arg.bits() : arg.bits(), 10, negative);
    } else {
      sink.PutNumber(arg.bits(), conversion == u'x' ? 16 : 10, false);
    }
  }
  return sink.Finish();
}

}  // namespace trace
