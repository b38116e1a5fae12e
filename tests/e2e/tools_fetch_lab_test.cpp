// The quilvane command's options for a firmware lab: retries against a server that flaps,
// ranges and resumes and credentials against nginx, --resolve, and the data options.
#include <sys/stat.h>

#include "tests/e2e/fetch_command_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/nginx.h"

namespace quilvane::test {
namespace {

std::string Response(const std::string &Status, const std::string &Body,
                     const std::string &Fields = "") {
  return "HTTP/1.1 " + Status + "\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n" +
         Fields + "\r\n" + Body;
}

// Answers the first Failures connections with a failure of the given kind, then "good".
PeerServer::Handler Flapping(size_t Failures, const std::string &Kind) {
  return [Failures, Kind](PeerServer::Connection &C, size_t Number) {
    if (Number >= Failures) {
      if (C.ReadRequest()) C.Send(Response("200 OK", "good"));
      C.Drain();
      return;
    }
    if (Kind == "reset") {
      C.ReadRequest();
      C.Reset();
      return;
    }
    if (!C.ReadRequest()) return;
    const bool Later = Kind == "503 Busy" || Kind.starts_with("429");
    C.Send(Response(Kind, "busy: try later", Later ? "Retry-After: 7\r\n" : ""));
    C.Drain();
  };
}

size_t Count(const std::string &Text, const std::string &Piece) {
  size_t N = 0;
  for (size_t At = Text.find(Piece); At != std::string::npos; At = Text.find(Piece, At + 1)) N++;
  return N;
}

class FetchLabTest : public FetchCommandTest {
 protected:
  // The command with one retry second made 1 ms long, so that waits are checked, not waited.
  ToolRun FetchQuickly(std::vector<std::string> Args) {
    Args.insert(Args.begin(), "fetch");
    return Run(std::move(Args), "", {"env", "QUILVANE_TEST_RETRY_SECOND_MS=1"});
  }
};

TEST_F(FetchLabTest, RetriesTransientFailuresAndNothingElse) {
  struct Case {
    const char *What;
    size_t Failures;
    std::string Kind;
    std::vector<std::string> Args;
    int Exit;
    size_t Connections;
    std::string Out;
  };
  const std::vector<Case> Cases = {
      {"two 503s, then the file", 2, "503 Service Unavailable", {"--retry", "3"}, 0, 3, "good"},
      {"a 429 (with its Retry-After)", 1, "429 Too Many", {"--retry", "1"}, 0, 2, "good"},
      {"a 500", 1, "500 Oops", {"--retry", "1"}, 0, 2, "good"},
      {"a 408", 1, "408 Timeout", {"--retry", "1"}, 0, 2, "good"},
      {"a 502", 1, "502 Bad Gateway", {"--retry", "1"}, 0, 2, "good"},
      {"a 504", 1, "504 Gateway Timeout", {"--retry", "1"}, 0, 2, "good"},
      {"a reset connection", 2, "reset", {"--retry", "2"}, 0, 3, "good"},
      {"tries used up: the last answer stands",
       3,
       "503 Service Unavailable",
       {"--retry", "1"},
       0,
       2,
       "busy: try later"},
      {"no --retry", 1, "503 Service Unavailable", {}, 0, 1, "busy: try later"},
      {"a 404 is no passing trouble",
       1,
       "404 Not Found",
       {"--retry", "2"},
       0,
       1,
       "busy: try later"},
      {"-f: a 404 is not tried again", 1, "404 Not Found", {"-f", "--retry", "2"}, 22, 1, ""},
      {"--retry-all-errors tries it",
       1,
       "404 Not Found",
       {"-f", "--retry", "2", "--retry-all-errors"},
       0,
       2,
       "good"},
      {"POST is not sent twice",
       1,
       "503 Service Unavailable",
       {"-d", "x=1", "--retry", "2"},
       0,
       1,
       "busy: try later"},
      {"unless --retry-all-errors",
       1,
       "503 Service Unavailable",
       {"-d", "x=1", "--retry", "2", "--retry-all-errors"},
       0,
       2,
       "good"},
      {"--retry-max-time stops a long wait",
       1,
       "503 Busy",
       {"--retry", "3", "--retry-max-time", "1"},
       0,
       1,
       "busy: try later"},
  };
  for (const Case &C : Cases) {
    PeerServer Server(Flapping(C.Failures, C.Kind));
    std::vector<std::string> Args = C.Args;
    Args.insert(Args.end(), {"-sS", Url(Server.Port(), "/f")});
    const ToolRun R = FetchQuickly(Args);
    EXPECT_EQ(R.Exit, C.Exit) << C.What << ": " << R.Err;
    EXPECT_EQ(Server.Accepted(), C.Connections) << C.What << ": " << R.Err;
    EXPECT_EQ(R.Out, C.Out) << C.What;
  }
}

// The wait doubles from 1 s, a fixed --retry-delay replaces it, Retry-After overrides both; each
// try is said.
TEST_F(FetchLabTest, RetryWaitsDoubleOrFollowTheServer) {
  {
    PeerServer Server(Flapping(3, "503 Service Unavailable"));
    const ToolRun R =
        FetchQuickly({"-v", "--retry", "3", "-o", "/dev/null", Url(Server.Port(), "/")});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "HTTP 503: trying again in 1 s (3 tries left)")) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "HTTP 503: trying again in 2 s (2 tries left)")) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "HTTP 503: trying again in 4 s (1 try left)")) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "Try 4 of 4")) << R.Err;
  }
  {
    PeerServer Server(Flapping(2, "reset"));
    const ToolRun R = FetchQuickly(
        {"--retry", "2", "--retry-delay", "3", "-o", "/dev/null", Url(Server.Port(), "/")});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(Count(R.Err, "trying again in 3 s"), 2u) << R.Err;
  }
  {
    PeerServer Server(Flapping(1, "503 Busy"));
    const ToolRun R = FetchQuickly(
        {"--retry", "1", "--retry-delay", "0", "-o", "/dev/null", Url(Server.Port(), "/")});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "trying again in 7 s")) << R.Err;
  }
  {
    // Without the test's short second a real wait would pass here: 0 does not wait.
    PeerServer Server(Flapping(2, "reset"));
    const ToolRun R = Fetch({"-sS", "--retry", "2", "--retry-delay", "0", Url(Server.Port(), "/")});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(R.Out, "good");
  }
}

