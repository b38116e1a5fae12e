// QuilvaneFetch.efi's options for a lab: --retry against a server that flaps, -r, and -C -
// onto the partial file a cut download keeps, with If-Range on its first response's validator.
#include "tests/e2e/efi_fetch_fixture.h"
#include "tests/e2e/fetch_command_fixture.h"
#include "tests/support/nginx.h"

namespace quilvane::test {
namespace {

// Runs the application with whole command lines and judges it by its status and console text, the
// files left on the volume, and what the server saw. PeerServer picks its answer by connection
// number, so a test decides which try fails and how, while nginx shows the range handling against
// a real server. In the two resume tests, later runs build on files already on the volume, so the
// order of steps matters.
std::string Answer(const std::string &Status, const std::string &Body,
                   const std::string &Fields = "") {
  // The stated length lets the client find the end of the body while Drain still holds the
  // connection open.
  return "HTTP/1.1 " + Status + "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n" +
         Fields + "\r\n" + Body;
}

using EfiFetchLabTest = EfiFetchTest;

TEST_F(EfiFetchLabTest, RetriesAPassingTroubleAndNothingElse) {
  struct Case {
    const char *What;
    std::string Failure;  // the answer of the first connections; "reset" resets them
    // May exceed the tries made: with 3 failures and --retry 1, the run gives up after connections
    // 0 and 1.
    size_t Failures;
    std::string Options;
    EFI_STATUS Status;
    size_t Connections;
  };
  const std::vector<Case> Cases = {
      {"two 503s", "503 Service Unavailable", 2, "--retry 2 --retry-delay 0", EFI_SUCCESS, 3},
      {"a reset", "reset", 1, "--retry 1 --retry-delay 0", EFI_SUCCESS, 2},
      {"tries used up", "502 Bad Gateway", 3, "--retry 1 --retry-delay 0", EFI_HTTP_ERROR, 2},
      {"no --retry", "503 Service Unavailable", 1, "", EFI_HTTP_ERROR, 1},
      {"a 404 stands", "404 Not Found", 1, "--retry 2 --retry-delay 0", EFI_HTTP_ERROR, 1},
  };
  for (const Case &C : Cases) {
    // An image left by an earlier successful case would otherwise spoil the Exists check of a case
    // that must fail.
    fs::remove(Dir / "volume" / "boot.img");
    PeerServer Server([&](PeerServer::Connection &Peer, size_t Number) {
      if (!Peer.ReadRequest()) return;
      // Numbers start at 0, so with Failures at 2, connections 0 and 1 fail and connection 2 gets
      // the image.
      if (Number >= C.Failures) {
        Peer.Send(Answer("200 OK", "the image"));
      } else if (C.Failure == "reset") {
        Peer.Reset();
        return;
      } else {
        Peer.Send(Answer(C.Failure, "later"));
      }
      // Drain reads further requests on this connection but answers none, so a retry succeeds only
      // over a new connection, which Accepted then counts.
      Peer.Drain();
    });
    const AppRun R = Run("QuilvaneFetch.efi " + C.Options + " -o boot.img http://127.0.0.1:" +
                         std::to_string(Server.Port()) + "/boot.img");
    EXPECT_EQ(R.Status, C.Status) << C.What << ": " << R.Console;
    EXPECT_EQ(Server.Accepted(), C.Connections) << C.What << ": " << R.Console;
    EXPECT_EQ(Exists("boot.img"), C.Status == EFI_SUCCESS) << C.What;
    if (C.Status == EFI_SUCCESS) EXPECT_EQ(Read("boot.img"), "the image") << C.What;
    EXPECT_FALSE(Exists("boot.img.part")) << C.What;
  }
}

// A cut download with -C - keeps FILE.part and its validator; the next -C - asks for the rest
// with If-Range and puts the whole file in place.
TEST_F(EfiFetchLabTest, ResumesOntoThePartialFileOfACutDownload) {
  const std::string Content = RandomBytes(150000);
  PeerServer Server([&](PeerServer::Connection &Peer, size_t Number) {
    if (!Peer.ReadRequest()) return;
    if (Number == 0) {
      Peer.Send("HTTP/1.1 200 OK\r\nETag: \"img-7\"\r\nContent-Length: 150000\r\n\r\n" +
                Content.substr(0, 50000));
      // Only the sending side is shut, so the client meets a FIN after 50000 of the promised
      // 150000 bytes, not a reset.
      Peer.Close();
    } else {
      // Both ends of the range count: 149999 - 50000 + 1 = 100000 bytes. This answer is sent
      // whatever was asked, so the request itself is checked below.
      Peer.Send(
          "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 50000-149999/150000\r\n"
          "Content-Length: 100000\r\n\r\n" +
          Content.substr(50000));
    }
    Peer.Drain();
  });
  const std::string Command =
      "QuilvaneFetch.efi -C - -o disk.img http://127.0.0.1:" + std::to_string(Server.Port()) +
      "/disk.img";
  AppRun R = Run(Command);
  EXPECT_EQ(R.Status, EFI_CONNECTION_FIN) << R.Console;
  EXPECT_TRUE(Contains(R.Console, "kept what came in disk.img.part for -C -")) << R.Console;
  EXPECT_FALSE(Exists("disk.img"));
  EXPECT_TRUE(Read("disk.img.part") == Content.substr(0, 50000));
  EXPECT_EQ(Read("disk.img.part.validator"), "\"img-7\"");
  // The same server is still up, so this run is connection 1 and finds the partial file and
  // validator just checked.
  R = Run(Command);
  EXPECT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  EXPECT_TRUE(Read("disk.img") == Content);
  EXPECT_FALSE(Exists("disk.img.part"));
  EXPECT_FALSE(Exists("disk.img.part.validator"));
  const std::vector<std::string> Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 2u);
  // This text also occurs inside "If-Range:", so one check rules out both fields.
  EXPECT_FALSE(Contains(Requests[0], "Range:"));
  EXPECT_TRUE(Contains(Requests[1], "\r\nRange: bytes=50000-\r\n")) << Requests[1];
  EXPECT_TRUE(Contains(Requests[1], "\r\nIf-Range: \"img-7\"\r\n")) << Requests[1];
}

TEST_F(EfiFetchLabTest, RangesAndACompleteFileAgainstNginx) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  Nginx Web;
  ASSERT_EQ(Web.Start(), "");
  const std::string Content = RandomBytes(70000);
  Web.WriteFile("hi.txt", "hello world\n");
  Web.WriteFile("image.bin", Content);
  const std::string Base = "http://127.0.0.1:" + std::to_string(Web.Port());
  // Offsets are inclusive: 6 to 10 of "hello world\n" is "world", without the newline at 11.
  AppRun R = Run("QuilvaneFetch.efi -r 6-10 -o part.txt " + Base + "/hi.txt");
  EXPECT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  EXPECT_EQ(Read("part.txt"), "world");
  // A partial file that is the whole file already: the 416 says so, and it takes its place.
  std::ofstream(Dir / "volume" / "image.bin.part", std::ios::binary) << Content;
  // The partial file holds all 70000 bytes, so the rest would start at offset 70000, one past the
  // last byte, which no range can satisfy.
  R = Run("QuilvaneFetch.efi -C - -o image.bin " + Base + "/image.bin");
  EXPECT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  EXPECT_TRUE(Read("image.bin") == Content);
  EXPECT_FALSE(Exists("image.bin.part"));
  // Without this, a plain download of the whole file would pass the checks above as well.
  EXPECT_TRUE(Contains(Web.AccessLog(), "GET /image.bin HTTP/1.1 416"));
  // One that is another file (its validator is not the server's): started over, not spliced.
  std::ofstream(Dir / "volume" / "image.bin.part", std::ios::binary) << std::string(999, 'X');
  std::ofstream(Dir / "volume" / "image.bin.part.validator") << "\"another\"";
  R = Run("QuilvaneFetch.efi -C - -o image.bin " + Base + "/image.bin");
  EXPECT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  // A spliced file would begin with the 999 X bytes and differ here.
  EXPECT_TRUE(Read("image.bin") == Content);
  EXPECT_TRUE(Contains(R.Console, "the file changed on the server")) << R.Console;
  // Without -o there is no file whose length could give the offset to continue from.
  R = Run("QuilvaneFetch.efi -C - " + Base + "/image.bin");
  EXPECT_EQ(R.Status, EFI_INVALID_PARAMETER) << R.Console;
  EXPECT_TRUE(Contains(R.Console, "-C - continues a file: give -o FILE")) << R.Console;
}

}  // namespace
}  // namespace quilvane::test
