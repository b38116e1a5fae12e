// Regression cases found by the response fuzz target (fuzz/response_fuzz.cpp).
#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

constexpr char kUrl[] = "http://127.0.0.1/";

class StatusLinePlacement : public HttpSimFixture {};

// The status number was read nine bytes into the header buffer whenever the block was that
// long, even when the status line was shorter: it came from a field, or from body bytes that
// happened to arrive with the block, so it changed with how TCP cut the response. Such a head
// is no HTTP response at all and is refused however it is cut.
TEST_F(StatusLinePlacement, TheStatusNumberComesFromTheStatusLineOnly) {
  struct Case {
    const char *Name;
    std::string Response;
  };
  const Case kCases[] = {
      {"a field's value at offset nine", "OK 1\r\nX: 404\r\nContent-Length: 0\r\n\r\n"},
      {"body bytes at offset nine", "h: 10\r\n\r\n01234"},
  };
  for (const Case &C : kCases) {
    for (std::vector<size_t> Segments : {std::vector<size_t>{}, std::vector<size_t>{1}}) {
      SCOPED_TRACE(std::string(C.Name) + (Segments.empty() ? ", whole" : ", byte by byte"));
      Sim().Accept().AwaitRequest().Respond(C.Response, Segments).Fin();
      ASSERT_EQ(Get(kUrl), EFI_SUCCESS);
      Fetched F = ReadResponse();
      EXPECT_EQ(F.Status, EFI_PROTOCOL_ERROR);
      EXPECT_EQ(F.Code, HTTP_STATUS_UNSUPPORTED_STATUS);
      // A fresh start for the next case: the connection goes with the configuration.
      ASSERT_EQ(Http->Configure(Http, nullptr), EFI_SUCCESS);
      ASSERT_EQ(ConfigureLoopback(Instance, false), EFI_SUCCESS);
    }
  }
}

}  // namespace
}  // namespace quilvane::test
