// Where a single picture says it is shown turned, read from its bytes: the EXIF orientation in
// each format's own place, and files that say it wrongly or lead the walk astray.
#include "input/picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace snapshot {
namespace {

// Builds tiny image files as byte strings and checks which turn is read from them. The byte-order
// helpers feed a TIFF builder, whose result is wrapped in JPEG segments, PNG chunks or WebP chunks
// as each container expects. Over turns such a string into the positional reader that
// PictureOrientation walks, and ExpectTurn compares the outcome with three flags. Further tests
// feed malformed files, which must come out upright, and check the animation flag on a bare WebP
// header.
std::string Le16(unsigned v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
std::string Be16(unsigned v) { return {char(v >> 8 & 0xFF), char(v & 0xFF)}; }
std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
std::string Be32(std::uint32_t v) { return Be16(v >> 16) + Be16(v & 0xFFFF); }

// A TIFF structure of one directory with one entry (tag, type, value), little- or big-endian,
// its directory `gap` bytes past the header.
std::string Tiff(unsigned tag, unsigned type, unsigned value, bool little = true, int gap = 0) {
  // The explicit length keeps the NUL that ends the magic number. The directory offset counts from
  // the start of this header, so a gap of 5000 gives 5008. The value fills the first two of its
  // four bytes, and the last four zeros say that no further directory follows.
  if (little)
    return std::string("II*\0", 4) + Le32(8 + gap) + std::string(gap, 'x') + Le16(1) + Le16(tag) +
           Le16(type) + Le32(1) + Le16(value) + Le16(0) + Le32(0);
  return std::string("MM\0*", 4) + Be32(8 + gap) + std::string(gap, 'x') + Be16(1) + Be16(tag) +
         Be16(type) + Be32(1) + Be16(value) + Be16(0) + Be32(0);
}

// The closing FF DA segment starts the image data. Its length of 2 covers just the length field,
// so whatever a test appends to the result lies past the point where metadata is looked for.
std::string Jpeg(const std::string& segments) {
  return "\xFF\xD8" + segments + "\xFF\xDA" + Be16(2) + "image data";
}
// The length counts its own two bytes but not the marker: a 14-byte JFIF body is written as 16.
std::string Segment(unsigned char marker, const std::string& body) {
  return std::string{'\xFF', char(marker)} + Be16(static_cast<unsigned>(body.size() + 2)) + body;
}
// The length counts the data alone, without type or checksum. The last four bytes merely fill the
// checksum's place, so these files suit a reader that does not verify it.
std::string PngChunk(const std::string& type, const std::string& data) {
  return Be32(static_cast<std::uint32_t>(data.size())) + type + data + "CRC!";
}
std::string Png(const std::string& chunks) { return std::string("\x89PNG\r\n\x1a\n", 8) + chunks; }
std::string WebpChunk(const std::string& type, const std::string& data) {
  // An odd-sized chunk gets a padding byte that its size leaves out: "abc" says 3 but takes 4
  // bytes, and the next chunk starts after the padding.
  return type + Le32(static_cast<std::uint32_t>(data.size())) + data +
         (data.size() % 2 ? std::string(1, '\0') : "");
}
std::string Webp(const std::string& chunks) {
  // The RIFF size covers the "WEBP" tag as well as the chunks, hence the 4.
  return "RIFF" + Le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
}

ReadBytes Over(const std::string& file) {
  // The file is captured by copy because callers pass temporaries that may be gone when the reader
  // is called.
  return [file](std::int64_t pos, std::int64_t n) {
    // Without this check substr would throw for a position beyond the end; here such a read gives
    // an empty string.
    if (pos < 0 || pos >= static_cast<std::int64_t>(file.size())) return std::string();
    // substr clips at the end of the file, so a read that crosses it comes back short.
    return file.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(n));
  };
}

struct Turn {
  bool transpose, reverseRows, reverseColumns;
};

void ExpectTurn(const Orientation& o, const Turn& t) {
  EXPECT_EQ(o.transpose, t.transpose);
  EXPECT_EQ(o.reverseRows, t.reverseRows);
  EXPECT_EQ(o.reverseColumns, t.reverseColumns);
}

TEST(PictureTest, EachExifOrientationIsItsTurn) {
  // Output (x, y) from input row r, column c; EXIF's own definitions of the eight values.
  const Turn turns[] = {
      {false, false, false},  // 1: as stored
      {false, false, true},   // 2: mirrored left to right
      {false, true, true},    // 3: half a turn
      {false, true, false},   // 4: mirrored top to bottom
      {true, false, false},   // 5: transposed
      {true, true, false},    // 6: a quarter turn clockwise
      {true, true, true},     // 7: transversed
      {true, false, true},    // 8: a quarter turn counter-clockwise
  };
  for (int value = 1; value <= 8; ++value) {
    SCOPED_TRACE(value);
    ExpectTurn(ExifOrientation(value), turns[value - 1]);
  }
  // Values outside 1 to 8 must fall back to upright.
  for (int value : {0, 9, 255, -1}) EXPECT_TRUE(ExifOrientation(value).upright()) << value;
}

TEST(PictureTest, EachFormatGivesItsOrientationFromItsOwnPlace) {
  // These are the turns of EXIF values 6, 3 and 8, in that order.
  const Turn quarter{true, true, false}, half{false, true, true}, counter{true, false, true};
  const Turn upright{false, false, false};
  // The two NULs are built separately because a literal added to a string ends at its first NUL.
  const std::string exif6 = "Exif" + std::string(2, '\0') + Tiff(274, 3, 6);
  // In the LONG row the little-endian bytes read as 6 in either width, so the entry's type alone
  // must rule it out.
  const struct {
    const char* name;
    const char* format;
    std::string file;
    Turn turn;
  } cases[] = {
      {"JPEG, after a JFIF segment", "jpeg_pipe",
       Jpeg(Segment(0xE0, "JFIF" + std::string(10, '\0')) + Segment(0xE1, exif6)), quarter},
      {"JPEG, big-endian EXIF", "jpeg_pipe",
       Jpeg(Segment(0xE1, "Exif" + std::string(2, '\0') + Tiff(274, 3, 8, false))), counter},
      {"JPEG, EXIF past the image data", "jpeg_pipe", Jpeg("") + Segment(0xE1, exif6), upright},
      {"JPEG, an APP1 that is not EXIF", "jpeg_pipe",
       Jpeg(Segment(0xE1, "http://ns.adobe.com/xap/1.0/" + Tiff(274, 3, 6))), upright},
      {"TIFF, its directory past the picture", "tiff_pipe", Tiff(274, 3, 3, true, 5000), half},
      {"TIFF, big-endian", "tiff_pipe", Tiff(274, 3, 6, false), quarter},
      {"TIFF, the tag as a LONG", "tiff_pipe", Tiff(274, 4, 6), upright},
      {"TIFF, another tag", "tiff_pipe", Tiff(273, 3, 6), upright},
      {"TIFF, a value out of range", "tiff_pipe", Tiff(274, 3, 9), upright},
      {"PNG, eXIf before the image data", "png_pipe",
       Png(PngChunk("IHDR", std::string(13, '\0')) + PngChunk("eXIf", Tiff(274, 3, 3)) +
           PngChunk("IDAT", "zz")),
       half},
      {"PNG, eXIf after the image data", "png_pipe",
       Png(PngChunk("IHDR", std::string(13, '\0')) + PngChunk("IDAT", "zz") +
           PngChunk("eXIf", Tiff(274, 3, 3))),
       upright},
      {"WebP, EXIF after an odd-sized image chunk", "webp_pipe",
       Webp(WebpChunk("VP8X", std::string(10, '\0')) + WebpChunk("VP8 ", "abc") +
            WebpChunk("EXIF", Tiff(274, 3, 6))),
       quarter},
      {"WebP, EXIF with JPEG's prefix", "webp_pipe",
       Webp(WebpChunk("VP8X", std::string(10, '\0')) + WebpChunk("EXIF", exif6)), quarter},
      {"BMP has no orientation", "bmp_pipe", "BM" + Tiff(274, 3, 6), upright},
      {"a JPEG's bytes taken for a PNG", "png_pipe", Jpeg(Segment(0xE1, exif6)), upright},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectTurn(PictureOrientation(c.format, Over(c.file)), c.turn);
  }
}

TEST(PictureTest, AWalkLedAstrayEndsUpright) {
  // Several numbers here are chosen to overrun. 65,535 entries of 12 bytes would need 786,420
  // bytes where 64 follow, and a chunk size of 0xFFFFFFFF plus its 8-byte header wraps to 7 in
  // 32-bit arithmetic.
  const struct {
    const char* name;
    const char* format;
    std::string file;
  } cases[] = {
      {"JPEG cut inside a segment", "jpeg_pipe", "\xFF\xD8\xFF\xE1\x01"},
      {"JPEG segments of length 0, for ever", "jpeg_pipe",
       "\xFF\xD8" +
           [] {
             std::string s;
             // A valid length is at least 2, as it counts itself. The explicit 4 keeps both zero
             // bytes, giving 400,000 bytes of such segments.
             for (int i = 0; i < 100000; ++i) s += std::string("\xFF\xE0\0\0", 4);
             return s;
           }()},
      {"EXIF whose directory lies past the end", "jpeg_pipe",
       Jpeg(Segment(0xE1, "Exif" + std::string(2, '\0') + "II*" + std::string(1, '\0') +
                              Le32(0xFFFFFFF0u)))},
      {"a directory of 65,535 entries", "tiff_pipe",
       std::string("II*\0", 4) + Le32(8) + Le16(0xFFFF) + std::string(64, '\0')},
      {"WebP chunks that claim 4 GB", "webp_pipe", Webp("VP8 " + Le32(0xFFFFFFFFu))},
      {"PNG cut after its signature", "png_pipe", Png("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(PictureOrientation(c.format, Over(c.file)).upright());
  }
}

TEST(PictureTest, AnAnimatedWebpIsToldByItsFlag) {
  // These 20 bytes end just before the flags, so the byte appended next is the flags byte.
  const std::string vp8x = "RIFF" + Le32(100) + "WEBPVP8X" + Le32(10);
  EXPECT_TRUE(AnimatedWebp(vp8x + '\x02' + std::string(9, '\0')));
  // 0x3E has other bits set beside 0x02, so the flag must be tested as a bit and not by equality.
  EXPECT_TRUE(AnimatedWebp(vp8x + '\x3E' + std::string(9, '\0')));
  EXPECT_FALSE(AnimatedWebp(vp8x + '\x08' + std::string(9, '\0')));  // EXIF only
  // The same 0x02 at the same offset means nothing in a plain "VP8 " chunk, so the chunk type has
  // to be checked too.
  EXPECT_FALSE(AnimatedWebp("RIFF" + Le32(100) + "WEBPVP8 " + Le32(10) + '\x02'));
  EXPECT_FALSE(AnimatedWebp(vp8x));  // cut before its flags
}

}  // namespace
}  // namespace snapshot
