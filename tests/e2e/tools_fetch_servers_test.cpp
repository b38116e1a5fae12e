// The quilvane command against what real servers send: interim responses, bodies that end at
// the close, relative and foreign redirects, kept-alive connections closed under a request,
// several URLs of which some fail, and outputs that cannot be written.
#include "tests/e2e/fetch_command_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/script_server.h"

namespace quilvane::test {
namespace {

// The driver passes by a 100 that no Expect asked for, so -i shows the final response alone.
TEST_F(FetchCommandTest, SkipsA100ContinueWithAndWithoutIncludeHeaders) {
  for (const bool Include : {false, true}) {
    ScriptServer Server;
    Server.NextConnection().AwaitRequest().Send(
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_EQ(Server.Start(), "");
    std::vector<std::string> Args = {"-sS", Url(Server.Port(), "/x")};
    if (Include) Args.insert(Args.begin(), "-i");
    ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(R.Out, Include ? "HTTP 200\r\nContent-Length: 5\r\n\r\nhello" : "hello");
  }
}

TEST_F(FetchCommandTest, SkipsEarlyHintsAndProcessingResponses) {
  for (const char *Interim : {"HTTP/1.1 102 Processing\r\n\r\n",
                              "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"}) {
    ScriptServer Server;
    Server.NextConnection().AwaitRequest().Send(
        std::string(Interim) + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_EQ(Server.Start(), "");
    ToolRun R = Fetch({"-sS", Url(Server.Port(), "/x")});
    EXPECT_EQ(R.Exit, 0) << Interim << R.Err;
    EXPECT_EQ(R.Out, "hello") << Interim;
  }
}

TEST_F(FetchCommandTest, ABodyThatEndsAtTheCloseArrivesWhole) {
  const std::string Content = RandomBytes(1 << 20);
  ScriptServer Server;
  Server.NextConnection().AwaitRequest().Send("HTTP/1.0 200 OK\r\n\r\n" + Content).Close();
  ASSERT_EQ(Server.Start(), "");
  ToolRun R = Fetch({"-sS", "-o", (Dir / "body").string(), Url(Server.Port(), "/x")});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_TRUE(ReadFile(Dir / "body") == Content);
}

TEST_F(FetchCommandTest, FollowsARedirectWhoseResponseEndsAtTheClose) {
  ScriptServer Server;
  Server.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 302 Found\r\nLocation: /next\r\nConnection: close\r\n\r\n" +
            std::string(200000, 'r'))
      .Close();
  Server.NextConnection().AwaitRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
  ASSERT_EQ(Server.Start(), "");
  ToolRun R = Fetch({"-sS", "-L", Url(Server.Port(), "/start")});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "done");
  EXPECT_EQ(Server.Accepted(), 2u);
}

// Each Location answers a request for /dir/page?x; the next request line shows where it led.
TEST_F(FetchCommandTest, ResolvesRelativeLocationsAsRfc3986Does) {
  struct Case {
    std::string Location;
    std::string RequestLine;
  };
  std::vector<Case> Cases = {
      {"data.cgi?moo=http://&/next", "GET /dir/data.cgi?moo=http://&/next HTTP/1.1\r\n"},
      {"?a=b", "GET /dir/page?a=b HTTP/1.1\r\n"},
      {"../up", "GET /up HTTP/1.1\r\n"},
      {"/abs/./x/../y", "GET /abs/y HTTP/1.1\r\n"},
      {"#frag", "GET /dir/page?x HTTP/1.1\r\n"},
  };
  for (const Case &C : Cases) {
    ScriptServer One;
    One.NextConnection()
        .AwaitRequest()
        .Send("HTTP/1.1 302 Found\r\nLocation: " + C.Location + "\r\nContent-Length: 0\r\n\r\n")
        .AwaitRequest()
        .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(One.Start(), "");
    ToolRun R = Fetch({"-sS", "-L", Url(One.Port(), "/dir/page?x")});
    EXPECT_EQ(R.Exit, 0) << C.Location << ": " << R.Err;
    const std::string Seen = One.Received().at(0);
    const size_t Second = Seen.find("GET ", 1);
    ASSERT_NE(Second, std::string::npos) << C.Location << ": " << Seen;
    EXPECT_EQ(Seen.substr(Second, C.RequestLine.size()), C.RequestLine) << C.Location;
  }
  // A network-path reference keeps the scheme and takes the authority it names.
  ScriptServer Server, Other;
  Other.NextConnection().AwaitRequest().Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nthere");
  ASSERT_EQ(Other.Start(), "");
  Server.NextConnection().AwaitRequest().Send(
      "HTTP/1.1 301 Moved\r\nLocation: //127.0.0.1:" + std::to_string(Other.Port()) +
      "/elsewhere\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(Server.Start(), "");
  ToolRun R = Fetch({"-sS", "-L", Url(Server.Port(), "/a")});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "there");
  EXPECT_EQ(Other.Received().at(0).rfind("GET /elsewhere HTTP/1.1\r\n", 0), 0u);
}

TEST_F(FetchCommandTest, RefusesARedirectToAnotherScheme) {
  // Today's driver would take the ftp URL to this very server, as HTTP.
  ScriptServer Server;
  ASSERT_EQ(Server.Start(), "");
  Server.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1:" + std::to_string(Server.Port()) +
            "/x\r\nContent-Length: 0\r\n\r\n")
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno");
  ToolRun R = Fetch({"-sS", "-L", Url(Server.Port(), "/x")});
  EXPECT_EQ(R.Exit, 1) << R.Err;
  EXPECT_TRUE(Contains(R.Err, "ftp")) << R.Err;
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(Server.Received().at(0).find("GET ", 1), std::string::npos) << "never fetched";
}

// Several URLs: a failing one does not stop the next (--fail-early does), and the exit status is
// the last URL's, as curl's (measured with curl 7.88: `curl -f .../missing .../ok` exits 0, the
// other order 22). -f gives up the connection at an error's head, so the next URL connects anew.
TEST_F(FetchCommandTest, GoesOnAfterAFailingUrlAndExitsWithTheLastUrlsStatus) {
  PeerServer Server([](PeerServer::Connection &Peer, size_t) {
    std::string Request;
    while (Peer.ReadRequest(&Request)) {
      if (Request.rfind("GET /missing", 0) == 0) {
        Peer.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
      } else {
        Peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + Request.substr(4, 2));
      }
    }
  });
  const uint16_t Closed = FreeLoopbackPort();
  struct Case {
    std::vector<std::string> Flags, Paths;  // "closed": a port nothing listens on
    int Exit;
    std::string Out;
  };
  const std::vector<Case> Cases = {
      {{"-f"}, {"/missing", "/a"}, 0, "/a"},
      {{"-f"}, {"/a", "/missing"}, 22, "/a"},
      {{"-f"}, {"/missing", "/a", "closed", "/b"}, 0, "/a/b"},
      {{"-f"}, {"/a", "closed"}, 7, "/a"},
      {{}, {"/a", "/missing"}, 0, "/agone"},
      {{"-f", "--fail-early"}, {"/missing", "/a"}, 22, ""},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args = {"-sS"};
    Args.insert(Args.end(), C.Flags.begin(), C.Flags.end());
    std::string Given;
    for (const std::string &Path : C.Paths) {
      Args.push_back(Path == "closed" ? Url(Closed, "/x") : Url(Server.Port(), Path));
      Given += Path + " ";
    }
    ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, C.Exit) << Given << R.Err;
    EXPECT_EQ(R.Out, C.Out) << Given;
  }
}

