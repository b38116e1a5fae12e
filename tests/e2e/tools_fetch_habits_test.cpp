// quilvane fetch for daily use: what -v, --trace, -w, -I and --fail-early show, IPv6 literals
// and the -6 name example of the README, and --help.
#include <sstream>

#include "tests/e2e/fetch_command_fixture.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/nginx.h"
#include "tests/support/script_server.h"
#include "tests/support/test_certs.h"

namespace quilvane::test {
namespace {

// Reading stops at the first piece that is not a number, so "0.1 x 0.2" gives one value. Callers
// check the count to notice malformed output.
std::vector<double> Numbers(const std::string &Text) {
  std::vector<double> Out;
  std::istringstream In(Text);
  for (double Value; In >> Value;) Out.push_back(Value);
  return Out;
}

TEST_F(FetchCommandTest, VerboseShowsTheAddressTheLinesAndTheTlsSession) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  TestCa Ca;
  WriteTextFile((Dir / "ca.pem").string(), Ca.CertificatePem());
  CertificateOptions Options;
  // The address entry is what matches the host in the URL. The common name stays at its default,
  // which the verbose output below shows as CN=localhost.
  Options.IpAddresses = {"127.0.0.1"};
  const IssuedCertificate Certificate = Ca.Issue(Options);
  Nginx Server;
  NginxOptions Tls;
  Tls.CertificatePem = Certificate.ChainPem;
  Tls.KeyPem = Certificate.PrivateKeyPem;
  ASSERT_EQ(Server.Start(Tls), "");
  Server.WriteFile("page", "secret");
  const std::string Page = "https://127.0.0.1:" + std::to_string(Server.Port()) + "/page";
  // The page is asked for twice in one run so that the second fetch can show the connection being
  // used again.
  ToolRun R = Fetch({"-v", "--cacert", (Dir / "ca.pem").string(), Page, Page});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "secretsecret");
  const std::string Port = std::to_string(Server.Port());
  // Each piece is looked for on its own, so the loop does not check their order. Pieces that begin
  // with "]" start at the end of the time stamp, which leaves the varying time out of the
  // comparison.
  for (const std::string &Line :
       {"] Trying 127.0.0.1 port " + Port + "\n", "] Connected to 127.0.0.1 port " + Port + "\n",
        std::string("] TLS handshake done: TLSv1.3, TLS_"),
        std::string("*   server certificate: subject CN=localhost; issuer CN=Quilvane Test CA"),
        std::string("\n> GET /page HTTP/1.1\n> Host: 127.0.0.1:") + Port + "\n",
        std::string("> Accept: */*\n>\n"), std::string("\n< HTTP 200\n"),
        std::string("< Content-Length: 6\n"), std::string("] Body done: 6 bytes\n"),
        "] Re-using the connection to 127.0.0.1 port " + Port + "\n"}) {
    EXPECT_TRUE(Contains(R.Err, Line)) << "wants '" << Line << "' in " << R.Err;
  }
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. It also requires the first milestone to fall within the first second.
  EXPECT_EQ(R.Err.rfind("* [0.", 0), 0u) << "milestones carry their time: " << R.Err;
  EXPECT_FALSE(Contains(R.Err, "token ")) << "token lines are --trace's";

  // -w: the times of one HTTPS fetch come in their order.
  ToolRun W = Fetch({"-s", "--cacert", (Dir / "ca.pem").string(), "-o", "/dev/null", "-w",
                     "%{time_namelookup} %{time_connect} %{time_appconnect} "
                     "%{time_starttransfer} %{time_total}",
                     Page});
  ASSERT_EQ(W.Exit, 0) << W.Err;
  const std::vector<double> Times = Numbers(W.Out);
  ASSERT_EQ(Times.size(), 5u) << W.Out;
  // Times[0], the name lookup, is not checked, as the URL holds an address and there is no name to
  // resolve. The handshake must end strictly after the connect, while the later times may be equal
  // to the one before them.
  EXPECT_GT(Times[1], 0) << W.Out;
  EXPECT_GT(Times[2], Times[1]) << W.Out;
  EXPECT_GE(Times[3], Times[2]) << W.Out;
  EXPECT_GE(Times[4], Times[3]) << W.Out;
}

