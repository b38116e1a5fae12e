// An HTTP instance on the simulated network, run once in plain HTTP and once over HTTPS with
// the scripted TLS service and a trusted CA: the ground of the tests that must hold for both.
#pragma once

#include "tests/integration/http_driver.h"
#include "tests/integration/tls_fake_service.h"

namespace quilvane::test {

class HttpAndHttpsSimFixture : public HttpSimFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    HttpSimFixture::SetUp();
    if (HasFatalFailure() || !Https()) return;
    ASSERT_EQ(Fake.Install(), EFI_SUCCESS);
    ASSERT_EQ(CaVariable().List(1).Store(), EFI_SUCCESS);
  }
  void TearDown() override {
    HttpSimFixture::TearDown();
    Fake.Uninstall();
  }
  bool Https() const { return GetParam(); }

  FakeTlsService Fake;
};

}  // namespace quilvane::test
