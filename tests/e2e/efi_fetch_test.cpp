// QuilvaneFetch.efi loaded by our PE loader, against servers on loopback through the loaded
// Quilvane.efi: files compared byte for byte, the command line from the load options and from
// the shell's parameters, and the statuses it returns and names when something goes wrong.
#include <random>

#include "tests/e2e/efi_fetch_fixture.h"
#include "tests/e2e/https_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/script_server.h"
#include "tests/support/test_certs.h"

namespace quilvane::test {
namespace {

bool Contains(const std::string &Text, const std::string &Piece) {
  return Text.find(Piece) != std::string::npos;
}

// Path is appended as it stands, so it must bring its own leading slash.
std::string Url(uint16_t Port, const std::string &Path) {
  return "http://127.0.0.1:" + std::to_string(Port) + Path;
}

// The plainest path through the application: one URL and one -o, with the command line in the load
// options. The body is checked on the volume and the progress line on the console.
TEST_F(EfiFetchTest, WritesAFileByteForByteWithAProgressLine) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  Nginx Server;
  // Start returns its failure as text; an empty string means that nginx is up.
  ASSERT_EQ(Server.Start(), "");
  // 716813 bytes, 13 more than a whole number of KiB. The comparison below catches a lost tail,
  // while the progress line still rounds the size to 700.0 KiB.
  const std::string Content = RandomBytes(700 * 1024 + 13, 16);
  Server.WriteFile("boot.img", Content);
  const AppRun R = Run("QuilvaneFetch.efi -o boot.img " + Url(Server.Port(), "/boot.img"));
  ASSERT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two binary
  // strings of 700 KiB.
  EXPECT_TRUE(Read("boot.img") == Content) << "the file differs from what was served";
  EXPECT_TRUE(Contains(R.Console, "boot.img  100%")) << R.Console;
  EXPECT_TRUE(Contains(R.Console, "of 700.0 KiB")) << R.Console;
}

TEST_F(EfiFetchTest, TakesItsWordsFromTheShellAndFetchesEachUrlInTurn) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  Nginx Server;
  ASSERT_EQ(Server.Start(), "");
  const std::string First = RandomBytes(300 * 1024, 1);
  Server.WriteFile("first.img", First);
  Server.WriteFile("motd.txt", "line one\nline two\n");
  // The folder has to exist first: an ofstream does not create it, and would fail without a word.
  fs::create_directories(Dir / "volume" / "images");
  // The temporary stream closes at the end of this statement, so the old bytes are in the file
  // before the application opens it.
  std::ofstream(Dir / "volume" / "images" / "first.img") << "an older file, longer than none";
  // The second URL has no -o: its body is shown on the console. A name through the hosts file.
  const AppRun R = RunInShell({"QuilvaneFetch.efi", "-o", "images/first.img", "-i",
                               Url(Server.Port(), "/first.img"),
                               "http://localhost:" + std::to_string(Server.Port()) + "/motd.txt"});
  // RunInShell leaves --not-an-option in the load options, so success also shows that the words
  // came from the shell's parameters.
  ASSERT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  const std::string Written = Read("images/first.img");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(Written.rfind("HTTP 200\r\n", 0), 0u) << "-i puts the head before the body";
  // The first blank line ends the head. Random content may hold the same four bytes, but find
  // stops at the earliest match; Body + 4 then steps over the blank line to the first content
  // byte.
  const size_t Body = Written.find("\r\n\r\n");
  ASSERT_NE(Body, std::string::npos);
  EXPECT_TRUE(Written.substr(Body + 4) == First) << "the older file is replaced whole";
  EXPECT_TRUE(Contains(R.Console, "HTTP 200\r\n")) << R.Console;
  // The file was served with bare \n, and the console must show \r\n. The leading blank line is
  // the end of the head that -i prints, so the body has to follow it directly.
  EXPECT_TRUE(Contains(R.Console, "\r\n\r\nline one\r\nline two\r\n")) << R.Console;
}

TEST_F(EfiFetchTest, TakesTheChunkFramingOffAndShowsTheExchangeWithVerbose) {
  // The interim response goes by: our driver passes it, another may hand it over.
  ScriptServer Server;
  const std::string Piece(40000, 'q');
  // 9c40 is hexadecimal for 40000, the size of Piece. With the 5 bytes of the second chunk the
  // file must hold 40005, the count that the verbose output names. The extension x=1, the closing
  // 0 chunk and the trailer are framing and must not reach the file.
  Server.NextConnection().AwaitRequest().Send(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "9c40;x=1\r\n" +
      Piece + "\r\n5\r\nabcde\r\n0\r\nTrailer: t\r\n\r\n");
  ASSERT_EQ(Server.Start(), "");
  // A quoted word of the load options keeps its blank.
  const AppRun R =
      Run("QuilvaneFetch.efi -v -o \"chunked file.bin\" " + Url(Server.Port(), "/c?x=1"));
  ASSERT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  EXPECT_TRUE(Read("chunked file.bin") == Piece + "abcde");
  // The server's port is known only at run time, so the pieces that hold an address stop at the
  // colon before it.
  for (const char *Line :
       {"> GET /c?x=1 HTTP/1.1", "> Host: 127.0.0.1:", "> User-Agent: Quilvane", "< HTTP 200",
        "< Transfer-Encoding: chunked", "* connecting to 127.0.0.1:", "* connected to 127.0.0.1:",
        "* 40005 bytes written to chunked file.bin"}) {
    EXPECT_TRUE(Contains(R.Console, Line)) << Line << " in:\n" << R.Console;
  }
}