// A refused connection is tried again; the file of a failed try is never left behind.
TEST_F(FetchLabTest, RefusedConnectionsAreTriedAgainAndLeaveNoFile) {
  const uint16_t Closed = [] {
    PeerServer Gone([](PeerServer::Connection &, size_t) {});
    return Gone.Port();
  }();
  const fs::path Target = Dir / "boot.img";
  const ToolRun R = FetchQuickly({"-sS", "--retry", "2", "-o", Target.string(), Url(Closed, "/")});
  EXPECT_EQ(R.Exit, 7) << R.Err;
  EXPECT_EQ(Count(R.Err, "could not connect"), 3u) << R.Err;
  EXPECT_EQ(Count(R.Err, "trying again"), 2u) << R.Err;
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir), fs::directory_iterator()), 2)
      << "only stdout and stderr";
}

class FetchNginxLabTest : public FetchLabTest {
 protected:
  void StartNginx(const std::string &Directives = "") {
    if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    NginxOptions Options;
    Options.ServerDirectives = Directives;
    ASSERT_EQ(Web.Start(Options), "");
  }
  std::string WebUrl(const std::string &Path) { return Url(Web.Port(), Path); }
  Nginx Web;
};

TEST_F(FetchNginxLabTest, RangesAndResumes) {
  StartNginx();
  const std::string Content = RandomBytes(300000);
  Web.WriteFile("image.bin", Content);
  Web.WriteFile("hi.txt", "hello world\n");
  {
    const ToolRun R = Fetch({"-sS", "-r", "0-4", WebUrl("/hi.txt")});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(R.Out, "hello");
    const ToolRun Tail = Fetch({"-sS", "-r", "-6", WebUrl("/hi.txt")});
    EXPECT_EQ(Tail.Out, "world\n");
  }
  const fs::path Target = Dir / "image.bin";
  // A target that holds the start of the file is continued from its end, and then complete.
  std::ofstream(Target, std::ios::binary) << Content.substr(0, 123456);
  ToolRun R = Fetch({"-sS", "-C", "-", "-o", Target.string(), WebUrl("/image.bin")});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_TRUE(ReadFile(Target) == Content);
  EXPECT_TRUE(Contains(Web.AccessLog(), "GET /image.bin HTTP/1.1 206"));
  R = Fetch({"-sS", "-C", "-", "-o", Target.string(), WebUrl("/image.bin")});
  EXPECT_EQ(R.Exit, 0) << "a 416 for a file complete already: " << R.Err;
  EXPECT_TRUE(ReadFile(Target) == Content);
  EXPECT_TRUE(Contains(Web.AccessLog(), "GET /image.bin HTTP/1.1 416"));

  // A partial file with the validator of its first response: the same file goes on from it; a
  // changed one (another tag) starts over, never spliced.
  const ToolRun Head = Fetch({"-sSI", WebUrl("/image.bin")});
  const size_t Tag = Head.Out.find("ETag: ");
  ASSERT_NE(Tag, std::string::npos) << Head.Out;
  const std::string ETag = Head.Out.substr(Tag + 6, Head.Out.find("\r\n", Tag) - Tag - 6);
  for (const bool Changed : {false, true}) {
    fs::remove(Target);
    std::ofstream(Dir / "image.bin.part", std::ios::binary)
        << (Changed ? std::string(1000, 'X') : Content.substr(0, 1000));
    std::ofstream(Dir / "image.bin.part.validator") << (Changed ? "\"older\"" : ETag);
    R = Fetch({"-sS", "-C", "-", "-o", Target.string(), WebUrl("/image.bin")});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_TRUE(ReadFile(Target) == Content) << "changed " << Changed;
    EXPECT_FALSE(fs::exists(Dir / "image.bin.part"));
    EXPECT_FALSE(fs::exists(Dir / "image.bin.part.validator"));
    EXPECT_EQ(Contains(R.Err, "the file changed on the server"), Changed) << R.Err;
  }
  // -C past the end of what is there, and -C - with nowhere to continue.
  std::ofstream(Target, std::ios::binary) << "abc";
  R = Fetch({"-sS", "-C", "10", "-o", Target.string(), WebUrl("/image.bin")});
  EXPECT_EQ(R.Exit, 33) << R.Err;
  EXPECT_EQ(ReadFile(Target), "abc");
  R = Fetch({"-sS", "-C", "-", WebUrl("/image.bin")});
  EXPECT_EQ(R.Exit, 2) << R.Err;
  EXPECT_TRUE(Contains(R.Err, "-C - continues a file")) << R.Err;
}

