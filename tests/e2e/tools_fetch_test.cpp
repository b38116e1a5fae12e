// The quilvane command against servers on loopback: its options, its output and its exit
// statuses, through the loaded Quilvane.efi (and once through the linked-in driver).
#include "tests/e2e/fetch_command_fixture.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/nginx.h"
#include "tests/support/script_server.h"

namespace quilvane::test {
namespace {

// Starts servers on loopback, runs the command against their ports through Fetch, and judges the
// ToolRun that comes back: exit status, standard output, standard error and the files written
// under Dir. Nginx serves real files where the bytes matter. ScriptServer plays fixed replies and
// keeps what it received, for the tests that look at the wire; its replies are queued before
// Start. A server must be started before its Port goes into a URL.
TEST_F(FetchCommandTest, TheLoadedImageAndTheLinkedInDriverFetchTheSameBytes) {
  Nginx Server;
  ASSERT_EQ(Server.Start(), "");
  // The size, 3,145,745 bytes, is odd, so a transfer in equal power-of-two blocks has to end in a
  // short one.
  const std::string Content = RandomBytes(3 * 1024 * 1024 + 17);
  Server.WriteFile("boot.img", Content);
  ToolRun Loaded = Fetch({"-s", "-o", (Dir / "a").string(), Url(Server.Port(), "/boot.img")});
  ToolRun Builtin =
      Fetch({"--builtin", "-s", "-o", (Dir / "b").string(), Url(Server.Port(), "/boot.img")});
  ASSERT_EQ(Loaded.Exit, 0) << Loaded.Err;
  ASSERT_EQ(Builtin.Exit, 0) << Builtin.Err;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(ReadFile(Dir / "a") == Content);
  EXPECT_TRUE(ReadFile(Dir / "b") == Content);
  EXPECT_EQ(Loaded.Err.find("left"), std::string::npos) << "no pool allocation left behind";
}

TEST_F(FetchCommandTest, FetchesTheSameBytesUnderInterrupts) {
  Nginx Server;
  ASSERT_EQ(Server.Start(), "");
  const std::string Content = RandomBytes(512 * 1024 + 3);
  Server.WriteFile("boot.img", Content);
  for (const char *Schedule : {"every", "1", "2/5"}) {
    SCOPED_TRACE(Schedule);
    // Both URLs name the same file, so one Content checks two pipelined bodies. A byte lost or
    // counted twice at the border between them would shift the second.
    ToolRun R = Fetch({"--interrupts", Schedule, "--pipeline", "-s", "-o", (Dir / "a").string(),
                       "-o", (Dir / "b").string(), Url(Server.Port(), "/boot.img"),
                       Url(Server.Port(), "/boot.img")});
    ASSERT_EQ(R.Exit, 0) << R.Err;
    EXPECT_TRUE(ReadFile(Dir / "a") == Content);
    EXPECT_TRUE(ReadFile(Dir / "b") == Content);
    EXPECT_EQ(R.Err.find("left"), std::string::npos) << "no pool allocation left behind";
  }
}

TEST_F(FetchCommandTest, FetchesOverIpv6AndNamesOutputsAfterTheUrl) {
  Nginx Server;
  ASSERT_EQ(Server.Start(), "");
  Server.WriteFile("v6.txt", "over six");
  // The address is written out by hand in brackets, which keep its colons apart from the one
  // before the port.
  ToolRun R = Fetch({"-6", "-s", "http://[::1]:" + std::to_string(Server.Port()) + "/v6.txt"});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "over six");
  // -O writes where the command runs, under the URL's last segment.
  const fs::path Here = fs::current_path();
  fs::current_path(Dir);
  // The query is no part of the file name: "/v6.txt?x=1" is saved as "v6.txt".
  ToolRun O = Fetch({"-O", "-s", Url(Server.Port(), "/v6.txt?x=1")});
  // The working directory belongs to the whole process, so it is put back before the ASSERT below
  // can leave the test.
  fs::current_path(Here);
  ASSERT_EQ(O.Exit, 0) << O.Err;
  EXPECT_EQ(ReadFile(Dir / "v6.txt"), "over six");
}

TEST_F(FetchCommandTest, PrintsStatusAndFieldsBeforeTheBodyWithIncludeHeaders) {
  ScriptServer Server;
  Server.NextConnection().AwaitRequest().Send(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-One: 1\r\n\r\nhello");
  ASSERT_EQ(Server.Start(), "");
  ToolRun R = Fetch({"-i", Url(Server.Port(), "/x")});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  // The status line is printed anew from the code alone, without the server's version and reason
  // phrase. The fields keep the order in which they were sent, and the blank line still parts them
  // from the body.
  EXPECT_EQ(R.Out, "HTTP 200\r\nContent-Length: 5\r\nX-One: 1\r\n\r\nhello");
  const std::string Request = Server.Received().at(0);
  // rfind from position 0 can match only at the very start, so nothing may come before the request
  // line.
  EXPECT_EQ(Request.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << Request;
  // The server is not on port 80, so the Host field has to carry the port.
  EXPECT_NE(Request.find("Host: 127.0.0.1:" + std::to_string(Server.Port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(Request.find("User-Agent: quilvane/"), std::string::npos);
  EXPECT_NE(Request.find("Accept: */*\r\n"), std::string::npos);
}

// What each option puts on the wire.
TEST_F(FetchCommandTest, MethodsBodiesAndHeaderFieldsGoOnTheWireAsAsked) {
  // The temporary stream closes at the end of this statement, so all 9 bytes are on disk before a
  // command reads them.
  std::ofstream(Dir / "upload") << "file body";
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Expected;  // pieces the request must hold
  };
  // -d alone makes the request a POST and counts its bytes, 3 for "a=1". With "@" the bytes come
  // from the named file, here 9. -T sends the same file as a PUT, and -X wins over the method that
  // -d would choose.
  const std::vector<Case> Cases = {
      {{"-I"}, {"HEAD /p HTTP/1.1\r\n"}},
      {{"-X", "DELETE"}, {"DELETE /p HTTP/1.1\r\n"}},
      {{"-d", "a=1"}, {"POST /p HTTP/1.1\r\n", "Content-Length: 3\r\n", "\r\n\r\na=1"}},
      {{"-d", "@" + (Dir / "upload").string()}, {"POST /p", "Content-Length: 9\r\n", "file body"}},
      {{"-T", (Dir / "upload").string()}, {"PUT /p HTTP/1.1\r\n", "\r\n\r\nfile body"}},
      {{"-X", "PATCH", "-d", "x"}, {"PATCH /p HTTP/1.1\r\n"}},
      {{"-H", "User-Agent: probe/1", "-H", "X-Extra: yes"},
       {"User-Agent: probe/1\r\n", "X-Extra: yes\r\n"}},
  };
  for (const Case &C : Cases) {
    // A new server for each case makes entry 0 of Received the request of this case.
    ScriptServer Server;
    // A 204 has no body, so one reply fits HEAD as well as the other methods and needs no
    // Content-Length.
    Server.NextConnection().AwaitRequest().Send("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_EQ(Server.Start(), "");
    std::vector<std::string> Args = C.Args;
    Args.push_back("-s");
    Args.push_back(Url(Server.Port(), "/p"));
    ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, 0) << C.Args[0] << ": " << R.Err;
    const auto Received = Server.Received();
    ASSERT_FALSE(Received.empty()) << C.Args[0];
    for (const std::string &Piece : C.Expected) {
      EXPECT_NE(Received[0].find(Piece), std::string::npos) << C.Args[0] << " lacks " << Piece;
    }
    // Expected can only ask for pieces that are present; that the default User-Agent is absent
    // needs a check of its own.
    if (C.Args[0] == "-H") {
      EXPECT_EQ(Received[0].find("quilvane/"), std::string::npos) << "the default was replaced";
    }
  }
}

TEST_F(FetchCommandTest, FollowsRedirectsOnTheSameConnectionAndTurnsA303IntoGet) {
  ScriptServer Server;
  // Both replies belong to one connection, so the second is sent only if the command asks again on
  // it. The 3 bytes "xyz" must be read off first, or they would be taken for the start of the next
  // response.
  Server.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 303 See Other\r\nLocation: /moved\r\nContent-Length: 3\r\n\r\nxyz")
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  ASSERT_EQ(Server.Start(), "");
  ToolRun R = Fetch({"-L", "-d", "q", Url(Server.Port(), "/start")});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "done");
  EXPECT_EQ(Server.Accepted(), 1u);
  // Received has an entry for each connection, not for each request, so the second request is
  // looked for in entry 0 too.
  EXPECT_NE(Server.Received().at(0).find("GET /moved HTTP/1.1\r\n"), std::string::npos);
}

TEST_F(FetchCommandTest, RemovesChunkFramingFromTheBody) {
  ScriptServer Server;
  // The sizes 5 and 7 give "hello" and ", world", 12 bytes in all. The extension after the
  // semicolon, the closing chunk of size 0 and the trailer field must leave no trace in the
  // output.
  Server.NextConnection().AwaitRequest().Send(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n7\r\n, world\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_EQ(Server.Start(), "");
  ToolRun R = Fetch({"-s", Url(Server.Port(), "/c")});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "hello, world");
}

TEST_F(FetchCommandTest, PipelinesWithTraceLinesAndWritesEachBodyToItsFile) {
  Nginx Server;
  ASSERT_EQ(Server.Start(), "");
  Server.WriteFile("one", "1");
  Server.WriteFile("two", "22");
  // The first -o belongs to the first URL and the second to the second. The bodies differ in
  // length and content, so swapped files would show.
  ToolRun R =
      Fetch({"--pipeline", "--trace", "-o", (Dir / "one").string(), "-o", (Dir / "two").string(),
             Url(Server.Port(), "/one"), Url(Server.Port(), "/two")});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(ReadFile(Dir / "one"), "1");
  EXPECT_EQ(ReadFile(Dir / "two"), "22");
  EXPECT_NE(R.Err.find("notify TcpConnect EFI_SUCCESS\n"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find("notify ConnectionSetup EFI_SUCCESS\n"), std::string::npos);
  EXPECT_NE(R.Err.find("token request "), std::string::npos);
  EXPECT_NE(R.Err.find("token response "), std::string::npos);
}

TEST_F(FetchCommandTest, ExitStatusesSayWhatWentWrong) {
  Nginx Web;
  ASSERT_EQ(Web.Start(), "");
  ScriptServer Silent, Cut;
  Silent.NextConnection().AwaitRequest();  // never answers
  // Promises 100 bytes, sends 4 and closes, so the end of the connection cannot pass for the end
  // of the body.
  Cut.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart")
      .Close();
  ASSERT_EQ(Silent.Start(), "");
  ASSERT_EQ(Cut.Start(), "");
  Dnsmasq Names(Dnsmasq::Settings{});
  ASSERT_TRUE(Names.Running()) << Names.Error();
  // Nothing listens on this port, so the connection is refused at once instead of running into a
  // timeout.
  const uint16_t Closed = FreeLoopbackPort();

  struct Case {
    const char *What;
    std::vector<std::string> Args;
    int Exit;
    const char *Status;
  };
  const std::vector<Case> Cases = {
      {"a URL the driver refuses", {"ftp//nothing"}, 3, ""},
      {"a URL without a host", {"http:///path"}, 3, ""},
      {"no such name",
       {"--dns", "127.0.0.1:" + std::to_string(Names.Port()), "http://nowhere.test/"},
       6,
       "EFI_NOT_FOUND"},
      {"nothing listening", {Url(Closed, "/")}, 7, "EFI_CONNECTION_REFUSED"},
      {"a server that never answers",
       {"--timeout", "300", Url(Silent.Port(), "/")},
       28,
       "EFI_TIMEOUT"},
      {"a body cut short", {Url(Cut.Port(), "/")}, 56, ""},
      {"-f and a 404", {"-f", Url(Web.Port(), "/missing")}, 22, "EFI_HTTP_ERROR"},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args = C.Args;
    // Placed in front so that options stay next to their values. The capital S keeps error
    // messages although -s silences the rest, and the checks below read them.
    Args.insert(Args.begin(), "-sS");
    ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, C.Exit) << C.What << ": " << R.Err;
    EXPECT_NE(R.Err.find("quilvane: "), std::string::npos) << C.What;
    EXPECT_NE(R.Err.find(C.Status), std::string::npos) << C.What << ": " << R.Err;
  }
}

}  // namespace
}  // namespace quilvane::test
