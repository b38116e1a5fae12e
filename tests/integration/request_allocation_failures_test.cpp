// Regression cases found by the allocation-failure sweep (tests/integration/sweep_*.cpp).
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

constexpr char kUrl[] = "http://127.0.0.1/";

class RequestAllocationFailure : public HttpSimFixture {};

// A request whose response failed stays queued for the next response to pair with, but its
// token was completed and is the caller's again. Request compared the event of every queued
// token with the new one's, reading a token the caller may have freed: here its memory is
// reused, and now holds the new token's event.
TEST_F(RequestAllocationFailure, ACompletedRequestTokenIsNotReadAgain) {
  Sim().Accept().Reply("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n");
  // The failed response's connection is replaced for the next request.
  Sim().Accept().Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  CallerToken &First = NewRequest("first", HttpMethodGet, kUrl);
  ASSERT_EQ(Http->Request(Http, &First.Token), EFI_SUCCESS);
  ASSERT_TRUE(PollUntil(First));
  ASSERT_EQ(First.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(ReadResponse().Status, EFI_INVALID_PARAMETER) << "a header line the parser refuses";

  CallerToken &Second = NewRequest("second", HttpMethodGet, kUrl);
  gBS->CloseEvent(First.Token.Event);
  First.Token.Event = Second.Token.Event;  // the old token's memory, reused by the caller
  EXPECT_EQ(Http->Request(Http, &Second.Token), EFI_SUCCESS);
  First.Token.Event = nullptr;
  ASSERT_TRUE(PollUntil(Second));
  EXPECT_EQ(Second.Token.Status, EFI_SUCCESS);
}

}  // namespace
}  // namespace quilvane::test