// A download cut short with -C keeps what came beside the target, with its validator; the next
// -C - asks for the rest with If-Range on it; without -C nothing is kept.
TEST_F(FetchLabTest, ACutDownloadIsResumedFromItsPartialFile) {
  const std::string Content = RandomBytes(200000);
  PeerServer Server([&](PeerServer::Connection &C, size_t Number) {
    std::string Request;
    if (!C.ReadRequest(&Request)) return;
    if (Number < 2) {
      C.Send("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 200000\r\n\r\n" +
             Content.substr(0, 70000));
      C.Close();
      C.Drain();
      return;
    }
    C.Send(
        "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 70000-199999/"
        "200000\r\nContent-Length: 130000\r\n\r\n" +
        Content.substr(70000));
    C.Drain();
  });
  const fs::path Target = Dir / "disk.img";
  ToolRun R = Fetch({"-sS", "-o", Target.string(), Url(Server.Port(), "/disk.img")});
  EXPECT_EQ(R.Exit, 56) << R.Err;
  EXPECT_FALSE(fs::exists(Dir / "disk.img.part")) << "kept only when asked to resume";
  R = Fetch({"-sS", "-C", "-", "-o", Target.string(), Url(Server.Port(), "/disk.img")});
  EXPECT_EQ(R.Exit, 56) << R.Err;
  EXPECT_FALSE(fs::exists(Target));
  EXPECT_TRUE(ReadFile(Dir / "disk.img.part") == Content.substr(0, 70000));
  EXPECT_EQ(ReadFile(Dir / "disk.img.part.validator"), "\"v1\"");
  R = Fetch({"-sS", "-C", "-", "-o", Target.string(), Url(Server.Port(), "/disk.img")});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_TRUE(ReadFile(Target) == Content);
  EXPECT_FALSE(fs::exists(Dir / "disk.img.part"));
  const std::vector<std::string> Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 3u);
  EXPECT_FALSE(Contains(Requests[1], "Range:"));
  EXPECT_TRUE(Contains(Requests[2], "\r\nRange: bytes=70000-\r\n")) << Requests[2];
  EXPECT_TRUE(Contains(Requests[2], "\r\nIf-Range: \"v1\"\r\n")) << Requests[2];
}

