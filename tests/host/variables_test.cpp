// GetVariable and SetVariable over the in-memory store, and the direct C++ access to it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

EFI_GUID gVendor = {0x5ca1ab1e, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Differs from gVendor only in the last byte, so a lookup that compares just part of the GUID
// would find the wrong variable.
EFI_GUID gOtherVendor = {0x5ca1ab1e, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}};
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

using VariableTest = HostTest;

// The runtime services take names as non-const pointers, while string literals are const. The cast
// is for passing names in, not for writing through them.
CHAR16 *Name(const char16_t *Text) { return const_cast<CHAR16 *>(Text); }

TEST_F(VariableTest, SizeQueryThenReadGivesDataAndAttributes) {
  char Data[] = "abcdef";
  // The size of 6 leaves out the terminator of the seven-byte array, so what is read back has none
  // either and must be used together with Size.
  ASSERT_EQ(gRT->SetVariable(Name(u"Cfg"), &gVendor, kBsRt, 6, Data), EFI_SUCCESS);
  UINT32 Attributes = 0;
  UINTN Size = 0;
  // A size of zero with no buffer is the usual way to ask for the size. The call fails, yet it
  // still fills in both the size and the attributes.
  EXPECT_EQ(gRT->GetVariable(Name(u"Cfg"), &gVendor, &Attributes, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(Attributes, kBsRt);
  char Read[16] = {};
  Size = sizeof(Read);
  ASSERT_EQ(gRT->GetVariable(Name(u"Cfg"), &gVendor, nullptr, &Size, Read), EFI_SUCCESS);
  EXPECT_EQ(Size, 6u);
  EXPECT_EQ(std::string(Read, Size), "abcdef");
  // One byte short must be refused too, not answered with truncated data.
  Size = 5;
  EXPECT_EQ(gRT->GetVariable(Name(u"Cfg"), &gVendor, nullptr, &Size, Read), EFI_BUFFER_TOO_SMALL);
  Size = 6;
  EXPECT_EQ(gRT->GetVariable(Name(u"Cfg"), &gVendor, nullptr, &Size, nullptr),
            EFI_INVALID_PARAMETER)
      << "a size that fits but no buffer";
  EXPECT_EQ(gRT->GetVariable(Name(u"Cfg"), &gOtherVendor, nullptr, &Size, Read), EFI_NOT_FOUND)
      << "the vendor GUID is part of the name";
  // A prefix of an existing name is a different name.
  EXPECT_EQ(gRT->GetVariable(Name(u"Cf"), &gVendor, nullptr, &Size, Read), EFI_NOT_FOUND);
}

TEST_F(VariableTest, SetVariableRules) {
  char Data[] = "xy";
  struct Case {
    const char *Name;
    const char16_t *Variable;
    EFI_GUID *Guid;
    UINT32 Attributes;
    UINTN Size;
    VOID *Data;
    EFI_STATUS Want;
  };
  // The rows run in order on one store and build on each other. V is created with two bytes,
  // rewritten with one, keeps its attributes when a change is refused, and is then deleted. That
  // is why the repeated delete finds nothing and the later create may choose other attributes.
  const Case Cases[] = {
      {"create", u"V", &gVendor, kBs, 2, Data, EFI_SUCCESS},
      {"rewrite with the same attributes", u"V", &gVendor, kBs, 1, Data, EFI_SUCCESS},
      {"rewrite with other attributes", u"V", &gVendor, kBsRt, 2, Data, EFI_INVALID_PARAMETER},
      {"runtime without boot services", u"W", &gVendor, EFI_VARIABLE_RUNTIME_ACCESS, 2, Data,
       EFI_INVALID_PARAMETER},
      {"unknown attribute", u"W", &gVendor, kBs | 0x40, 2, Data, EFI_UNSUPPORTED},
      {"data size without data", u"W", &gVendor, kBs, 2, nullptr, EFI_INVALID_PARAMETER},
      {"empty name", u"", &gVendor, kBs, 2, Data, EFI_INVALID_PARAMETER},
      {"no name", nullptr, &gVendor, kBs, 2, Data, EFI_INVALID_PARAMETER},
      {"no vendor", u"W", nullptr, kBs, 2, Data, EFI_INVALID_PARAMETER},
      {"delete by size zero", u"V", &gVendor, kBs, 0, nullptr, EFI_SUCCESS},
      {"delete what is absent", u"V", &gVendor, kBs, 0, nullptr, EFI_NOT_FOUND},
      {"create again", u"V", &gVendor, kBsRt, 2, Data, EFI_SUCCESS},
      {"delete by no access attributes", u"V", &gVendor, 0, 2, Data, EFI_SUCCESS},
  };
  for (const auto &Row : Cases) {
    EXPECT_EQ(gRT->SetVariable(Row.Variable ? Name(Row.Variable) : nullptr, Row.Guid,
                               Row.Attributes, Row.Size, Row.Data),
              Row.Want)
        << Row.Name;
  }
  // The last row deleted V, so a count above zero would mean that one of the refused rows had
  // stored W after all.
  EXPECT_EQ(Host().Variables().Count(), 0u);
}

TEST_F(VariableTest, TestsAndToolsSetVariablesDirectly) {
  auto &Store = Host().Variables();
  Store.SetText(u"TlsCaCertificate", gVendor, "PEM");
  // Size goes in as the room available, 8, and comes back as the length stored, 3, which the
  // string below relies on.
  UINTN Size = 8;
  char Read[8] = {};
  UINT32 Attributes = 0;
  EXPECT_EQ(gRT->GetVariable(Name(u"TlsCaCertificate"), &gVendor, &Attributes, &Size, Read),
            EFI_SUCCESS);
  EXPECT_EQ(std::string(Read, Size), "PEM");
  EXPECT_EQ(Attributes, host::VariableStore::kDefaultAttributes);

  char Data[] = "z";
  // The status is not checked here; a failed write shows up as a null result from Find.
  gRT->SetVariable(Name(u"Made"), &gVendor, kBs, 1, Data);
  const auto *Found = Store.Find(u"Made", gVendor);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Attributes, kBs);
  EXPECT_EQ(Found->Data, std::vector<uint8_t>{'z'});
  EXPECT_TRUE(Store.Remove(u"Made", gVendor));
  // Remove took away the other variable, so this one is the last, and the count reaches zero only
  // if the empty value deletes it.
  Store.Set(u"TlsCaCertificate", gVendor, {});
  EXPECT_EQ(Store.Count(), 0u) << "setting no data deletes";
}

}  // namespace
}  // namespace quilvane::test
