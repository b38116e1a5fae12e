#include <gtest/gtest.h>

#include "host/services/settings.h"

namespace quilvane::test {
namespace {

using host::services::Settings;

TEST(SettingsTest, DefaultsAndOverridesReachTheProtocol) {
  Settings Store;
  ASSERT_EQ(Store.Activate(), EFI_SUCCESS);
  PLATFORM_SETTINGS_PROTOCOL *Protocol = Store.Protocol();
  EXPECT_EQ(Protocol->Revision, Settings::kRevision);

  struct {
    UINTN Number;
    UINT32 Default;
  } const kDefaults[] = {{DNS_RETRY_COUNT_SETTING, 3},
                         {DNS_RETRY_INTERVAL_SETTING, 2},
                         {IO_TIMEOUT_SETTING, 5000},
                         {TCP_BUFFER_SIZE_SETTING, 2097152},
                         {972, 0},
                         {977, 0}};
  for (const auto &Row : kDefaults) {
    EXPECT_EQ(Protocol->Get(Row.Number), Row.Default) << "setting " << Row.Number;
  }

  Store.Set(IO_TIMEOUT_SETTING, 100);
  EXPECT_EQ(Protocol->Get(IO_TIMEOUT_SETTING), 100u) << "an override from C++";
  EXPECT_EQ(Protocol->Set(TCP_BUFFER_SIZE_SETTING, 4096), EFI_SUCCESS);
  EXPECT_EQ(Store.Get(TCP_BUFFER_SIZE_SETTING), 4096u) << "an override through the protocol";
  EXPECT_EQ(Protocol->Get(DNS_RETRY_COUNT_SETTING), 3u) << "others are untouched";

  EXPECT_EQ(Protocol->Reset(IO_TIMEOUT_SETTING), EFI_SUCCESS);
  EXPECT_EQ(Protocol->Get(IO_TIMEOUT_SETTING), 5000u);
  Store.Set(12345, 7);
  EXPECT_EQ(Protocol->Get(12345), 7u) << "a number without a default can be given one";
  Store.ResetAll();
  EXPECT_EQ(Protocol->Get(TCP_BUFFER_SIZE_SETTING), 2097152u);
  EXPECT_EQ(Protocol->Get(12345), 0u);
}

TEST(SettingsTest, OneStoreIsActiveAtATime) {
  PLATFORM_SETTINGS_PROTOCOL *Protocol = nullptr;
  {
    Settings First;
    Settings Second;
    Protocol = First.Protocol();
    ASSERT_EQ(First.Activate(), EFI_SUCCESS);
    EXPECT_EQ(Second.Activate(), EFI_ALREADY_STARTED);
    First.Set(IO_TIMEOUT_SETTING, 1);
    Second.Set(IO_TIMEOUT_SETTING, 2);
    EXPECT_EQ(Protocol->Get(IO_TIMEOUT_SETTING), 1u);
    EXPECT_EQ(Second.Protocol()->Get(IO_TIMEOUT_SETTING), 1u) << "the members act on the active";
  }
  // With no store active (the protocol's table is gone, but a cached member still works).
  EXPECT_EQ(Settings::Active(), nullptr);
  PLATFORM_SETTINGS_PROTOCOL Detached = {};
  {
    Settings Store;
    Detached = *Store.Protocol();
  }
  EXPECT_EQ(Detached.Get(IO_TIMEOUT_SETTING), 5000u) << "defaults when nothing is active";
  EXPECT_EQ(Detached.Set(IO_TIMEOUT_SETTING, 9), EFI_NOT_READY);
  EXPECT_EQ(Detached.Reset(IO_TIMEOUT_SETTING), EFI_NOT_READY);
}

}  // namespace
}  // namespace quilvane::test
