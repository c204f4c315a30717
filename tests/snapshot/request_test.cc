// Checks of a parameter block before the process uses it.
#include "process/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace {

// Writes text and its terminating NUL.
void Put(char16_t* field, const std::u16string& text) {
  // Adding 1 to the size takes the NUL that c_str() ends with, and the count is in bytes, so
  // u"a/b" copies 4 units, 8 bytes. Nothing checks the field's length: the text must fit with its
  // NUL. Units after the NUL keep what they held.
  std::memcpy(field, text.c_str(), (text.size() + 1) * sizeof(char16_t));
}

// A block that CheckBlock accepts, new on each call. Tests change one field of it, so a refusal
// can be put down to that field alone; anything added here must stay valid or the refusal cases
// stop proving anything.
std::unique_ptr<ipc::SnapShotParam> GoodBlock() {
  auto b = std::make_unique<ipc::SnapShotParam>();
  Put(b->url, u"/videos/a b.mp4");
  Put(b->path, u"/out");
  Put(b->gcid, u"ABCDEF0123");
  b->timePoints[0] = 1.5;
  // A negative time is a valid point here and reaches the request unchanged.
  b->timePoints[1] = -2;
  b->count = 2;
  return b;
}

TEST(RequestTest, AGoodBlockBecomesARequest) {
  auto b = GoodBlock();
  // Units outside ASCII show that UTF-16 becomes UTF-8: U+00E9 turns into two bytes, and U+1F600,
  // a surrogate pair in the block, into one sequence of four.
  Put(b->path, u"/out/\u00e9t\u00e9/\U0001F600");
  snapshot::Request r;
  ASSERT_TRUE(snapshot::CheckBlock(*b, &r));
  EXPECT_EQ(r.url, "/videos/a b.mp4");
  EXPECT_EQ(r.path, "/out/\xc3\xa9t\xc3\xa9/\xf0\x9f\x98\x80");
  EXPECT_EQ(r.gcid, "ABCDEF0123");
  // Exactly two values: count decides how many time points are taken, not the length of the array.
  EXPECT_EQ(r.timePoints, (std::vector<double>{1.5, -2}));
  EXPECT_EQ(snapshot::StillName(r.gcid, 31), "ABCDEF0123_31.jpg");
}

