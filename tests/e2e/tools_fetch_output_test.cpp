// quilvane fetch and what reaches its output: the body's framing as the driver decides it, a
// file that only a whole body replaces, the answers it does not wait for (an error's body with
// -f, a redirect's body that runs to the close), how a body without a length may end over
// HTTPS, and a pipeline whose server closes after one response.
#include <algorithm>

#include "tests/e2e/fetch_command_fixture.h"
#include "tests/e2e/tls_close_peer.h"
#include "tests/support/test_certs.h"

namespace quilvane::test {
namespace {

std::vector<std::string> Names(const fs::path &Folder) {
  std::vector<std::string> All;
  for (const auto &Entry : fs::directory_iterator(Folder)) All.push_back(Entry.path().filename());
  std::sort(All.begin(), All.end());
  return All;
}

// The driver frames these as chunked, and so must the command: the file holds the body without
// its framing. A final coding other than chunked runs to the close, written as it came.
TEST_F(FetchCommandTest, DechunksExactlyWhenTheDriverFramesTheBodyAsChunked) {
  const std::string Chunks = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  struct Case {
    const char *Fields;
    std::string Want;
  };
  const Case Cases[] = {
      {"Transfer-Encoding: chunked,\r\n", "hello world"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "hello world"},
      {"Transfer-Encoding: chunked;x=1\r\n", "hello world"},
      {"Transfer-Encoding: gzip\r\n", Chunks},
  };
  for (const Case &C : Cases) {
    PeerServer Server([&](PeerServer::Connection &Peer, size_t) {
      if (!Peer.ReadRequest()) return;
      Peer.Send(std::string("HTTP/1.1 200 OK\r\n") + C.Fields + "\r\n" + Chunks);
      Peer.Close();
      Peer.Drain();
    });
    const fs::path File = Dir / "body";
    ToolRun R = Fetch({"-sS", "-o", File.string(), Url(Server.Port(), "/c")});
    EXPECT_EQ(R.Exit, 0) << C.Fields << R.Err;
    EXPECT_EQ(ReadFile(File), C.Want) << C.Fields;
  }
}

// The file at -o is replaced by a whole body and by nothing else, and no temporary file stays.
// -f gives up at an error's head: this server never sends the rest of that body, nor closes.
TEST_F(FetchCommandTest, AnExistingFileSurvivesEveryFetchThatBringsNoWholeBody) {
  struct Case {
    const char *What;
    std::vector<std::string> Flags;
    std::function<void(PeerServer::Connection &)> Answer;
    int Exit;
    std::string Left;  // in the file afterwards
    const char *Says;
  };
  const std::string Old = "the copy a conditional GET protects";
  const std::vector<Case> Cases = {
      {"304",
       {"-H", "If-None-Match: \"a\""},
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n");
         P.Drain();
       },
       0,
       Old,
       ""},
      {"404 with -f",
       {"-f"},
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nnot ");
         P.Drain();
       },
       22,
       Old,
       "EFI_HTTP_ERROR"},
      {"404 without -f",
       {},
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
         P.Drain();
       },
       0,
       Old,
       "warning: HTTP 404: the error page is not written to"},
      {"a body cut short",
       {},
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
         P.Close();
         P.Drain();
       },
       56,
       Old,
       "the body ended early: 9 of 100 bytes came"},
      {"a reset",
       {},
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
         P.Reset();
       },
       56,
       Old,
       "EFI_CONNECTION_RESET"},
      {"a whole body",
       {},
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nnew");
         P.Drain();
       },
       0,
       "new",
       ""},
  };
  for (const Case &C : Cases) {
    PeerServer Server([&](PeerServer::Connection &Peer, size_t) {
      if (Peer.ReadRequest()) C.Answer(Peer);
    });
    const fs::path File = Dir / "boot.img";
    { std::ofstream(File) << Old; }
    std::vector<std::string> Args = {"-sS", "--timeout", "2000", "-o", File.string()};
    Args.insert(Args.end(), C.Flags.begin(), C.Flags.end());
    Args.push_back(Url(Server.Port(), "/boot.img"));
    ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, C.Exit) << C.What << ": " << R.Err;
    EXPECT_EQ(ReadFile(File), C.Left) << C.What;
    EXPECT_TRUE(Contains(R.Err, C.Says)) << C.What << ": " << R.Err;
    EXPECT_EQ(Names(Dir), (std::vector<std::string>{"boot.img", "stderr", "stdout"})) << C.What;
  }
  // Nor is a file made for a response without a body.
  PeerServer Empty([](PeerServer::Connection &Peer, size_t) {
    if (Peer.ReadRequest()) Peer.Send("HTTP/1.1 204 No Content\r\n\r\n");
    Peer.Drain();
  });
  ToolRun R = Fetch({"-sS", "-o", (Dir / "none").string(), Url(Empty.Port(), "/x")});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_FALSE(fs::exists(Dir / "none"));
}