TEST_F(EfiFetchTest, FetchesOverHttpsWithTheEnrolledCaAndSaysWhenNoneIs) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  TestCa Ca;
  CertificateOptions For;
  // The URL names the server by its address, so the certificate is issued for that address.
  For.IpAddresses = {"127.0.0.1"};
  const IssuedCertificate Certificate = Ca.Issue(For);
  Nginx Server;
  NginxOptions Options;
  Options.CertificatePem = Certificate.ChainPem;
  Options.KeyPem = Certificate.PrivateKeyPem;
  ASSERT_EQ(Server.Start(Options), "");
  const std::string Content = RandomBytes(400 * 1024 + 1, 3);
  Server.WriteFile("secure.img", Content);
  const std::string At = "https://127.0.0.1:" + std::to_string(Server.Port()) + "/secure.img";
  // This run has to come before SetVariable below, while no CA is enrolled.
  const AppRun None = Run("QuilvaneFetch.efi -o secure.img " + At);
  EXPECT_EQ(None.Status, EFI_NOT_FOUND) << None.Console;
  EXPECT_TRUE(Contains(None.Console,
                       "no CA certificate is enrolled for HTTPS (set the "
                       "TlsCaCertificate variable): EFI_NOT_FOUND"))
      << None.Console;
  // With no file left by the failed run, the one compared at the end can come only from the second
  // run.
  EXPECT_FALSE(Exists("secure.img"));

  const std::string Variable = CaVariableOf({&Ca.CertificateDer()});
  // SetVariable takes a name that is not const, so it is a local array and not a bare literal.
  CHAR16 Name[] = u"TlsCaCertificate";
  ASSERT_EQ(gRT->SetVariable(Name, &gEfiTlsCaCertificateGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE,
                             Variable.size(), const_cast<char *>(Variable.data())),
            EFI_SUCCESS);
  const AppRun R = Run("QuilvaneFetch.efi -v -o secure.img " + At);
  ASSERT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  EXPECT_TRUE(Read("secure.img") == Content);
  EXPECT_TRUE(Contains(R.Console, "* TLS handshake with 127.0.0.1:")) << R.Console;
}

