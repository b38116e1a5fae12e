// The server's close_notify against real TLS servers on loopback, under TLS 1.2 and TLS 1.3:
// openssl s_server ends a body without a length with it, and nginx closes an idle kept
// connection with it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/e2e/https_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/nginx.h"

extern char **environ;

namespace quilvane::test {
namespace {

constexpr const char *kOpenssl = "/usr/bin/openssl";

// openssl s_server -HTTP in a temporary folder of its own: it answers "GET /<file>" with the
// file's bytes as they are (status line and fields included), then sends its close_notify and
// closes. Always stopped, and its folder removed.
class OpensslServer {
 public:
  OpensslServer() = default;
  OpensslServer(const OpensslServer &) = delete;
  OpensslServer &operator=(const OpensslServer &) = delete;
  ~OpensslServer() { Stop(); }

  static bool Available() { return access(kOpenssl, X_OK) == 0; }

  // Empty on success, otherwise what went wrong.
  std::string Start(const IssuedCertificate &Certificate, const std::string &Version,
                    const std::string &Name, const std::string &Response) {
    char Template[] = "/tmp/quilvane-s_server-XXXXXX";
    if (mkdtemp(Template) == nullptr) return "no temporary folder";
    Dir_ = Template;
    std::ofstream(Dir_ / "server.crt") << Certificate.ChainPem;
    std::ofstream(Dir_ / "server.key") << Certificate.PrivateKeyPem;
    std::ofstream(Dir_ / Name, std::ios::binary) << Response;
    for (int Attempt = 0; Attempt < 5; Attempt++) {
      Port_ = FreeLoopbackPort();
      if (Port_ == 0) break;
      const std::string D = Dir_.string();
      std::vector<std::string> Args = {kOpenssl,  "s_server",
                                       "-HTTP",   "-quiet",
                                       "-accept", "127.0.0.1:" + std::to_string(Port_),
                                       "-cert",   D + "/server.crt",
                                       "-key",    D + "/server.key",
                                       Version};
      std::vector<char *> Argv;
      for (auto &A : Args) Argv.push_back(A.data());
      Argv.push_back(nullptr);
      posix_spawn_file_actions_t Files;
      posix_spawn_file_actions_init(&Files);
      const std::string Log = D + "/server.log";
      posix_spawn_file_actions_addopen(&Files, 1, Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&Files, 1, 2);
      posix_spawn_file_actions_addchdir_np(&Files, D.c_str());  // pages are found from here
      const int Spawned = posix_spawn(&Pid_, kOpenssl, &Files, nullptr, Argv.data(), environ);
      posix_spawn_file_actions_destroy(&Files);
      if (Spawned != 0) {
        Pid_ = -1;
        return "openssl s_server could not be started";
      }
      if (WaitUntilAccepting(&Pid_, Port_) == ServerStart::Accepting) return "";
      if (Pid_ > 0) break;
    }
    Stop();
    return "openssl s_server did not start";
  }

  void Stop() {
    if (Pid_ > 0) {
      kill(Pid_, SIGKILL);
      int Status = 0;
      waitpid(Pid_, &Status, 0);
      Pid_ = -1;
    }
    if (!Dir_.empty()) {
      std::error_code Ignored;
      std::filesystem::remove_all(Dir_, Ignored);
      Dir_.clear();
    }
  }
  uint16_t Port() const { return Port_; }

 private:
  std::filesystem::path Dir_;
  uint16_t Port_ = 0;
  pid_t Pid_ = -1;
};

struct Version {
  const char *Name;
  const char *OpensslOption;
  const char *NginxProtocols;
  int Minor;  // of the record version the session reports
};
void PrintTo(const Version &V, std::ostream *Out) { *Out << V.Name; }

class HttpsCloseNotify : public HttpsFixture, public ::testing::WithParamInterface<Version> {
 protected:
  void TearDown() override {
    HttpsFixture::TearDown();
    Openssl.Stop();
    Web.Stop();
  }
  OpensslServer Openssl;
  Nginx Web;
};

TEST_P(HttpsCloseNotify, ABodyWithoutLengthEndsWithTheServersCloseNotify) {
  if (!OpensslServer::Available()) GTEST_SKIP() << "openssl is not installed";
  const std::string Body = RandomBytes(100 * 1024, 5);
  ASSERT_EQ(
      Openssl.Start(ServerCertificate(), GetParam().OpensslOption, "page",
                    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + Body),
      "");
  Fetched F = Fetch("https://127.0.0.1:" + std::to_string(Openssl.Port()) + "/page", 7000);
  EXPECT_EQ(F.Status, EFI_SUCCESS);
  EXPECT_EQ(F.BodyStatus, EFI_SUCCESS);
  EXPECT_EQ(F.Body.size(), Body.size());
  EXPECT_TRUE(F.Body == Body);
  EXPECT_EQ(SessionVersion(), std::make_pair(3, GetParam().Minor));
}

TEST_P(HttpsCloseNotify, AKeptConnectionThatTheServerClosedIsReplacedForTheNextRequest) {
  if (!Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
  const IssuedCertificate Certificate = ServerCertificate();
  NginxOptions Options;
  Options.CertificatePem = Certificate.ChainPem;
  Options.KeyPem = Certificate.PrivateKeyPem;
  Options.Protocols = GetParam().NginxProtocols;
  Options.KeepAliveTimeout = "1s";
  ASSERT_EQ(Web.Start(Options), "");
  Web.WriteFile("page.bin", "page");
  const std::string Url = "https://127.0.0.1:" + std::to_string(Web.Port()) + "/page.bin";

  Fetched First = Fetch(Url);
  ASSERT_EQ(First.Status, EFI_SUCCESS);
  EXPECT_EQ(First.Body, "page");
  // The idle connection outlives its time on the server, which closes it with a close_notify.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  // The close is read with the next request: the server's close, as after a FIN, whichever
  // way the driver learns of it; the request after it is carried by a new connection.
  Fetched Second = Fetch(Url);
  if (Second.Status != EFI_SUCCESS) {
    EXPECT_EQ(Second.Status, EFI_CONNECTION_FIN);
    Second = Fetch(Url);
  }
  EXPECT_EQ(Second.Status, EFI_SUCCESS);
  EXPECT_EQ(Second.Body, "page");
  EXPECT_EQ(Handshakes(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Versions, HttpsCloseNotify,
                         ::testing::Values(Version{"Tls12", "-tls1_2", "TLSv1.2", 3},
                                           Version{"Tls13", "-tls1_3", "TLSv1.3", 4}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace quilvane::test
