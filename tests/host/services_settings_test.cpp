/*
 * Checks that a settings store and the C-style protocol table it hands out read and write the same
 * values, with overrides laid over built-in defaults. The table's members take no store argument:
 * they act on whichever store is active, so a write through the table needs an activated store
 * first. A read works without one and gives the default.
 */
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

  // The last two rows read 0, the same answer that 12345 gives below once ResetAll has dropped its
  // override.
  struct {
    UINTN Number;
    UINT32 Default;
  } const kDefaults[] = {{DnsRetryCountSetting, 3},
                         {DnsRetryIntervalSetting, 2},
                         {IoTimeoutSetting, 5000},
                         {TcpBufferSizeSetting, 2097152},
                         {972, 0},
                         {977, 0}};
  for (const auto &Row : kDefaults) {
    EXPECT_EQ(Protocol->Get(Row.Number), Row.Default) << "setting " << Row.Number;
  }

  Store.Set(IoTimeoutSetting, 100);
  EXPECT_EQ(Protocol->Get(IoTimeoutSetting), 100u) << "an override from C++";
  EXPECT_EQ(Protocol->Set(TcpBufferSizeSetting, 4096), EFI_SUCCESS);
  EXPECT_EQ(Store.Get(TcpBufferSizeSetting), 4096u) << "an override through the protocol";
  EXPECT_EQ(Protocol->Get(DnsRetryCountSetting), 3u) << "others are untouched";

  EXPECT_EQ(Protocol->Reset(IoTimeoutSetting), EFI_SUCCESS);
  EXPECT_EQ(Protocol->Get(IoTimeoutSetting), 5000u);
  Store.Set(12345, 7);
  EXPECT_EQ(Protocol->Get(12345), 7u) << "a number without a default can be given one";
  Store.ResetAll();
  EXPECT_EQ(Protocol->Get(TcpBufferSizeSetting), 2097152u);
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
    First.Set(IoTimeoutSetting, 1);
    // The inactive store accepts its own write, but the value must not leak: both tables read 1
    // below, not 2.
    Second.Set(IoTimeoutSetting, 2);
    EXPECT_EQ(Protocol->Get(IoTimeoutSetting), 1u);
    EXPECT_EQ(Second.Protocol()->Get(IoTimeoutSetting), 1u) << "the members act on the active";
  }
  // With no store active (the protocol's table is gone, but a cached member still works).
  EXPECT_EQ(Settings::Active(), nullptr);
  // The table is copied by value so that its function pointers can still be called after the store
  // that supplied it is destroyed.
  PLATFORM_SETTINGS_PROTOCOL Detached = {};
  {
    Settings Store;
    Detached = *Store.Protocol();
  }
  EXPECT_EQ(Detached.Get(IoTimeoutSetting), 5000u) << "defaults when nothing is active";
  EXPECT_EQ(Detached.Set(IoTimeoutSetting, 9), EFI_NOT_READY);
  EXPECT_EQ(Detached.Reset(IoTimeoutSetting), EFI_NOT_READY);
}

}  // namespace
}  // namespace quilvane::test
