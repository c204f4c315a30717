// Playlists of one entry, as their text, for the tests of what a playlist names. Header-only.
#pragma once

#include <string>

namespace testing_support {

// An HLS media playlist whose one segment, entry, lasts seconds; before goes ahead of the
// segment's lines (such as an EXT-X-KEY line).
inline std::string HlsPlaylist(const std::string& entry, int seconds,
                               const std::string& before = "") {
  const std::string s = std::to_string(seconds);
  return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + s + "\n#EXT-X-MEDIA-SEQUENCE:0\n" +
         before + "#EXTINF:" + s + ".0,\n" + entry + "\n#EXT-X-ENDLIST\n";
}

// An ffconcat list that names entry.
inline std::string FfconcatList(const std::string& entry) {
  return "ffconcat version 1.0\nfile '" + entry + "'\n";
}

}  // namespace testing_support
