// The run-time names formats.txt gives are the ones this build's FFmpeg has: a name that
// matches nothing would refuse every file of its kind, on both platforms alike, and no build
// would say so (scripts/windows-deps.sh checks the configure names, not these).
#include "formats.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace snapshot {
namespace {

std::vector<std::string> Names(const char* list) {
  std::vector<std::string> names;
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');) names.push_back(name);
  return names;
}

TEST(FormatsTest, EveryListedContainerAndDecoderIsBuiltIn) {
  const std::vector<std::string> formats = Names(kFormats), decoders = Names(kDecoders);
  EXPECT_GT(formats.size(), 20u);
  EXPECT_GT(decoders.size(), 30u);
  for (const std::string& name : formats)
    EXPECT_NE(av_find_input_format(name.c_str()), nullptr) << "no demuxer named " << name;
  for (const std::string& name : decoders)
    EXPECT_NE(avcodec_find_decoder_by_name(name.c_str()), nullptr) << "no decoder named " << name;
}

}  // namespace
}  // namespace snapshot
