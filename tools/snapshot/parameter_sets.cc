#include "parameter_sets.h"

#include <vector>

namespace snapshot {
namespace {

// Exp-Golomb and fixed-width fields of an RBSP. Reading past the end sets failed.
class Bits {
 public:
  explicit Bits(std::vector<std::uint8_t> rbsp) : rbsp_(std::move(rbsp)) {}

  unsigned Read(int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) value = value << 1 | Bit();
    return value;
  }
  unsigned Ue() {
    int zeros = 0;
    while (!failed_ && Bit() == 0) ++zeros;
    if (zeros > 31) failed_ = true;
    return failed_ ? 0 : (1u << zeros) - 1 + Read(zeros);
  }
  int Se() {
    const unsigned v = Ue();
    return v & 1 ? static_cast<int>((v + 1) / 2) : -static_cast<int>(v / 2);
  }
  bool failed() const { return failed_; }
  void Fail() { failed_ = true; }

 private:
  unsigned Bit() {
    if (position_ >= rbsp_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const unsigned bit = rbsp_[position_ / 8] >> (7 - position_ % 8) & 1;
    ++position_;
    return bit;
  }

  std::vector<std::uint8_t> rbsp_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// The payload of a NAL unit without its header and emulation prevention bytes.
std::vector<std::uint8_t> Rbsp(const std::uint8_t* nal, std::size_t size, std::size_t header) {
  std::vector<std::uint8_t> rbsp;
  int zeros = 0;
  for (std::size_t i = header; i < size; ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  return rbsp;
}

void SkipScalingList(Bits* bits, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && !bits->failed(); ++j) {
    if (next != 0) {
      const int delta = bits->Se();  // -128 to 127 in a sound stream
      if (delta < -128 || delta > 127) {
        bits->Fail();
        return;
      }
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

int ReferenceFramesOf(const std::uint8_t* nal, std::size_t size) {
  Bits bits(Rbsp(nal, size, 1));
  const unsigned profile = bits.Read(8);
  bits.Read(16);  // constraint flags, level
  bits.Ue();      // seq_parameter_set_id
  static const unsigned kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                           118, 128, 138, 139, 134, 135};
  bool high = false;
  for (unsigned p : kHighProfiles) high = high || p == profile;
  if (high) {
    const unsigned chroma = bits.Ue();
    if (chroma == 3) bits.Read(1);  // separate_colour_plane_flag
    bits.Ue();                      // bit depths
    bits.Ue();
    bits.Read(1);  // qpprime_y_zero_transform_bypass_flag
    if (bits.Read(1)) {
      for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
        if (bits.Read(1)) SkipScalingList(&bits, i < 6 ? 16 : 64);
    }
  }
  bits.Ue();  // log2_max_frame_num_minus4
  const unsigned pocType = bits.Ue();
  if (pocType == 0) {
    bits.Ue();
  } else if (pocType == 1) {
    bits.Read(1);
    bits.Se();
    bits.Se();
    const unsigned cycle = bits.Ue();
    if (cycle > 255) return -1;
    for (unsigned i = 0; i < cycle; ++i) bits.Se();
  }
  const unsigned refs = bits.Ue();
  return bits.failed() || refs > 16 ? -1 : static_cast<int>(refs);
}

int PictureBufferOf(const std::uint8_t* nal, std::size_t size) {
  Bits bits(Rbsp(nal, size, 2));
  bits.Read(4);                             // sps_video_parameter_set_id
  const unsigned subLayers = bits.Read(3);  // sps_max_sub_layers_minus1
  bits.Read(1);
  // profile_tier_level: the general part, then what each sub-layer has of its own.
  bits.Read(32);
  bits.Read(32);
  bits.Read(32);
  std::vector<bool> profile(subLayers), level(subLayers);
  for (unsigned i = 0; i < subLayers; ++i) {
    profile[i] = bits.Read(1);
    level[i] = bits.Read(1);
  }
  if (subLayers > 0)
    for (unsigned i = subLayers; i < 8; ++i) bits.Read(2);
  for (unsigned i = 0; i < subLayers; ++i) {
    if (profile[i]) {
      bits.Read(32);
      bits.Read(32);
      bits.Read(24);
    }
    if (level[i]) bits.Read(8);
  }
  bits.Ue();                         // sps_seq_parameter_set_id
  if (bits.Ue() == 3) bits.Read(1);  // chroma_format_idc, separate_colour_plane_flag
  bits.Ue();                         // picture size
  bits.Ue();
  if (bits.Read(1))
    for (int i = 0; i < 4; ++i) bits.Ue();  // conformance window
  bits.Ue();                                // bit depths
  bits.Ue();
  bits.Ue();  // log2_max_pic_order_cnt_lsb_minus4
  const bool eachSubLayer = bits.Read(1);
  unsigned buffer = 0;
  for (unsigned i = eachSubLayer ? 0 : subLayers; i <= subLayers; ++i) {
    buffer = bits.Ue() + 1;  // the highest sub-layer's is the last
    bits.Ue();
    bits.Ue();
  }
  return bits.failed() || buffer > 16 ? -1 : static_cast<int>(buffer);
}

// A parameter set's NAL unit: where it starts and how long it is.
struct Nal {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The first SPS of an avcC or hvcC record: version 1, a header (5 bytes; 22), then the
// parameter sets with 16-bit lengths (avcC: the SPSs first; hvcC: in arrays by NAL type).
Nal FromAvcC(const std::uint8_t* data, std::size_t size) {
  if (size < 8 || (data[5] & 0x1f) == 0) return {};
  const std::size_t length = static_cast<std::size_t>(data[6]) << 8 | data[7];
  if (length < 2 || 8 + length > size || (data[8] & 0x1f) != 7) return {};
  return {data + 8, length};
}

Nal FromHvcC(const std::uint8_t* data, std::size_t size) {
  if (size < 23) return {};
  std::size_t at = 23;
  for (unsigned array = 0; array < data[22] && at + 3 <= size; ++array) {
    const unsigned type = data[at] & 0x3f;
    const unsigned count = static_cast<unsigned>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    for (unsigned n = 0; n < count && at + 2 <= size; ++n) {
      const std::size_t length = static_cast<std::size_t>(data[at]) << 8 | data[at + 1];
      at += 2;
      if (at + length > size) return {};
      if (type == 33 && length >= 3) return {data + at, length};
      at += length;
    }
  }
  return {};
}

// The first NAL unit between Annex B start codes whose header says it is an SPS.
template <typename IsSps>
Nal FromAnnexB(const std::uint8_t* data, std::size_t size, IsSps isSps) {
  for (std::size_t i = 0; i + 3 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    const std::size_t start = i + 3;
    if (!isSps(data[start])) continue;
    std::size_t end = start;
    while (end + 2 < size && !(data[end] == 0 && data[end + 1] == 0 && data[end + 2] <= 1)) ++end;
    return {data + start, (end + 2 < size ? end : size) - start};
  }
  return {};
}

}  // namespace

int H264ReferenceFrames(const std::uint8_t* extradata, std::size_t size) {
  if (!extradata || size == 0) return -1;
  const Nal sps = extradata[0] == 1
                      ? FromAvcC(extradata, size)
                      : FromAnnexB(extradata, size, [](std::uint8_t h) { return (h & 0x1f) == 7; });
  return sps.data ? ReferenceFramesOf(sps.data, sps.size) : -1;
}

int HevcPictureBuffer(const std::uint8_t* extradata, std::size_t size) {
  if (!extradata || size == 0) return -1;
  const Nal sps =
      extradata[0] == 1
          ? FromHvcC(extradata, size)
          : FromAnnexB(extradata, size, [](std::uint8_t h) { return (h >> 1 & 0x3f) == 33; });
  return sps.data && sps.size >= 3 ? PictureBufferOf(sps.data, sps.size) : -1;
}

}  // namespace snapshot