TEST_F(FetchLabTest, ARangeAnsweredWholeIsWrittenWholeAndSaysSo) {
  PeerServer Server([](PeerServer::Connection &C, size_t) {
    if (C.ReadRequest()) C.Send(Response("200 OK", "the whole body"));
    C.Drain();
  });
  const ToolRun R = Fetch({"-sS", "-r", "0-3", Url(Server.Port(), "/")});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "the whole body");
  EXPECT_TRUE(Contains(R.Err, "asked for bytes 0-3, and the server sent the whole body")) << R.Err;
}

TEST_F(FetchNginxLabTest, CredentialsAreSentAndNeverShown) {
  // nginx's workers read the password file: it and its folder are world-readable.
  chmod(Dir.c_str(), 0755);
  const std::string Hash = [] {
    std::string Out;
    if (std::FILE *P = popen("openssl passwd -apr1 -salt labsalt1 's3cret:pw'", "r")) {
      char Line[256];
      if (std::fgets(Line, sizeof Line, P) != nullptr) Out = Line;
      pclose(P);
    }
    return Out.substr(0, Out.find('\n'));
  }();
  ASSERT_FALSE(Hash.empty());
  std::ofstream(Dir / "htpasswd") << "lab:" << Hash << "\n";
  chmod((Dir / "htpasswd").c_str(), 0644);
  StartNginx("    location /private/ { auth_basic \"lab\"; auth_basic_user_file " +
             (Dir / "htpasswd").string() + "; }\n");
  fs::create_directories(Web.Root() / "private");
  chmod((Web.Root() / "private").c_str(), 0755);
  Web.WriteFile("private/kernel", "vmlinuz");
  const std::string Port = std::to_string(Web.Port());
  struct Case {
    const char *What;
    std::vector<std::string> Args;
    std::string Out;
    std::string Says;
  };
  const std::vector<Case> Cases = {
      {"-u", {"-u", "lab:s3cret:pw", WebUrl("/private/kernel")}, "vmlinuz", ""},
      {"in the URL",
       {"http://lab:s3cret%3Apw@127.0.0.1:" + Port + "/private/kernel"},
       "vmlinuz",
       ""},
      {"-u over the URL's",
       {"-u", "lab:s3cret:pw", "http://lab:wrong@127.0.0.1:" + Port + "/private/kernel"},
       "vmlinuz",
       ""},
      {"a wrong password",
       {"-o", "/dev/null", "-u", "lab:wrong", WebUrl("/private/kernel")},
       "",
       "HTTP 401: the server refused the credentials"},
      {"none", {"-o", "/dev/null", WebUrl("/private/kernel")}, "", "(-u USER:PASSWORD)"},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args = C.Args;
    Args.insert(Args.begin(), "-S");
    const ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, 0) << C.What << ": " << R.Err;
    EXPECT_EQ(R.Out, C.Out) << C.What << ": " << R.Err;
    if (!C.Says.empty()) EXPECT_TRUE(Contains(R.Err, C.Says)) << C.What << ": " << R.Err;
  }
  // -v and --trace show the field masked; a failure's message masks the URL's password.
  for (const char *Verbosity : {"-v", "--trace"}) {
    const ToolRun R = Fetch({Verbosity, "-o", "/dev/null",
                             "http://lab:s3cret%3Apw@127.0.0.1:" + Port + "/private/kernel"});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_TRUE(Contains(R.Err, "> Authorization: Basic ***")) << R.Err;
    EXPECT_FALSE(Contains(R.Err, "s3cret")) << R.Err;
    EXPECT_FALSE(Contains(R.Err, "bGFiOnMzY3JldDpwdw")) << R.Err;  // the base64 of them
  }
  // A message of a URL as given (refused before it was checked) masks the password; one of
  // the URL as sent has none to mask.
  const ToolRun Malformed = Fetch({"-sS", "http://lab:s3cret@127.0.0.1:99999/"});
  EXPECT_EQ(Malformed.Exit, 3) << Malformed.Err;
  EXPECT_TRUE(Contains(Malformed.Err, "http://lab:***@127.0.0.1:99999/")) << Malformed.Err;
  const ToolRun Refused =
      Fetch({"-sS", "http://lab:s3cret@127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/"});
  EXPECT_EQ(Refused.Exit, 7) << Refused.Err;
  for (const ToolRun *R : {&Malformed, &Refused})
    EXPECT_FALSE(Contains(R->Err, "s3cret")) << R->Err;
}

