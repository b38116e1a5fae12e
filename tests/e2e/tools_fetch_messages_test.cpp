// What quilvane fetch says when something goes wrong, and the exit status it gives: one table,
// each row against a server of its own on loopback (or none), the words checked as well as the
// number.
#include <sys/socket.h>

#include "tests/e2e/fetch_command_fixture.h"
#include "tests/support/dnsmasq.h"
#include "tests/support/loopback.h"
#include "tests/support/nginx.h"
#include "tests/support/script_server.h"
#include "tests/support/test_certs.h"

namespace quilvane::test {
namespace {

// A listener whose queue is full: a connection to it is never accepted nor refused.
class FullListener {
 public:
  // Binding with port 0 lets the kernel choose a free port, and getsockname reads it back. Four
  // connections then take up the queue that nothing here ever accepts from, so a later client's
  // connect stays pending until its own time-out.
  FullListener() {
    Fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof Addr;
    bind(Fd_, reinterpret_cast<sockaddr *>(&Addr), sizeof Addr);
    // A backlog of 0 can still admit a connection on Linux, so the listener alone would not be
    // full; the fillers below use up what room there is.
    listen(Fd_, 0);
    // This overwrites Addr with the port the kernel chose. The fillers connect through the same
    // Addr, so it has to come before the loop.
    getsockname(Fd_, reinterpret_cast<sockaddr *>(&Addr), &Length);
    Port_ = ntohs(Addr.sin_port);
    for (int I = 0; I < 4; I++) {
      // Non-blocking, because once the queue is full a blocking connect would hang the
      // constructor. The result of connect is not looked at: a filler may be connected or still
      // pending.
      const int C = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(C, reinterpret_cast<sockaddr *>(&Addr), sizeof Addr);
      Fillers_.push_back(C);
    }
  }
  ~FullListener() {
    for (int C : Fillers_) close(C);
    close(Fd_);
  }
  uint16_t Port() const { return Port_; }

 private:
  int Fd_ = -1;
  uint16_t Port_ = 0;
  // Held open until the destructor, since closing them early would stop them holding their places
  // in the queue.
  std::vector<int> Fillers_;
};

class FetchMessagesTest : public FetchCommandTest {
 protected:
  // An nginx over HTTPS with this certificate and these protocol versions, serving /page.
  std::string Https(const IssuedCertificate &Certificate, const std::string &Protocols) {
    // The reference is into the vector and is good only until the next emplace_back, so it is not
    // kept beyond this call. The Nginx itself sits behind a unique_ptr and does not move when the
    // vector grows.
    auto &Server = Servers_.emplace_back(std::make_unique<Nginx>());
    NginxOptions Options;
    Options.CertificatePem = Certificate.ChainPem;
    Options.KeyPem = Certificate.PrivateKeyPem;
    Options.Protocols = Protocols;
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a string cannot do.
    EXPECT_EQ(Server->Start(Options), "");
    Server->WriteFile("page", "secret");
    return "https://127.0.0.1:" + std::to_string(Server->Port()) + "/page";
  }

  // Owned by the fixture, so each server outlives the call to Https that started it and is there
  // when the table runs.
  std::vector<std::unique_ptr<Nginx>> Servers_;
};

TEST_F(FetchMessagesTest, EachFailureHasItsExitStatusAndSaysWhatWentWrong) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  TestCa Ca;
  const std::string CaFile = (Dir / "ca.pem").string();
  WriteTextFile(CaFile, Ca.CertificatePem());
  CertificateOptions Good;
  Good.IpAddresses = {"127.0.0.1"};
  CertificateOptions OtherName;
  OtherName.DnsNames = {"other.example"};
  // Copied from Good so that the address still matches and only the dates are wrong: both offsets
  // are negative, so the validity ended before now.
  CertificateOptions Expired = Good;
  Expired.NotBeforeOffset = -7200;
  Expired.NotAfterOffset = -3600;
  // Its certificate is never written to CaFile. The server gets the same options as Good, which
  // leaves the issuer as the only reason to fail.
  TestCa Stranger("Stranger CA");
  const std::string GoodUrl = Https(Ca.Issue(Good), "TLSv1.2 TLSv1.3");
  const std::string OtherNameUrl = Https(Ca.Issue(OtherName), "TLSv1.2 TLSv1.3");
  const std::string ExpiredUrl = Https(Ca.Issue(Expired), "TLSv1.2 TLSv1.3");
  const std::string StrangerUrl = Https(Stranger.Issue(Good), "TLSv1.2 TLSv1.3");
  // The row for this server offers only an ECDHE_ECDSA suite of TLS 1.2, so no version is left in
  // common with a server limited to 1.3. With Tls12Url the version can match, and the failure
  // moves on to the suites.
  const std::string Tls13Url = Https(Ca.Issue(Good), "TLSv1.3");
  const std::string Tls12Url = Https(Ca.Issue(Good), "TLSv1.2");