// Error statuses the driver's enumeration has no name for still fail -f; unnamed ones below 400
// do not exist, since every 3xx has a name.
TEST_F(FetchCommandTest, FailsOnAnErrorStatusTheDriverCannotName) {
  for (const char *Line : {"HTTP/1.1 418 I'm a teapot", "HTTP/1.1 429 Too Many Requests"}) {
    ScriptServer Server;
    Server.NextConnection().AwaitRequest().Send(std::string(Line) +
                                                "\r\nContent-Length: 4\r\n\r\nbusy");
    ASSERT_EQ(Server.Start(), "");
    ToolRun R = Fetch({"-sS", "-f", Url(Server.Port(), "/x")});
    EXPECT_EQ(R.Exit, 22) << Line << R.Err;
    EXPECT_EQ(R.Out, "") << Line;
    ScriptServer Plain;
    Plain.NextConnection().AwaitRequest().Send(std::string(Line) +
                                               "\r\nContent-Length: 4\r\n\r\nbusy");
    ASSERT_EQ(Plain.Start(), "");
    R = Fetch({"-sS", Url(Plain.Port(), "/x")});
    EXPECT_EQ(R.Exit, 0) << Line << R.Err;  // without -f the body is the answer
    EXPECT_EQ(R.Out, "busy") << Line;
  }
}