TEST_F(FetchCommandTest, TraceCountsTheBytesOfEachBodyPiece) {
  ScriptServer Server;
  Server.NextConnection().AwaitRequest().Send(
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
  ASSERT_EQ(Server.Start(), "");
  // A buffer of 4 splits the 10 bytes into pieces of 4, 4 and 2, so the running totals are 4, 8
  // and 10. The lines below check the second and third piece and the final count of 3.
  ToolRun R = Fetch({"--trace", "--buffer", "4", Url(Server.Port(), "/t")});
  ASSERT_EQ(R.Exit, 0) << R.Err;
  EXPECT_EQ(R.Out, "0123456789");
  // The new string hides the fixture's Url method, even within its own initializer, so the call
  // has to go through this.
  const std::string Url = this->Url(Server.Port(), "/t");
  for (const std::string &Line :
       {std::string("notify TcpConnect EFI_SUCCESS\n"), "token request " + Url + " EFI_SUCCESS\n",
        "token response " + Url + " EFI_SUCCESS HTTP 200\n",
        "token body " + Url + " EFI_SUCCESS piece of 4 bytes (8 so far)\n",
        "token body " + Url + " EFI_SUCCESS piece of 2 bytes (10 so far)\n",
        "token body " + Url + " EFI_SUCCESS end of body: 10 bytes in 3 pieces\n"}) {
    EXPECT_TRUE(Contains(R.Err, Line)) << "wants '" << Line << "' in " << R.Err;
  }
}

TEST_F(FetchCommandTest, WriteOutGivesCurlsVariablesAfterEachUrl) {
  ScriptServer Server;
  // One connection serves the whole run: the redirect from /a, its target /b, and then the 404 for
  // /c.
  Server.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n")
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")
      .AwaitRequest()
      .Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(Server.Start(), "");
  const std::string Port = std::to_string(Server.Port());
  // Each URL has its own -o, and the format is printed once per URL. The doubled backslash hands
  // the tool a literal \n, which it turns into a newline itself; %% becomes a single percent sign,
  // and the unknown variable expands to nothing apart from a warning.
  ToolRun R = Fetch({"-sSLf", "-o", "/dev/null", "-o", "/dev/null", "-w",
                     "%{http_code} %{size_download} %{num_redirects} %{exitcode} "
                     "%{remote_ip}:%{remote_port} %{url} %{url_effective}%{nope} 100%%\\n",
                     Url(Server.Port(), "/a"), Url(Server.Port(), "/c")});
  EXPECT_EQ(R.Exit, 22) << R.Err;
  // For /a the values describe the end of the redirect: code 200, 5 bytes, 1 redirect, exit code
  // 0, with /a as the given URL and /b as the effective one. For /c, -f turns the 404 into exit
  // code 22, which is also the exit status of the whole run.
  EXPECT_EQ(R.Out, "200 5 1 0 127.0.0.1:" + Port + " " + Url(Server.Port(), "/a") + " " +
                       Url(Server.Port(), "/b") + " 100%\n404 0 0 22 127.0.0.1:" + Port + " " +
                       Url(Server.Port(), "/c") + " " + Url(Server.Port(), "/c") + " 100%\n");
  EXPECT_TRUE(Contains(R.Err, "unknown variable %{nope}")) << R.Err;
}

TEST_F(FetchCommandTest, HeadPrintsTheHeaderBlockAndFailEarlyStopsAtTheFirstFailure) {
  ScriptServer Server, Other;
  // The header announces 5 bytes and none follow, as is right for a HEAD response. The tool must
  // finish without waiting for them.
  Server.NextConnection().AwaitRequest().Send(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n");
  // An answer for /ok stands ready, so the empty output further down comes from --fail-early and
  // not from a server with nothing to say.
  Other.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(Server.Start(), "");
  ASSERT_EQ(Other.Start(), "");
  ToolRun Head = Fetch({"-sI", Url(Server.Port(), "/h")});
  EXPECT_EQ(Head.Exit, 0) << Head.Err;
  // The first line is the tool's own "HTTP 200", not the status line the server sent; the headers
  // follow in the order received.
  EXPECT_EQ(Head.Out, "HTTP 200\r\nContent-Length: 5\r\nX-A: 1\r\n\r\n");
  ToolRun Early =
      Fetch({"-sf", "--fail-early", Url(Other.Port(), "/missing"), Url(Other.Port(), "/ok")});
  EXPECT_EQ(Early.Exit, 22);
  EXPECT_EQ(Early.Out, "");
  const auto Seen = Other.Received();
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_FALSE(Contains(Seen[0], "GET /ok")) << "never asked for";
}

// An IPv6 literal needs no -6, and one run may mix both families; -6 resolves names through
// an IPv6 DNS server, as the README's example does.
TEST_F(FetchCommandTest, ABracketedLiteralSelectsIpv6AndMinus6ResolvesThroughAnIpv6Server) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  Nginx Server;
  ASSERT_EQ(Server.Start(), "");
  Server.WriteFile("one.txt", "one");
  const std::string Port = std::to_string(Server.Port());
  // The order IPv6, IPv4, IPv6 makes the run change family twice, and -6 is not given.
  ToolRun Mixed =
      Fetch({"-sS", "http://[::1]:" + Port + "/one.txt", "http://127.0.0.1:" + Port + "/one.txt",
             "http://[::1]:" + Port + "/one.txt"});
  EXPECT_EQ(Mixed.Exit, 0) << Mixed.Err;
  EXPECT_EQ(Mixed.Out, "oneoneone");

  Dnsmasq::Settings Records;
  // The name has only an IPv6 address, so the fetch cannot succeed over IPv4. The DNS server is
  // itself reached at [::1], with its port after the bracket.
  Records.Records = {{"boot.test", {"::1"}}};
  Dnsmasq Names(Records);
  ASSERT_TRUE(Names.Running()) << Names.Error();
  ToolRun Named = Fetch({"-sS", "--dns", "[::1]:" + std::to_string(Names.Port()), "-6",
                         "http://boot.test:" + Port + "/one.txt"});
  EXPECT_EQ(Named.Exit, 0) << Named.Err;
  EXPECT_EQ(Named.Out, "one");
}

TEST_F(FetchCommandTest, RemoteNameComesFromTheUrlGivenWhereverItLeads) {
  ScriptServer Server;
  Server.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 302 Found\r\nLocation: /elsewhere/moved.bin\r\nContent-Length: 0\r\n\r\n")
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_EQ(Server.Start(), "");
  const fs::path Here = fs::current_path();
  // -O writes into the current folder, which belongs to the whole process, so it is changed just
  // for this run and put back before the checks.
  fs::current_path(Dir);
  ToolRun R = Fetch({"-sSLO", Url(Server.Port(), "/dir/boot.img")});
  fs::current_path(Here);
  EXPECT_EQ(R.Exit, 0) << R.Err;
  // The file is named after the last part of the URL given, boot.img, although the bytes came from
  // /elsewhere/moved.bin.
  EXPECT_EQ(ReadFile(Dir / "boot.img"), "body");
  EXPECT_FALSE(fs::exists(Dir / "moved.bin"));
}

TEST_F(FetchCommandTest, HelpListsTheOptionsAndTheExitStatuses) {
  ToolRun R = Fetch({"--help"});
  EXPECT_EQ(R.Exit, 0);
  // Only fragments are compared, so the rest of the help text can be reworded without breaking the
  // test.
  for (const char *Piece : {"-o, --output FILE", "-w, --write-out FORMAT", "--connect-timeout",
                            "--fail-early", "2 usage error", "23 output not written"}) {
    EXPECT_TRUE(Contains(R.Out, Piece)) << Piece;
  }
}

}  // namespace
}  // namespace quilvane::test