// Limits are tested from both sides: counts -1 and 0, 32 and 33, and a url filled to its end
// against one whose last unit is still the zero left by GoodBlock. Names that merely contain or
// start with two dots pass; only "." and ".." whole are refused.
TEST(RequestTest, BadBlocksAreRefused) {
  struct Case {
    const char* name;
    // A plain function pointer, which a lambda converts to only if it captures nothing, so each
    // change works on the block alone.
    void (*spoil)(ipc::SnapShotParam*);
    bool accepted;
  };
  const Case cases[] = {
      {"count 33", [](ipc::SnapShotParam* b) { b->count = 33; }, false},
      {"count -1", [](ipc::SnapShotParam* b) { b->count = -1; }, false},
      {"count 0", [](ipc::SnapShotParam* b) { b->count = 0; }, true},
      {"count 32", [](ipc::SnapShotParam* b) { b->count = 32; }, true},
      {"url unterminated",
       [](ipc::SnapShotParam* b) { std::fill(std::begin(b->url), std::end(b->url), u'a'); }, false},
      {"url of 8,191 units",
       [](ipc::SnapShotParam* b) { std::fill(std::begin(b->url), std::end(b->url) - 1, u'a'); },
       true},
      {"path unterminated",
       [](ipc::SnapShotParam* b) { std::fill(std::begin(b->path), std::end(b->path), u'p'); },
       false},
      {"gcid unterminated",
       [](ipc::SnapShotParam* b) { std::fill(std::begin(b->gcid), std::end(b->gcid), u'g'); },
       false},
      {"empty url", [](ipc::SnapShotParam* b) { b->url[0] = 0; }, false},
      {"empty gcid", [](ipc::SnapShotParam* b) { b->gcid[0] = 0; }, false},
      {"gcid with a slash", [](ipc::SnapShotParam* b) { Put(b->gcid, u"a/b"); }, false},
      {"gcid with a backslash", [](ipc::SnapShotParam* b) { Put(b->gcid, u"a\\b"); }, false},
      {"gcid ..", [](ipc::SnapShotParam* b) { Put(b->gcid, u".."); }, false},
      {"gcid .", [](ipc::SnapShotParam* b) { Put(b->gcid, u"."); }, false},
      {"gcid holding ..", [](ipc::SnapShotParam* b) { Put(b->gcid, u"a..b"); }, true},
      {"gcid starting with ..", [](ipc::SnapShotParam* b) { Put(b->gcid, u"..x"); }, true},
      {"gcid with a delete", [](ipc::SnapShotParam* b) { Put(b->gcid, u"a\x7f"); }, false},
      {"gcid with a newline", [](ipc::SnapShotParam* b) { Put(b->gcid, u"a\nb"); }, false},
      {"gcid with a colon", [](ipc::SnapShotParam* b) { Put(b->gcid, u"c:x"); }, false},
      {"lone surrogate in the url", [](ipc::SnapShotParam* b) { b->url[0] = 0xD800; }, false},
      // A point that is no number gets no still; the others are taken.
      {"time point NaN",
       [](ipc::SnapShotParam* b) { b->timePoints[1] = std::numeric_limits<double>::quiet_NaN(); },
       true},
      {"NaN past the count",
       [](ipc::SnapShotParam* b) { b->timePoints[2] = std::numeric_limits<double>::quiet_NaN(); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh block for each case, so that one case's damage cannot cause the next one's refusal.
    auto b = GoodBlock();
    c.spoil(b.get());
    snapshot::Request r;
    EXPECT_EQ(snapshot::CheckBlock(*b, &r), c.accepted);
  }
}

}  // namespace

// GcidNameFault gives an empty string for a usable name and a reason otherwise. A Windows device
// name counts in either case and with an extension, but only as the whole part before the dot:
// "con.txt" is refused, while "COM10", "xNUL" and ".NUL" pass.
TEST(RequestTest, AGcidMustBeAbleToNameFilesOnTheSystem) {
  using snapshot::NameRules;
  const struct {
    const char* gcid;
    bool posix, windows;  // accepted under each system's names
  } cases[] = {
      {"ABCDEF0123", true, true},
      {"NUL", true, false},  // "NUL.result" would be the device
      {"NUL.x", true, false},
      {"con.txt", true, false},
      {"COM1.a", true, false},
      {"lpt9 .b", true, false},  // trailing spaces before the dot do not count
      {"COM\xc2\xb9", true, false},
      {"CONOUT$", true, false},
      {"NULL", true, true},
      {"COM10", true, true},
      {"xNUL", true, true},
      {"NUL_", true, true},
      {".NUL", true, true},
      {"a*b", true, false},
      {"a?b", true, false},
      {"a<b", true, false},
      {"a>b", true, false},
      {"a\"b", true, false},
      {"a|b", true, false},
      {"a:b", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"..", false, false},
      {"a\x01", false, false},
      {"\xe3\x82\xb9\xe3\x83\x81", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gcid);
    // The rules are passed in, so both sets are tested on whichever system runs this.
    EXPECT_EQ(snapshot::GcidNameFault(c.gcid, NameRules::kPosix).empty(), c.posix);
    const std::string windows = snapshot::GcidNameFault(c.gcid, NameRules::kWindows);
    EXPECT_EQ(windows.empty(), c.windows) << windows;
  }
  // The reason gives the device in capitals although the gcid had it in small letters.
  EXPECT_NE(snapshot::GcidNameFault("con.txt", NameRules::kWindows).find("CON"), std::string::npos);
  EXPECT_NE(snapshot::GcidNameFault("a|b", NameRules::kWindows).find("'|'"), std::string::npos);
}

TEST(RequestTest, ARefusedBlockSaysWhy) {
  auto b = GoodBlock();
  b->count = 40;
  snapshot::Request r;
  std::string reason;
  EXPECT_FALSE(snapshot::CheckBlock(*b, &r, &reason));
  EXPECT_EQ(reason, "the count 40 is not 0 to 32");
  b = GoodBlock();
  // The reason still holds the refusal from above, so an accepted block has to clear it.
  EXPECT_TRUE(snapshot::CheckBlock(*b, &r, &reason));
  EXPECT_TRUE(reason.empty());
}