// What goes on the wire of the URL as given: no fragment, spaces and bytes above 0x7E
// percent-encoded; and of several Host fields, the first.
TEST_F(FetchCommandTest, SendsTheUrlWithoutFragmentEncodedAndTheFirstHostField) {
  struct Case {
    std::vector<std::string> Args;
    std::string Path;
    std::string Expected;
  };
  const std::vector<Case> Cases = {
      {{}, "/p?q=1#section-2", "GET /p?q=1 HTTP/1.1\r\n"},
      {{}, "/a b/caf\xc3\xa9", "GET /a%20b/caf%C3%A9 HTTP/1.1\r\n"},
      {{"-H", "Host: first.example", "-H", "Host: second.example"},
       "/h",
       "\r\nHost: first.example\r\n"},
  };
  for (const Case &C : Cases) {
    ScriptServer Server;
    Server.NextConnection().AwaitRequest().Send("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_EQ(Server.Start(), "");
    std::vector<std::string> Args = C.Args;
    Args.push_back("-sS");
    Args.push_back(Url(Server.Port(), C.Path));
    ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, 0) << C.Path << ": " << R.Err;
    const auto Seen = Server.Received();
    ASSERT_FALSE(Seen.empty());
    EXPECT_TRUE(Contains(Seen[0], C.Expected)) << Seen[0];
    EXPECT_FALSE(Contains(Seen[0], "second.example")) << Seen[0];
  }
}

// The server closes a kept-alive connection right after it has read the next request: an
// idempotent request is sent again, once, on a new connection; POST never is.
TEST_F(FetchCommandTest, SendsAnIdempotentRequestAgainWhenAKeptAliveConnectionDropsIt) {
  struct Case {
    const char *What;
    std::vector<std::string> Method;
    bool Reset;        // a reset instead of a FIN
    bool SecondFails;  // the new connection drops it as well
    int Exit;
    size_t Connections;
  };
  const std::vector<Case> Cases = {
      {"GET after a FIN", {}, false, false, 0, 2},
      {"GET after a reset", {}, true, false, 0, 2},
      {"HEAD", {"-I"}, false, false, 0, 2},
      {"PUT", {"-X", "PUT"}, false, false, 0, 2},
      {"DELETE", {"-X", "DELETE"}, true, false, 0, 2},
      {"POST", {"-d", "x"}, false, false, 56, 1},
      {"PATCH", {"-X", "PATCH", "-d", "x"}, true, false, 56, 1},
      {"never twice", {}, false, true, 56, 2},
  };
  for (const Case &C : Cases) {
    PeerServer Server([&](PeerServer::Connection &Peer, size_t Number) {
      const std::string Ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (Number == 0) {
        if (!Peer.ReadRequest()) return;
        Peer.Send(Ok);
      } else if (!C.SecondFails) {
        if (!Peer.ReadRequest()) return;
        Peer.Send(Ok);
        Peer.Drain();
        return;
      }
      if (!Peer.ReadRequest()) return;
      if (C.Reset) {
        Peer.Reset();
      } else {
        Peer.Close();
        Peer.Drain();
      }
    });
    std::vector<std::string> Args = C.Method;
    Args.insert(Args.end(), {"-sS", Url(Server.Port(), "/one"), Url(Server.Port(), "/two")});
    ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, C.Exit) << C.What << ": " << R.Err;
    EXPECT_EQ(Server.Accepted(), C.Connections) << C.What;
    if (C.Exit == 0 && C.Method.empty()) EXPECT_EQ(R.Out, "okok") << C.What;
  }
}

// Every write is checked: the system's reason and exit 23, never a short file and exit 0.
TEST_F(FetchCommandTest, AnOutputThatCannotBeWrittenEndsWithExit23AndTheReason) {
  const std::string Content = RandomBytes(4 << 20);
  auto Serve = [&](ScriptServer &Server) {
    Server.NextConnection().AwaitRequest().Send(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Content.size()) + "\r\n\r\n" +
        Content);
    ASSERT_EQ(Server.Start(), "");
  };
  fs::create_directories(Dir / "folder");
  struct Case {
    const char *What;
    std::vector<std::string> Args;
    std::string Stdout;  // where standard output goes, when not captured
    const char *Reason;
  };
  const std::vector<Case> Cases = {
      {"-o /dev/full", {"-o", "/dev/full"}, "", "No space left on device"},
      {"standard output on /dev/full", {}, "/dev/full", "No space left on device"},
      {"-o a directory", {"-o", (Dir / "folder").string()}, "", "Is a directory"},
      {"-o in a missing folder", {"-o", (Dir / "none" / "x").string()}, "", "No such file"},
  };
  for (const Case &C : Cases) {
    ScriptServer Server;
    ASSERT_NO_FATAL_FAILURE(Serve(Server));
    std::vector<std::string> Args = C.Args;
    Args.insert(Args.end(), {"-sS", Url(Server.Port(), "/big")});
    ToolRun R = Fetch(Args, C.Stdout);
    EXPECT_EQ(R.Exit, 23) << C.What << ": " << R.Err;
    EXPECT_TRUE(Contains(R.Err, C.Reason)) << C.What << ": " << R.Err;
  }

  // A full file system and a read-only one, each a tmpfs in a mount namespace of the command's
  // own, so that nothing is left mounted whatever happens.
  if (std::system("unshare -m true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no mount namespace here: the full and read-only file systems are not tried";
  }
  const std::string Mount = (Dir / "mnt").string();
  fs::create_directories(Mount);
  struct MountCase {
    const char *Options;
    const char *Reason;
  };
  for (const MountCase &M : {MountCase{"size=1m", "No space left on device"},
                             MountCase{"ro", "Read-only file system"}}) {
    ScriptServer Server;
    ASSERT_NO_FATAL_FAILURE(Serve(Server));
    ToolRun R = Run({"fetch", "-sS", "-o", Mount + "/body", Url(Server.Port(), "/big")}, "",
                    {"unshare", "-m", "sh", "-c",
                     std::string("mount -t tmpfs -o ") + M.Options + " tmpfs " + Mount +
                         " && exec \"$0\" \"$@\""});
    EXPECT_EQ(R.Exit, 23) << M.Options << ": " << R.Err;
    EXPECT_TRUE(Contains(R.Err, M.Reason)) << M.Options << ": " << R.Err;
  }
}