// Credentials and a -H Authorization go with a redirect to the same origin, never to another
// host (127.0.0.1 and localhost are two, as they are to curl).
TEST_F(FetchLabTest, CredentialsStayWithTheirOrigin) {
  std::atomic<uint16_t> Port = 0;
  PeerServer Server([&](PeerServer::Connection &C, size_t) {
    std::string Request;
    while (C.ReadRequest(&Request)) {
      if (Contains(Request, "GET /same ")) {
        C.Send(Response("302 Found", "", "Location: /landed\r\n"));
      } else if (Contains(Request, "GET /other ")) {
        C.Send(
            Response("302 Found", "",
                     "Location: http://localhost:" + std::to_string(Port.load()) + "/landed\r\n"));
      } else {
        C.Send(Response("200 OK", "landed"));
      }
    }
  });
  Port = Server.Port();
  for (const bool Other : {false, true}) {
    const size_t Before = Server.Requests().size();
    const ToolRun R = Fetch({"-sSL", "-u", "lab:pw", "-H", "Cookie: c=1", "--resolve",
                             "localhost:" + std::to_string(Port.load()) + ":127.0.0.1",
                             Url(Port, Other ? "/other" : "/same")});
    EXPECT_EQ(R.Exit, 0) << R.Err;
    EXPECT_EQ(R.Out, "landed");
    const std::vector<std::string> Requests = Server.Requests();
    ASSERT_EQ(Requests.size(), Before + 2);
    EXPECT_TRUE(Contains(Requests[Before], "Authorization: Basic bGFiOnB3\r\n"));
    EXPECT_EQ(Contains(Requests[Before + 1], "Authorization:"), !Other) << Requests[Before + 1];
    EXPECT_EQ(Contains(Requests[Before + 1], "Cookie:"), !Other) << Requests[Before + 1];
  }
}

