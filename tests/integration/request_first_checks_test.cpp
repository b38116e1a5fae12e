// Request edges: the order of its first checks, and what the URL alone decides (scheme, port).
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

class RequestFirstChecks : public HttpSimFixture {};

// The method is checked, and a supported one stored, before the state is looked at.
TEST_F(RequestFirstChecks, MethodIsCheckedAndStoredBeforeTheState) {
  ASSERT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
  struct Case {
    const char *Name;
    EFI_HTTP_METHOD Method;
    EFI_STATUS Status;
    EFI_HTTP_METHOD Stored;
  };
  const Case kCases[] = {
      {"options", HttpMethodOptions, EFI_UNSUPPORTED, HttpMethodMax},
      {"trace", HttpMethodTrace, EFI_UNSUPPORTED, HttpMethodMax},
      {"beyond delete", static_cast<EFI_HTTP_METHOD>(HttpMethodDelete + 1), EFI_UNSUPPORTED,
       HttpMethodMax},
      {"put", HttpMethodPut, EFI_NOT_STARTED, HttpMethodPut},
      {"options after put", HttpMethodOptions, EFI_UNSUPPORTED, HttpMethodPut},
      {"get", HttpMethodGet, EFI_NOT_STARTED, HttpMethodGet},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    CallerToken &T = NewRequest(C.Name, C.Method, "http://127.0.0.1/");
    EXPECT_EQ(Http->Request(Http, &T.Token), C.Status);
    EXPECT_EQ(Instance->RequestMethod, C.Stored);
  }
  // A body-only call after a PUT on an unconfigured instance: not started comes first.
  CallerToken &More = NewToken("more");
  More.Buffer = "x";
  More.Message.Body = More.Buffer.data();
  More.Message.BodyLength = 1;
  EXPECT_EQ(Http->Request(Http, &More.Token), EFI_NOT_STARTED);
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Sim().ConnectAttempts(), 0u);
}

TEST_F(RequestFirstChecks, SchemeLettersAndPortFieldsOfTheUrl) {
  // Any letter case of the scheme is HTTPS; without a TLS service that is a device error.
  for (const char *Url : {"HTTPS://127.0.0.1/", "hTtPs://127.0.0.1:8443/"}) {
    SCOPED_TRACE(Url);
    CallerToken &T = NewRequest(Url, HttpMethodGet, Url);
    EXPECT_EQ(Http->Request(Http, &T.Token), EFI_DEVICE_ERROR);
    EXPECT_TRUE(Instance->IsHttps);
  }
  EXPECT_EQ(Sim().ConnectAttempts(), 0u);
  // A port field that is not a number gives the scheme's default port.
  Sim().Accept().Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_EQ(Get("http://127.0.0.1:8a/"), EFI_SUCCESS);
  EXPECT_EQ(Sim().Peer(0).RemotePort(), 80);
  EXPECT_FALSE(Instance->IsHttps);
  EXPECT_EQ(ReadResponse().Body, "hi");
}

// A host name that cannot be resolved: the lookup milestone carries the failure, nothing else
// is reported, and no connection is left recorded.
TEST_F(RequestFirstChecks, FailedLookupIsTheOnlyMilestoneAndLeavesNoConnection) {
  ProgressObserver Observer;
  ASSERT_EQ(Observer.Install(), EFI_SUCCESS);
  CallerToken &T = NewRequest("name", HttpMethodGet, "http://no-such-host.invalid/");
  const EFI_STATUS Status = Http->Request(Http, &T.Token);
  EXPECT_EQ(Status, EFI_UNSUPPORTED);  // the simulated network offers no DNS
  ASSERT_EQ(Observer.Events().size(), 1u);
  EXPECT_EQ(Observer.Events()[0].Event, HttpNotifyHostLookup);
  EXPECT_EQ(Observer.Events()[0].Status, Status);
  EXPECT_EQ(Instance->ServerHost, nullptr);
  EXPECT_EQ(Instance->ServerPort, 0);
  EXPECT_EQ(Sim().ConnectAttempts(), 0u);
  EXPECT_TRUE(Log.empty()) << "a refused token is never signalled";
  Observer.Remove();
}

}  // namespace
}  // namespace quilvane::test