  Nginx Web;
  ASSERT_EQ(Web.Start(), "");
  Web.WriteFile("page", "plain");
  ScriptServer Silent, Cut;
  Silent.NextConnection().AwaitRequest();  // never answers
  // Promises 100 bytes, sends the 4 of "part" and closes, hence "4 of 100 bytes came" with a FIN
  // as the cause.
  Cut.NextConnection()
      .AwaitRequest()
      .Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart")
      .Close();
  ASSERT_EQ(Silent.Start(), "");
  ASSERT_EQ(Cut.Start(), "");
  // Serves both the plain row that waits for a header and the https row, where the unanswered
  // bytes are the client's side of the handshake.
  PeerServer Mute([](PeerServer::Connection &C, size_t) { C.Drain(); });  // takes, never says
  // The same reply as Cut but with the connection left open, so the body ends by a time-out and
  // not by a FIN. Two rows use it, one for --max-time and one for --timeout.
  PeerServer Stalls([](PeerServer::Connection &C, size_t) {
    if (C.ReadRequest()) C.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
    C.Drain();
  });
  FullListener Full;
  Dnsmasq Names(Dnsmasq::Settings{});
  ASSERT_TRUE(Names.Running()) << Names.Error();
  const std::string Dns = "127.0.0.1:" + std::to_string(Names.Port());
  // Taken after the servers above have their ports, and no server is started later in this test
  // that could claim it.
  const uint16_t Closed = FreeLoopbackPort();
  const std::string Port = std::to_string(Web.Port());
  const std::string LongPath = "/" + std::string(300, 'x') + "/end";

