// The driver against a real nginx on loopback, over the kernel's TCP: files compared byte for
// byte, HEAD, 404, and one kept-alive connection for many requests.
#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "tests/integration/http_driver.h"
#include "tests/support/nginx.h"

namespace quilvane::test {
namespace {

std::string Bytes(size_t Size, uint32_t Seed) {
  std::mt19937 Random(Seed);
  std::string Out(Size, '\0');
  for (char &C : Out) C = static_cast<char>(Random());
  return Out;
}

class HttpNginx : public HttpFixture {
 protected:
  void SetUp() override {
    if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    HttpFixture::SetUp();
    if (HasFatalFailure()) return;
    const std::string Failure = Server.Start();
    ASSERT_EQ(Failure, "");
    Base = "http://127.0.0.1:" + std::to_string(Server.Port());
  }
  void TearDown() override {
    HttpFixture::TearDown();
    Server.Stop();
  }

  Fetched Fetch(const std::string &Path, EFI_HTTP_METHOD Method = HttpMethodGet,
                size_t PieceSize = 65536) {
    CallerToken &T = NewRequest(Path, Method, Base + Path, {{"Host", "127.0.0.1"}});
    EXPECT_EQ(Http->Request(Http, &T.Token), EFI_SUCCESS);
    EXPECT_TRUE(PollUntil(T));
    EXPECT_EQ(T.Token.Status, EFI_SUCCESS);
    return ReadResponse(PieceSize);
  }

  static std::string Field(const Fetched &F, const std::string &Name) {
    for (auto &[N, V] : F.Headers) {
      if (N == Name) return V;
    }
    return "";
  }

  // Connection serials of the requests nginx logged.
  // The connection serial of each logged request. nginx logs a request after it has sent the
  // response, so the client can be faster than the log: wait a little for the lines expected.
  std::vector<std::string> Connections(size_t Expected) {
    std::vector<std::string> Out;
    for (int Try = 0; Try < 200; Try++) {
      Out.clear();
      std::istringstream Lines(Server.AccessLog());
      for (std::string Line; std::getline(Lines, Line);)
        Out.push_back(Line.substr(0, Line.find(' ')));
      if (Out.size() >= Expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Out;
  }

  Nginx Server;
  std::string Base;
};

TEST_F(HttpNginx, FilesArriveByteForByteOnOneKeptAliveConnection) {
  struct File {
    const char *Name;
    std::string Content;
  };
  const File kFiles[] = {
      {"empty.bin", ""},
      {"one.bin", "x"},
      {"sixty-four.bin", Bytes(64 * 1024, 1)},
      {"ten-mebi.bin", Bytes(10 * 1024 * 1024, 2)},
  };
  for (const File &F : kFiles) Server.WriteFile(F.Name, F.Content);
  for (const File &F : kFiles) {
    SCOPED_TRACE(F.Name);
    Fetched Got = Fetch(std::string("/") + F.Name);
    EXPECT_EQ(Got.Status, EFI_SUCCESS);
    EXPECT_EQ(Got.Code, HTTP_STATUS_200_OK);
    EXPECT_EQ(Field(Got, "Content-Length"), std::to_string(F.Content.size()));
    EXPECT_EQ(Got.Body.size(), F.Content.size());
    EXPECT_TRUE(Got.Body == F.Content) << "the body differs from the file";
  }
  // The small file again, read in pieces smaller than what TCP has at hand.
  Fetched Small = Fetch("/sixty-four.bin", HttpMethodGet, 1000);
  EXPECT_TRUE(Small.Body == kFiles[2].Content);
  const auto Serials = Connections(5);
  ASSERT_EQ(Serials.size(), 5u);
  for (const auto &S : Serials) EXPECT_EQ(S, Serials[0]) << "every request on one connection";
}

TEST_F(HttpNginx, HeadAnswersFieldsWithoutABody) {
  Server.WriteFile("page.bin", Bytes(5000, 3));
  Fetched Head = Fetch("/page.bin", HttpMethodHead);
  EXPECT_EQ(Head.Status, EFI_SUCCESS);
  EXPECT_EQ(Field(Head, "Content-Length"), "5000");
  EXPECT_EQ(Head.Body, "");
  // The connection goes on with the next request: nothing of a body was expected.
  Fetched Get = Fetch("/page.bin");
  EXPECT_EQ(Get.Body.size(), 5000u);
  EXPECT_EQ(Connections(2).size(), 2u);
}

TEST_F(HttpNginx, MissingFileIsAnHttpErrorWithItsBody) {
  Fetched Missing = Fetch("/nowhere.bin");
  EXPECT_EQ(Missing.Status, EFI_HTTP_ERROR);
  EXPECT_EQ(Missing.Code, HTTP_STATUS_404_NOT_FOUND);
  EXPECT_NE(Missing.Body.find("404"), std::string::npos);
  EXPECT_EQ(Missing.Body.size(), std::stoul(Field(Missing, "Content-Length")));
  Server.WriteFile("here.bin", "here");
  EXPECT_EQ(Fetch("/here.bin").Body, "here");
}

}  // namespace
}  // namespace quilvane::test