// What goes wrong, the status the application returns and what it says.
TEST_F(EfiFetchTest, ReturnsAndNamesTheStatusOfEachFailure) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  Nginx Server;
  ASSERT_EQ(Server.Start(), "");
  Server.WriteFile("there.txt", "here");
  std::ofstream(Dir / "volume" / "kept.img") << "the good image";
  ScriptServer Short;
  // The head promises 1000 bytes and "only this" is 9, which gives the "9 of 1000 bytes" expected
  // below.
  Short.NextConnection()
      .AwaitRequest()
      .Send(
          "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
          "only this")
      .Close();
  ASSERT_EQ(Short.Start(), "");
  // The first chunk is well formed and the second has zz for its size, which is not hexadecimal.
  // The failure therefore comes after 5 good bytes of body.
  ScriptServer Broken;
  Broken.NextConnection().AwaitRequest().Send(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\nmore\r\n");
  ASSERT_EQ(Broken.Start(), "");
  // A port nothing listens on: a listener opened and closed again.
  uint16_t Closed = 0;
  {
    // Opened after the other servers have their ports, so none of them can be given this one once
    // it is free.
    ScriptServer Gone;
    ASSERT_EQ(Gone.Start(), "");
    Closed = Gone.Port();
  }
  // Args follow the program name on the command line; Says is a piece that the console must
  // contain, not its whole text.
  struct Case {
    std::string Args;
    EFI_STATUS Status;
    std::string Says;
  };
  const std::vector<Case> Cases = {
      {"htp://127.0.0.1/x", EFI_UNSUPPORTED, "the scheme is not http or https (EFI_UNSUPPORTED)"},
      {"http://127.0.0.1:99999/x", EFI_INVALID_PARAMETER,
       "the port is not a number from 1 to 65535 (EFI_INVALID_PARAMETER)"},
      {"http://[::1/x", EFI_INVALID_PARAMETER, "a bracket of the host has no pair"},
      {"127.0.0.1/x", EFI_INVALID_PARAMETER, "the URL has no scheme:// before its host"},
      {Url(Closed, "/x"), EFI_CONNECTION_REFUSED,
       "could not connect to 127.0.0.1:" + std::to_string(Closed) +
           ": EFI_CONNECTION_REFUSED (the server refused the connection)"},
      {"-o kept.img " + Url(Server.Port(), "/missing"), EFI_HTTP_ERROR,
       "HTTP 404: EFI_HTTP_ERROR (the server answered with an error status); kept.img not "
       "written"},
      {"-o short.img " + Url(Short.Port(), "/short"), EFI_CONNECTION_FIN,
       "the body ended early: 9 of 1000 bytes came (EFI_CONNECTION_FIN"},
      {"-o broken.img " + Url(Broken.Port(), "/broken"), EFI_ABORTED,
       "the response failed: EFI_ABORTED (the response was cut off, or its framing is malformed)"},
      {"", EFI_INVALID_PARAMETER, "QuilvaneFetch: no URL given"},
      {"-x " + Url(Server.Port(), "/there.txt"), EFI_INVALID_PARAMETER, "unknown option: -x"},
      {"-o", EFI_INVALID_PARAMETER, "-o needs a file name"},
      {"-o a -o b " + Url(Server.Port(), "/there.txt"), EFI_INVALID_PARAMETER, "more -o than URLs"},
      {"-o fs1:x " + Url(Server.Port(), "/there.txt"), EFI_INVALID_PARAMETER,
       "cannot write fs1:x: a path on this volume is needed, without fsN: in front "
       "(EFI_INVALID_PARAMETER)"},
  };
  // Run loads the application anew for each case, while the driver, the volume and the servers
  // stay. Short and Broken are scripted for one connection, and one case uses each.
  for (const Case &C : Cases) {
    const AppRun R = Run("QuilvaneFetch.efi " + C.Args);
    EXPECT_EQ(R.Status, C.Status) << C.Args << "\n" << R.Console;
    EXPECT_TRUE(Contains(R.Console, C.Says)) << C.Args << ": " << R.Console;
  }
  EXPECT_EQ(Read("kept.img"), "the good image") << "an error page does not replace a file";
  EXPECT_FALSE(Exists("short.img")) << "a body cut short leaves no file";
  EXPECT_FALSE(Exists("broken.img"));
  // The last URL's failure is the status; the ones before it still run.
  const AppRun Two =
      Run("QuilvaneFetch.efi " + Url(Closed, "/a") + " " + Url(Server.Port(), "/there.txt"));
  // The refused URL comes first, so its status must outlast the URL that follows it.
  EXPECT_EQ(Two.Status, EFI_CONNECTION_REFUSED) << Two.Console;
  EXPECT_TRUE(Contains(Two.Console, "here")) << Two.Console;
}

TEST_F(EfiFetchTest, SaysWhenThereIsNoHttpService) {
  // Unloaded, the driver takes its HTTP service from the controller.
  ASSERT_EQ(Driver->Unload(), EFI_SUCCESS);
  // TearDown unloads the driver only if Driver is set and disconnects only if Connected is true.
  // Both are cleared here so that it does neither a second time.
  Driver.reset();
  Connected = false;
  const AppRun R = Run("QuilvaneFetch.efi http://127.0.0.1/x");
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  EXPECT_TRUE(Contains(R.Console, "no HTTP service to use: EFI_NOT_FOUND")) << R.Console;
}

class EfiFetchFullVolume : public EfiFetchTest {
 protected:
  // SetUp calls this when it creates the volume. The object is fully built by then, so the
  // override takes effect.
  host::fs::DirectoryVolumeOptions VolumeOptions() override {
    host::fs::DirectoryVolumeOptions Options;
    // 100 KiB, a third of the 300 KiB body that the test below serves.
    Options.MaxFileSize = 100 * 1024;
    return Options;
  }
};

TEST_F(EfiFetchFullVolume, AFullVolumeEndsTheFetchAndLeavesNoFile) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  Nginx Server;
  ASSERT_EQ(Server.Start(), "");
  Server.WriteFile("big.img", RandomBytes(300 * 1024, 5));
  const AppRun R = Run("QuilvaneFetch.efi -o big.img " + Url(Server.Port(), "/big.img"));
  EXPECT_EQ(R.Status, EFI_VOLUME_FULL);
  EXPECT_TRUE(Contains(R.Console, "cannot write big.img: EFI_VOLUME_FULL (the volume is full)"))
      << R.Console;
  EXPECT_FALSE(Exists("big.img"));
}

}  // namespace
}  // namespace quilvane::test
