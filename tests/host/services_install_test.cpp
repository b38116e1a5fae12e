/*
 * Installs the host services as protocols, finds them again by GUID, and checks that removal
 * leaves none behind. A test calls Install, which hands over an owning object in Installed, and
 * looks the protocols up with Locate. Uninstall takes them away and empties the pointer, so it has
 * to come before the next Install into it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "host/services/services.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

namespace services = host::services;

class ServicesInstallTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (gBS->InstallMultipleProtocolInterfaces == nullptr || gBS->LocateProtocol == nullptr) {
      GTEST_SKIP() << "the platform has no protocol database yet";
    }
  }
  void TearDown() override {
    // Also runs with Installed null, after a skipped set-up or a test that uninstalled by itself,
    // and that must count as success.
    EXPECT_EQ(services::Uninstall(Installed), EFI_SUCCESS);
    HostTest::TearDown();
  }

  // Any lookup error becomes null, so absence can be checked by comparing pointers.
  VOID *Locate(EFI_GUID &Guid) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
    return Interface;
  }

  std::unique_ptr<services::Services> Installed;
};

TEST_F(ServicesInstallTest, InstallsEachProtocolOnAHandleOfItsOwn) {
  ASSERT_EQ(services::Install(Host(), Installed), EFI_SUCCESS);
  EXPECT_EQ(Locate(gDeferredCallProtocolGuid), Installed->Deferred().Protocol());
  EXPECT_EQ(Locate(gEfiHttpUtilitiesProtocolGuid), services::HttpUtilities());
  auto *Settings = static_cast<PLATFORM_SETTINGS_PROTOCOL *>(Locate(gPlatformSettingsProtocolGuid));
  ASSERT_NE(Settings, nullptr);
  EXPECT_NE(Installed->DeferredCallHandle(), Installed->SettingsHandle());
  EXPECT_NE(Installed->SettingsHandle(), Installed->HttpUtilitiesHandle());

  EXPECT_EQ(Settings->Get(IoTimeoutSetting), 5000u);
  // Settings was fetched before this change and still sees it: the protocol reads the store at
  // each Get, so 5000 becomes 250.
  Installed->GetSettings().Set(IoTimeoutSetting, 250);
  EXPECT_EQ(Settings->Get(IoTimeoutSetting), 250u) << "what the driver reads is the override";

  std::unique_ptr<services::Services> Second;
  EXPECT_EQ(services::Install(Host(), Second), EFI_ALREADY_STARTED)
      << "one settings store at a time";
  EXPECT_EQ(Second, nullptr);

  EXPECT_EQ(services::Uninstall(Installed), EFI_SUCCESS);
  EXPECT_EQ(Installed, nullptr);
  EXPECT_EQ(Locate(gDeferredCallProtocolGuid), nullptr);
  EXPECT_EQ(Locate(gPlatformSettingsProtocolGuid), nullptr);
  EXPECT_EQ(Locate(gEfiHttpUtilitiesProtocolGuid), nullptr);
}

TEST_F(ServicesInstallTest, LeavesOutWhatTheOptionsSay) {
  ASSERT_EQ(services::Install(Host(), {.DeferredCalls = false}, Installed), EFI_SUCCESS);
  EXPECT_EQ(Locate(gDeferredCallProtocolGuid), nullptr);
  EXPECT_EQ(Installed->DeferredCallHandle(), nullptr);
  EXPECT_NE(Locate(gPlatformSettingsProtocolGuid), nullptr);
  EXPECT_NE(Locate(gEfiHttpUtilitiesProtocolGuid), nullptr);
  // The first set has to go before the second install, or its protocols would be found where the
  // checks below expect none.
  ASSERT_EQ(services::Uninstall(Installed), EFI_SUCCESS);

  // DeferredCalls is not named and keeps its default, which the next check shows to be on.
  ASSERT_EQ(services::Install(Host(), {.Settings = false, .HttpUtilities = false}, Installed),
            EFI_SUCCESS);
  EXPECT_NE(Locate(gDeferredCallProtocolGuid), nullptr);
  EXPECT_EQ(Locate(gPlatformSettingsProtocolGuid), nullptr);
  EXPECT_EQ(Locate(gEfiHttpUtilitiesProtocolGuid), nullptr);
  EXPECT_EQ(services::Settings::Active(), nullptr) << "a store left out is not active";
}

}  // namespace
}  // namespace quilvane::test
