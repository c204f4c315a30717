// The printf subset of the component's formats: %s (UTF-16 text), %d (signed 32-bit),
// %u and %x (unsigned 32-bit, decimal and lower-case hex) and %%. Counting and writing are
// one pass of one function, so a count taken with no buffer is exactly what a write yields.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trace {

class FormatArg {
 public:
  enum class Kind : std::uint8_t { kText, kSigned, kUnsigned };

  FormatArg(const char16_t* text) : kind_(Kind::kText), text_(text) {}          // NOLINT
  FormatArg(std::int32_t value) : kind_(Kind::kSigned), signed_(value) {}       // NOLINT
  FormatArg(std::uint32_t value) : kind_(Kind::kUnsigned), unsigned_(value) {}  // NOLINT

  Kind kind() const { return kind_; }
  const char16_t* text() const { return kind_ == Kind::kText ? text_ : nullptr; }
  // The 32 bits of a number, whichever way it was given.
  std::uint32_t bits() const {
    return kind_ == Kind::kSigned     ? static_cast<std::uint32_t>(signed_)
           : kind_ == Kind::kUnsigned ? unsigned_
                                      : 0u;
  }

 private:
  Kind kind_;
  union {
    const char16_t* text_;
    std::int32_t signed_;
    std::uint32_t unsigned_;
  };
};

// Length in units, without the NUL.
std::size_t Utf16Length(const char16_t* text);

// Formats into out (capacity units, the NUL included) when out is not null and capacity > 0;
// output past capacity - 1 units is dropped and out is always terminated. Returns the number
// of units of the whole output without its NUL, whatever the capacity. A conversion without
// an argument writes nothing; %s of a number or of null writes "(null)".
std::size_t FormatUtf16(char16_t* out, std::size_t capacity, const char16_t* format,
                        const FormatArg* args, std::size_t argCount);

template <class... Args>
std::size_t Format(char16_t* out, std::size_t capacity, const char16_t* format,
                   const Args&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0u)};
  return FormatUtf16(out, capacity, format, list, sizeof...(Args));
}

}  // namespace trace
