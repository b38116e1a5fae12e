// QuilvaneFetch.efi and the file it writes: the body's framing as the driver decides it, a
// target that only a whole body replaces (written under a temporary name, then renamed), and
// an HTTPS body without a length, which only a close_notify ends.
#include "tests/e2e/efi_fetch_fixture.h"
#include "tests/e2e/fetch_command_fixture.h"
#include "tests/e2e/https_fixture.h"
#include "tests/e2e/tls_close_peer.h"

namespace quilvane::test {
namespace {

class EfiFetchOutputTest : public EfiFetchTest {
 protected:
  std::vector<std::string> VolumeNames() const {
    std::vector<std::string> All;
    for (const auto &Entry : fs::directory_iterator(Dir / "volume")) {
      All.push_back(Entry.path().filename());
    }
    std::sort(All.begin(), All.end());
    return All;
  }
  static std::string At(uint16_t Port) { return "http://127.0.0.1:" + std::to_string(Port) + "/f"; }
};

TEST_F(EfiFetchOutputTest, DechunksExactlyWhenTheDriverFramesTheBodyAsChunked) {
  const std::string Chunks = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  for (const char *Fields : {"Transfer-Encoding: chunked,\r\n",
                             "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
                             "Transfer-Encoding: chunked;x=1\r\n"}) {
    PeerServer Server([&](PeerServer::Connection &Peer, size_t) {
      if (!Peer.ReadRequest()) return;
      Peer.Send(std::string("HTTP/1.1 200 OK\r\n") + Fields + "\r\n" + Chunks);
      Peer.Close();
      Peer.Drain();
    });
    const AppRun R = Run("QuilvaneFetch.efi -o body.txt " + At(Server.Port()));
    EXPECT_EQ(R.Status, EFI_SUCCESS) << Fields << R.Console;
    EXPECT_EQ(Read("body.txt"), "hello world") << Fields;
  }
}

// The old file stays through every fetch that brings no whole body, and no temporary file is
// left; a whole body replaces it.
TEST_F(EfiFetchOutputTest, AnExistingFileSurvivesEveryFetchThatBringsNoWholeBody) {
  struct Case {
    const char *What;
    std::function<void(PeerServer::Connection &)> Answer;
    EFI_STATUS Status;
    std::string Left;
  };
  const std::string Old = "the good image";
  const std::vector<Case> Cases = {
      {"304",
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n");
       },
       EFI_HTTP_ERROR, Old},
      {"204", [](PeerServer::Connection &P) { P.Send("HTTP/1.1 204 No Content\r\n\r\n"); },
       EFI_SUCCESS, Old},
      {"404",
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone");
       },
       EFI_HTTP_ERROR, Old},
      {"a body cut short",
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
         P.Close();
       },
       EFI_CONNECTION_FIN, Old},
      {"a reset",
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
         P.Reset();
       },
       EFI_CONNECTION_RESET, Old},
      {"a whole body",
       [](PeerServer::Connection &P) {
         P.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnew image");
       },
       EFI_SUCCESS, "new image"},
  };
  for (const Case &C : Cases) {
    PeerServer Server([&](PeerServer::Connection &Peer, size_t) {
      if (!Peer.ReadRequest()) return;
      C.Answer(Peer);
      Peer.Drain();
    });
    { std::ofstream(Dir / "volume" / "boot.img") << Old; }
    const AppRun R = Run("QuilvaneFetch.efi -o boot.img " + At(Server.Port()));
    EXPECT_EQ(R.Status, C.Status) << C.What << ": " << R.Console;
    EXPECT_EQ(Read("boot.img"), C.Left) << C.What;
    EXPECT_EQ(VolumeNames(), std::vector<std::string>{"boot.img"}) << C.What;
  }
}

// Over HTTPS a body without a length ends with the server's close_notify; a bare FIN may be
// anyone's cut, and a boot image cut short must not stay: a failure, and no file.
TEST_F(EfiFetchOutputTest, AnHttpsBodyWithoutLengthNeedsACloseNotify) {
  TestCa Ca;
  CertificateOptions For;
  For.IpAddresses = {"127.0.0.1"};
  const IssuedCertificate Certificate = Ca.Issue(For);
  const std::string Variable = CaVariableOf({&Ca.CertificateDer()});
  CHAR16 Name[] = u"TlsCaCertificate";
  ASSERT_EQ(gRT->SetVariable(Name, &gEfiTlsCaCertificateGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE,
                             Variable.size(), const_cast<char *>(Variable.data())),
            EFI_SUCCESS);
  for (const bool CloseNotify : {true, false}) {
    { std::ofstream(Dir / "volume" / "boot.img") << "old"; }
    TlsClosePeer Server(Certificate.ChainPem, Certificate.PrivateKeyPem,
                        "HTTP/1.1 200 OK\r\n\r\nall of it", CloseNotify);
    const AppRun R = Run(
        "QuilvaneFetch.efi -o boot.img https://127.0.0.1:" + std::to_string(Server.Port()) + "/f");
    if (CloseNotify) {
      EXPECT_EQ(R.Status, EFI_SUCCESS) << R.Console;
      EXPECT_EQ(Read("boot.img"), "all of it");
    } else {
      EXPECT_EQ(R.Status, EFI_CONNECTION_FIN) << R.Console;
      EXPECT_TRUE(Contains(R.Console, "the connection closed without a TLS close_notify"))
          << R.Console;
      EXPECT_EQ(Read("boot.img"), "old");
    }
    EXPECT_EQ(VolumeNames(), std::vector<std::string>{"boot.img"}) << CloseNotify;
  }
}

// On a volume that renames nothing the whole body is copied under the target's name, and the
// temporary file goes.
class EfiFetchNoRename : public EfiFetchOutputTest {
 protected:
  host::fs::DirectoryVolumeOptions VolumeOptions() override {
    host::fs::DirectoryVolumeOptions Options;
    Options.NoRename = true;
    return Options;
  }
};

TEST_F(EfiFetchNoRename, CopiesTheWholeBodyOverTheTarget) {
  const std::string Body = RandomBytes(90 * 1024, 9);
  PeerServer Server([&](PeerServer::Connection &Peer, size_t) {
    if (!Peer.ReadRequest()) return;
    Peer.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" +
              Body);
    Peer.Drain();
  });
  std::ofstream(Dir / "volume" / "boot.img") << "old";
  const AppRun R = Run("QuilvaneFetch.efi -o boot.img " + At(Server.Port()));
  EXPECT_EQ(R.Status, EFI_SUCCESS) << R.Console;
  EXPECT_TRUE(Read("boot.img") == Body);
  EXPECT_EQ(VolumeNames(), std::vector<std::string>{"boot.img"});
}

}  // namespace
}  // namespace quilvane::test
