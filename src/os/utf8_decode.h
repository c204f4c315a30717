// UTF-8 to UTF-16 decoding with the replacement rule of MultiByteToWideChar(CP_UTF8, 0) on
// Windows Vista and later: every maximal subpart of an ill-formed sequence becomes one U+FFFD.
// A maximal subpart is a lead byte followed by as many bytes as still fit a well-formed
// sequence (Unicode Table 3-7); so overlongs (C0, C1, E0 80..9F, F0 80..8F), encoded surrogates
// (ED A0..BF), values above U+10FFFF (F4 90.., F5..FF) and lone continuation bytes each give one
// U+FFFD per byte that cannot start or continue a sequence, and a truncated sequence gives one.
// Supplementary planes become surrogate pairs; NUL bytes are ordinary characters.
// Thread safety: pure function.
#pragma once

#include <cstddef>

namespace os {

// Decodes length bytes and returns how many UTF-16 units the whole input needs. Writes the
// first min(result, outUnits) of them into out, which may be null when outUnits is 0.
std::size_t DecodeUtf8ToUtf16(const char* bytes, std::size_t length, char16_t* out,
                              std::size_t outUnits);

}  // namespace os