  struct Case {
    const char *What;
    std::vector<std::string> Args;
    int Exit;
    // Each piece must occur somewhere in standard error, in no set order. An empty list would
    // check the exit status alone.
    std::vector<std::string> Says;
  };
  // Built after the servers because the rows hold their ports as text. --timeout counts
  // milliseconds of silence (300 gives "300 ms"), while --max-time and --connect-timeout take
  // seconds (0.5 gives "0.5 s").
  const std::vector<Case> Cases = {
      {"an unsupported protocol", {"htp://x/"}, 1, {"protocol \"htp\" is not supported"}},
      {"ftp", {"ftp://127.0.0.1/"}, 1, {"protocol \"ftp\" is not supported"}},
      {"no scheme", {"ftp//nothing"}, 3, {"no scheme: a URL starts with http:// or https://"}},
      {"a port out of range",
       {"http://127.0.0.1:99999/"},
       3,
       {"port 99999 is not a number from 1 to 65535"}},
      {"an unbalanced bracket", {"http://[::1/"}, 3, {"an unmatched '['"}},
      {"no host", {"http:///path"}, 3, {"no host"}},
      {"-6 and an IPv4 literal",
       {"-6", "http://127.0.0.1:" + Port + "/page"},
       3,
       {"-6 asks for IPv6, and 127.0.0.1 is an IPv4 address"}},
      {"an unknown option",
       {"--bogus", "http://127.0.0.1/"},
       2,
       {"quilvane: option --bogus is unknown\n", "try 'quilvane fetch --help'"}},
      {"no URL", {}, 2, {"fetch needs at least one URL"}},
      {"no such name",
       {"--dns", Dns, "http://nowhere.test/"},
       6,
       {"could not resolve nowhere.test (DNS " + Dns + ": no such name"}},
      {"-6 without an IPv6 DNS server",
       {"-6", "--dns", Dns, "http://nowhere.test/"},
       6,
       {"could not resolve nowhere.test: no IPv6 DNS server is known", "--dns"}},
      {"IPv6 DNS servers for an IPv4 instance",
       {"--dns", "[::1]:" + std::to_string(Closed), "http://nowhere.test/"},
       6,
       {"the --dns servers given are IPv6", "(add -6)"}},
      {"a header that never comes",
       {"--timeout", "300", Url(Mute.Port(), "/")},
       28,
       {"timed out waiting for the response header: nothing came for 300 ms"}},
      {"a body that stalls past --max-time",
       {"--max-time", "0.5", Url(Stalls.Port(), "/")},
       28,
       {"timed out after 0.5 s (--max-time) waiting for the body (4 bytes came)"}},
      {"a body that stalls",
       {"--timeout", "300", Url(Stalls.Port(), "/")},
       28,
       {"the body ended early: 4 of 100 bytes came: timed out waiting for the body"}},
      {"nothing listening",
       {Url(Closed, "/")},
       7,
       {"could not connect to 127.0.0.1 port " + std::to_string(Closed) +
        ": EFI_CONNECTION_REFUSED"}},
      {"no CA configured", {GoodUrl}, 35, {"no CA certificate is configured", "--cacert"}},
      {"a certificate for another name",
       {"--cacert", CaFile, OtherNameUrl},
       35,
       {"does not verify: IP address mismatch", "subject CN=localhost",
        "issuer CN=Quilvane Test CA", "checked for 127.0.0.1"}},
      {"an expired certificate",
       {"--cacert", CaFile, ExpiredUrl},
       35,
       {"does not verify: certificate has expired", "valid "}},
      {"an untrusted CA",
       {"--cacert", CaFile, StrangerUrl},
       35,
       {"does not verify: unable to get local issuer certificate", "issuer CN=Stranger CA"}},
      {"no shared version",
       {"--cacert", CaFile, "--ciphers", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", Tls13Url},
       35,
       {"share no TLS version"}},
      {"no shared cipher suite",
       {"--cacert", CaFile, "--ciphers", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", Tls12Url},
       35,
       {"share no cipher suite", "--ciphers"}},
      {"a TLS handshake that never finishes",
       {"--cacert", CaFile, "--connect-timeout", "0.5",
        "https://127.0.0.1:" + std::to_string(Mute.Port()) + "/"},
       28,
       {"timed out after 0.5 s (--connect-timeout) during the TLS handshake"}},
      {"a connection that is never accepted",
       {"--connect-timeout", "0.3", Url(Full.Port(), "/")},
       28,
       {"timed out after 0.3 s (--connect-timeout) connecting to 127.0.0.1 port " +
        std::to_string(Full.Port())}},
      {"a server that never answers",
       {"--max-time", "0.5", Url(Silent.Port(), "/")},
       28,
       {"timed out after 0.5 s (--max-time) waiting for the response header"}},
      {"a body cut short",
       {Url(Cut.Port(), "/")},
       56,
       {"the body ended early: 4 of 100 bytes came (EFI_CONNECTION_FIN"}},
      {"-f and a 404",
       {"-f", Url(Web.Port(), "/missing")},
       22,
       {"EFI_HTTP_ERROR (the server answered with an error status: 404)"}},
      {"a long URL", {Url(Closed, LongPath)}, 7, {"...", "x/end: could not connect"}},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args = C.Args;
    // -s would drop the messages the rows look for; -S brings errors back. The row without a URL
    // therefore runs with -sS alone.
    Args.insert(Args.begin(), "-sS");
    ToolRun R = Fetch(Args);
    EXPECT_EQ(R.Exit, C.Exit) << C.What << ": " << R.Err;
    for (const std::string &Piece : C.Says) {
      EXPECT_TRUE(Contains(R.Err, Piece)) << C.What << ": wants '" << Piece << "' in " << R.Err;
    }
    // Checked for each row, but only the long URL holds 300 x's in a row; its message must keep
    // the tail "x/end" without the whole run.
    EXPECT_FALSE(Contains(R.Err, std::string(300, 'x'))) << C.What << ": URLs are shortened";
  }

  // -s alone keeps the status and drops the words; the trusted fetch works.
  ToolRun Quiet = Fetch({"-s", Url(Closed, "/")});
  EXPECT_EQ(Quiet.Exit, 7);
  EXPECT_EQ(Quiet.Err, "");
  // The table fetches this URL without --cacert and gets 35. Success here shows that the server
  // and CaFile are in order, so the other certificate rows fail for their own reasons.
  ToolRun Trusted = Fetch({"-sS", "--cacert", CaFile, GoodUrl});
  EXPECT_EQ(Trusted.Exit, 0) << Trusted.Err;
  // The HTTPS servers hold "secret" and the plain one "plain", so the body also shows which kind
  // answered.
  EXPECT_EQ(Trusted.Out, "secret");
}

}  // namespace
}  // namespace quilvane::test
