/*
 * Walks the bytes of BuildCaVariable header by header, as a reader of the variable would, and
 * checks that ReadPemCertificates fails when its input yields no certificate.
 */
#include "tools/ca_variable.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/guids.h"

namespace quilvane::tools {
namespace {

TEST(CaVariable, OneX509ListPerCertificateFillingTheVariableExactly) {
  const std::vector<std::vector<uint8_t>> Certificates = {std::vector<uint8_t>(300, 0x30),
                                                          std::vector<uint8_t>(17, 0x31)};
  const std::vector<uint8_t> Content = BuildCaVariable(Certificates);
  size_t Offset = 0;
  for (const auto &Der : Certificates) {
    ASSERT_LE(Offset + sizeof(EFI_SIGNATURE_LIST), Content.size());
    EFI_SIGNATURE_LIST List;
    std::memcpy(&List, Content.data() + Offset, sizeof(List));
    EXPECT_TRUE(GuidEquals(List.SignatureType, gEfiCertX509Guid));
    EXPECT_EQ(List.SignatureHeaderSize, 0u);
    EXPECT_EQ(List.SignatureSize, 16 + Der.size());
    // The 300-byte certificate gives a signature size of 316 and a list size of 344, the 17-byte
    // one 33 and 61, so the walk must end at 405.
    EXPECT_EQ(List.SignatureListSize, 28 + 16 + Der.size());
    EXPECT_EQ(0, std::memcmp(Content.data() + Offset + 28 + 16, Der.data(), Der.size()));
    Offset += List.SignatureListSize;
  }
  EXPECT_EQ(Offset, Content.size());
}

TEST(CaVariable, RefusesAFileWithoutCertificates) {
  std::vector<std::vector<uint8_t>> Certificates;
  std::string Error;
  // The first path opens but is empty, the second cannot be opened; both count as failure.
  EXPECT_FALSE(ReadPemCertificates({"/dev/null"}, &Certificates, &Error));
  EXPECT_FALSE(ReadPemCertificates({"/nonexistent/ca.pem"}, &Certificates, &Error));
  EXPECT_FALSE(Error.empty());
}

}  // namespace
}  // namespace quilvane::tools