// A redirect without a length, on a connection the server keeps open: followed at once, with
// some of its body sent or none, instead of after the driver's time-out (curl 7.88 waits for
// the close when no body byte came).
TEST_F(FetchCommandTest, FollowsARedirectWhoseBodyRunsToTheCloseAtOnce) {
  for (const std::string Body : {"moving on", ""}) {
    SCOPED_TRACE("body \"" + Body + "\"");
    std::atomic<bool> FollowedSoon{false};
    ToolRun R;
    {
      PeerServer *Self = nullptr;
      PeerServer Server([&](PeerServer::Connection &Peer, size_t Number) {
        if (!Peer.ReadRequest()) return;
        if (Number == 0) {
          Peer.Send("HTTP/1.1 301 Moved Permanently\r\nLocation: /b\r\n\r\n" + Body);
          // The redirect's body never ends: the target must be asked for all the same.
          for (int I = 0; I < 200 && !FollowedSoon; I++) {
            FollowedSoon = Self->Accepted() >= 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        } else {
          Peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
        Peer.Drain();
      });
      Self = &Server;
      R = Fetch({"-sS", "-L", "--timeout", "60000", Url(Server.Port(), "/a")});
    }  // the server's connections are done with here
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(R.Out, "ok");
    EXPECT_TRUE(FollowedSoon) << "the target was asked for only after the redirect's body";
  }
}

// Over HTTPS a body without a length ends with the server's close_notify; a bare FIN may be
// anyone's cut: the body is kept, as curl keeps it, with a warning that -s alone silences. Over
// plain HTTP a FIN is the normal end.
TEST_F(FetchCommandTest, WarnsWhenAnHttpsBodyEndsWithoutCloseNotify) {
  TestCa Ca;
  WriteTextFile((Dir / "ca.pem").string(), Ca.CertificatePem());
  CertificateOptions For;
  For.IpAddresses = {"127.0.0.1"};
  const IssuedCertificate Certificate = Ca.Issue(For);
  const std::string Reply = "HTTP/1.1 200 OK\r\n\r\nall of it";
  const char *Warning = "warning: the body ended at the connection's close without a TLS";
  struct Case {
    bool CloseNotify;
    const char *Quiet;
    bool Warns;
  };
  for (const Case &C : {Case{true, "-S", false}, Case{false, "-S", true}, Case{false, "-s", false},
                        Case{false, "-sS", true}}) {
    TlsClosePeer Server(Certificate.ChainPem, Certificate.PrivateKeyPem, Reply, C.CloseNotify);
    ToolRun R = Fetch({C.Quiet, "--cacert", (Dir / "ca.pem").string(),
                       "https://127.0.0.1:" + std::to_string(Server.Port()) + "/x"});
    EXPECT_EQ(R.Exit, 0) << C.CloseNotify << C.Quiet << R.Err;
    EXPECT_EQ(R.Out, "all of it");
    EXPECT_EQ(Contains(R.Err, Warning), C.Warns) << C.CloseNotify << C.Quiet << R.Err;
  }
  PeerServer Plain([&](PeerServer::Connection &Peer, size_t) {
    if (!Peer.ReadRequest()) return;
    Peer.Send(Reply);
    Peer.Close();
    Peer.Drain();
  });
  ToolRun R = Fetch({"-S", Url(Plain.Port(), "/x")});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "all of it");
  EXPECT_EQ(R.Err, "");
}

// A server that answers one request of a pipeline and closes: the requests behind it are sent
// again on new connections until each is answered, never reported as code 000.
TEST_F(FetchCommandTest, APipelineWhoseServerClosesSendsTheRestAgain) {
  for (const char *Closing : {"", "Connection: close\r\n"}) {
    PeerServer Server([&](PeerServer::Connection &Peer, size_t) {
      std::string Request;
      if (!Peer.ReadRequest(&Request)) return;
      Peer.Send(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") + Closing + "\r\n" +
                Request.substr(4, 2));
      Peer.Close();
      Peer.Drain();
    });
    ToolRun R = Fetch({"-sS", "--pipeline", "-w", " %{http_code}\n", Url(Server.Port(), "/1"),
                       Url(Server.Port(), "/2"), Url(Server.Port(), "/3")});
    EXPECT_EQ(R.Exit, 0) << Closing << R.Err;
    EXPECT_EQ(R.Out, "/1 200\n/2 200\n/3 200\n") << Closing << R.Err;
    EXPECT_EQ(Server.Accepted(), 3u) << Closing;
  }
}

}  // namespace
}  // namespace quilvane::test