// --resolve sends the connection to the address given for that host and port; the Host field
// keeps the name. An entry for another port does not apply.
TEST_F(FetchLabTest, ResolveGivesTheAddressOfANameOnOnePort) {
  PeerServer Server([](PeerServer::Connection &C, size_t) {
    if (C.ReadRequest()) C.Send(Response("200 OK", "by name"));
    C.Drain();
  });
  const std::string Name = "lab-server.test:" + std::to_string(Server.Port());
  ToolRun R = Fetch({"-sS", "--resolve", Name + ":127.0.0.1", "http://" + Name + "/x"});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "by name");
  ASSERT_EQ(Server.Requests().size(), 1u);
  EXPECT_TRUE(Contains(Server.Requests()[0], "\r\nHost: " + Name + "\r\n"));
  // No DNS server answers here (nothing listens on it): the name is not found.
  const std::string NoDns = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  R = Fetch(
      {"-sS", "--dns", NoDns, "--resolve", "lab-server.test:1:127.0.0.1", "http://" + Name + "/x"});
  EXPECT_EQ(R.Exit, 6) << R.Err;
  R = Fetch({"-sS", "--resolve", "lab-server.test:80", "http://" + Name + "/x"});
  EXPECT_EQ(R.Exit, 2) << R.Err;
}

TEST_F(FetchLabTest, DataOptionsAsCurlSendsThem) {
  const fs::path Form = Dir / "form.txt";
  std::ofstream(Form, std::ios::binary) << "a=1\r\n&b=2\n";
  struct Case {
    const char *What;
    std::vector<std::string> Args;
    std::string RequestLine;
    std::vector<std::string> Has;
    std::vector<std::string> HasNot;
  };
  const std::vector<Case> Cases = {
      {"-d is a form",
       {"-d", "a=1"},
       "POST /p HTTP/1.1",
       {"Content-Type: application/x-www-form-urlencoded\r\n", "\r\n\r\na=1"},
       {}},
      {"-H gives the type",
       {"-H", "Content-Type: text/plain", "-d", "x"},
       "POST /p HTTP/1.1",
       {"Content-Type: text/plain\r\n"},
       {"x-www-form-urlencoded"}},
      {"-d @FILE drops CR and LF",
       {"-d", "@" + Form.string()},
       "POST /p HTTP/1.1",
       {"Content-Length: 7\r\n", "\r\n\r\na=1&b=2"},
       {}},
      {"--data-binary keeps them",
       {"--data-binary", "@" + Form.string()},
       "POST /p HTTP/1.1",
       {"Content-Length: 10\r\n", "\r\n\r\na=1\r\n&b=2\n",
        "Content-Type: application/x-www-form-urlencoded\r\n"},
       {}},
      {"two -d join with &",
       {"-d", "a=1", "-d", "b=2"},
       "POST /p HTTP/1.1",
       {"\r\n\r\na=1&b=2"},
       {}},
      {"-G puts them in the query",
       {"-G", "-d", "a=1", "-d", "b=2"},
       "GET /p?a=1&b=2 HTTP/1.1",
       {},
       {"Content-Length:", "Content-Type:"}},
  };
  for (const Case &C : Cases) {
    PeerServer Server([](PeerServer::Connection &C, size_t) {
      if (C.ReadRequest()) C.Send(Response("200 OK", "ok"));
      C.Drain();
    });
    std::vector<std::string> Args = C.Args;
    Args.insert(Args.end(), {"-sS", Url(Server.Port(), "/p")});
    const ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, 0) << C.What << ": " << R.Err;
    ASSERT_EQ(Server.Requests().size(), 1u) << C.What;
    const std::string Request = Server.Requests()[0];
    EXPECT_TRUE(Request.starts_with(C.RequestLine + "\r\n")) << C.What << ": " << Request;
    for (const std::string &Piece : C.Has)
      EXPECT_TRUE(Contains(Request, Piece)) << C.What << ": " << Request;
    for (const std::string &Piece : C.HasNot)
      EXPECT_FALSE(Contains(Request, Piece)) << C.What << ": " << Request;
  }
}

