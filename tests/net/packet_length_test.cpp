// The packet inside a received frame: some networks count the frame check sequence (and the
// padding of short frames) in the frame's length; the IP header's own length is the packet's.
#include <gtest/gtest.h>

#include <vector>

#include "net/snp_interface.h"

namespace quilvane::test {
namespace {

std::vector<uint8_t> FrameOf(uint16_t Type, uint8_t Version, uint16_t Claimed, size_t Size) {
  std::vector<uint8_t> F(Size, 0xee);
  F[12] = static_cast<uint8_t>(Type >> 8);
  F[13] = static_cast<uint8_t>(Type);
  if (Size > 14) F[14] = static_cast<uint8_t>(Version << 4 | 5);
  const size_t At = Version == 4 ? 16 : 18;  // total length; IPv6: payload length
  if (Size > At + 1) {
    F[At] = static_cast<uint8_t>(Claimed >> 8);
    F[At + 1] = static_cast<uint8_t>(Claimed);
  }
  return F;
}

struct LengthCase {
  const char *Name;
  uint16_t Type;
  uint8_t Version;
  uint16_t Claimed;
  size_t FrameSize;
  size_t Want;
};

const LengthCase kCases[] = {
    {"ipv4_with_check_sequence", 0x0800, 4, 40, 14 + 40 + 4, 14 + 40},
    {"ipv4_padded_and_check_sequence", 0x0800, 4, 28, 64, 14 + 28},
    {"ipv6_with_check_sequence", 0x86DD, 6, 20, 14 + 40 + 20 + 4, 14 + 40 + 20},
    {"ipv4_claiming_more_than_arrived", 0x0800, 4, 1400, 100, 100},
    {"arp_kept_whole", 0x0806, 0, 0, 64, 64},
    {"ipv4_type_but_other_version", 0x0800, 6, 10, 64, 64},
    {"shorter_than_an_ip_header", 0x0800, 4, 10, 30, 30},
};

class PacketLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PacketLengthTest, IsTheIpLengthWhereThereIsOne) {
  const LengthCase &C = GetParam();
  std::vector<uint8_t> F = FrameOf(C.Type, C.Version, C.Claimed, C.FrameSize);
  EXPECT_EQ(net::PacketLength(F.data(), F.size()), C.Want);
}

INSTANTIATE_TEST_SUITE_P(Frames, PacketLengthTest, ::testing::ValuesIn(kCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace quilvane::test