// Small bodies on standard output are gathered across URLs: a write that fails only when the
// gathered bytes go out is still exit 23 with the reason, pipelined or not.
TEST_F(FetchCommandTest, GatheredSmallBodiesThatCannotBeWrittenEndWithExit23) {
  for (const bool Pipelined : {false, true}) {
    PeerServer Server([](PeerServer::Connection &Peer, size_t) {
      while (Peer.ReadRequest()) Peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    std::vector<std::string> Args = {"-sS"};
    if (Pipelined) Args.push_back("--pipeline");
    for (const char *Path : {"/1", "/2", "/3"}) Args.push_back(Url(Server.Port(), Path));
    ToolRun R = Fetch(Args, "/dev/full");
    EXPECT_EQ(R.Exit, 23) << Pipelined << ": " << R.Err;
    EXPECT_TRUE(Contains(R.Err, "cannot write standard output: No space left on device"))
        << Pipelined << ": " << R.Err;
  }
}

// A header block and then nothing of the body: the header array the driver handed over is
// freed however the body read ends, and the failure is the body's. Without a length or chunks,
// the close is the end of an empty body.
TEST_F(FetchCommandTest, FreesTheHeaderArrayWhenTheFirstBodyReadFails) {
  const std::string Framed = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-A: 1\r\n\r\n";
  struct Case {
    const char *What;
    std::string Head;
    std::function<void(PeerServer::Connection &)> End;
    int Exit;
    const char *Says;
  };
  const std::vector<Case> Cases = {
      {"close", Framed,
       [](PeerServer::Connection &P) {
         P.Close();
         P.Drain();
       },
       56, "the body ended early: 0 of 100 bytes came (EFI_CONNECTION_FIN"},
      {"reset", Framed, [](PeerServer::Connection &P) { P.Reset(); }, 56,
       "the body ended early: 0 of 100 bytes came (EFI_CONNECTION_RESET"},
      {"silence", Framed, [](PeerServer::Connection &P) { P.Drain(); }, 28, "EFI_TIMEOUT"},
      {"close without framing", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n",
       [](PeerServer::Connection &P) {
         P.Close();
         P.Drain();
       },
       0, ""},
  };
  for (const Case &C : Cases) {
    PeerServer Server([&](PeerServer::Connection &Peer, size_t) {
      if (!Peer.ReadRequest()) return;
      Peer.Send(C.Head);
      C.End(Peer);
    });
    ToolRun R = Fetch({"-sS", "--timeout", "300", Url(Server.Port(), "/x")});
    EXPECT_EQ(R.Exit, C.Exit) << C.What << ": " << R.Err;
    EXPECT_TRUE(Contains(R.Err, C.Says)) << C.What << ": " << R.Err;
    EXPECT_FALSE(Contains(R.Err, "pool allocations")) << C.What << ": " << R.Err;
  }
}

TEST_F(FetchCommandTest, SaysAResponseItCannotParseIsNotAMalformedRequest) {
  ScriptServer Server;
  Server.NextConnection().AwaitRequest().Send("HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n");
  ASSERT_EQ(Server.Start(), "");
  ToolRun R = Fetch({"-sS", Url(Server.Port(), "/x")});
  EXPECT_NE(R.Exit, 0);
  EXPECT_FALSE(Contains(R.Err, "request was refused")) << R.Err;
  EXPECT_TRUE(Contains(R.Err, "response could not be parsed")) << R.Err;
}

}  // namespace
}  // namespace quilvane::test