// -I -L prints the header block of every response of the chain, as curl does.
TEST_F(FetchLabTest, HeadWithLocationShowsEveryHeaderBlock) {
  PeerServer Server([](PeerServer::Connection &C, size_t) {
    std::string Request;
    while (C.ReadRequest(&Request)) {
      C.Send(Contains(Request, "HEAD /start ") ? "HTTP/1.1 301 Moved\r\nLocation: /end\r\n"
                                                 "Content-Length: 0\r\n\r\n"
                                               : "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n");
    }
  });
  const ToolRun R = Fetch({"-sSIL", Url(Server.Port(), "/start")});
  EXPECT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out,
            "HTTP 301\r\nLocation: /end\r\nContent-Length: 0\r\n\r\n"
            "HTTP 200\r\nContent-Length: 9\r\n\r\n");
}

// A DNS server on 127.0.0.1 that answers every query with one RCODE and nothing else.
class RcodeDnsServer {
 public:
  explicit RcodeDnsServer(uint8_t Rcode) : Rcode_(Rcode) {
    Fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Addr;
    if (Fd_ < 0 || bind(Fd_, reinterpret_cast<sockaddr *>(&Addr), sizeof Addr) != 0 ||
        getsockname(Fd_, reinterpret_cast<sockaddr *>(&Addr), &Length) != 0) {
      return;
    }
    Port_ = ntohs(Addr.sin_port);
    Thread_ = std::thread([this] {
      while (!Stopping_) {
        pollfd P{Fd_, POLLIN, 0};
        if (poll(&P, 1, 20) <= 0) continue;
        uint8_t Packet[512];
        sockaddr_in From{};
        socklen_t FromLength = sizeof From;
        const ssize_t Got = recvfrom(Fd_, Packet, sizeof Packet, 0,
                                     reinterpret_cast<sockaddr *>(&From), &FromLength);
        if (Got < 12) continue;
        Packet[2] |= 0x80;                                              // a response
        Packet[3] = static_cast<uint8_t>((Packet[3] & 0xF0) | Rcode_);  // with the RCODE
        sendto(Fd_, Packet, static_cast<size_t>(Got), 0, reinterpret_cast<sockaddr *>(&From),
               FromLength);
      }
    });
  }
  ~RcodeDnsServer() {
    Stopping_ = true;
    if (Thread_.joinable()) Thread_.join();
    if (Fd_ >= 0) close(Fd_);
  }
  uint16_t Port() const { return Port_; }

 private:
  uint8_t Rcode_;
  int Fd_ = -1;
  uint16_t Port_ = 0;
  std::atomic<bool> Stopping_{false};
  std::thread Thread_;
};

TEST_F(FetchLabTest, ADnsRefusalOrServerFailureIsNamed) {
  for (const auto &[Rcode, Says] : {std::pair<uint8_t, const char *>{5, "REFUSED"},
                                    std::pair<uint8_t, const char *>{2, "SERVFAIL"}}) {
    RcodeDnsServer Dns(Rcode);
    const std::string Server = "127.0.0.1:" + std::to_string(Dns.Port());
    const ToolRun R = Fetch({"-sS", "--dns", Server, "http://boot.lab.test/"});
    EXPECT_EQ(R.Exit, 6) << R.Err;
    EXPECT_TRUE(Contains(
        R.Err, "could not resolve boot.lab.test (DNS " + Server + ": the server answered " + Says))
        << R.Err;
  }
}

// -v times each milestone from the URL's start: the body's end comes after its wait.
TEST_F(FetchLabTest, VerboseTimesTheBodyWhenItEnds) {
  PeerServer Server([](PeerServer::Connection &C, size_t) {
    if (!C.ReadRequest()) return;
    C.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    C.Send("late");
    C.Drain();
  });
  const ToolRun R = Fetch({"-v", Url(Server.Port(), "/")});
  EXPECT_EQ(R.Out, "late");
  const size_t Done = R.Err.find(" s] Body done: 4 bytes");
  ASSERT_NE(Done, std::string::npos) << R.Err;
  const size_t Open = R.Err.rfind('[', Done);
  EXPECT_GE(std::stod(R.Err.substr(Open + 1, Done - Open - 1)), 0.15) << R.Err;
}

}  // namespace
}  // namespace quilvane::test
