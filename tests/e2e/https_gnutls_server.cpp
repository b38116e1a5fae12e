#include "tests/e2e/https_gnutls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

extern char **environ;

namespace quilvane::test {
namespace {

constexpr const char *kGnutlsServ = "/usr/bin/gnutls-serv";

uint16_t FreePort() {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  if (Fd < 0) return 0;
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof(Addr);
  uint16_t Port = 0;
  if (bind(Fd, reinterpret_cast<sockaddr *>(&Addr), sizeof(Addr)) == 0 &&
      getsockname(Fd, reinterpret_cast<sockaddr *>(&Addr), &Length) == 0) {
    Port = ntohs(Addr.sin_port);
  }
  close(Fd);
  return Port;
}

bool Accepts(uint16_t Port) {
  int Fd = socket(AF_INET, SOCK_STREAM, 0);
  if (Fd < 0) return false;
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Addr.sin_port = htons(Port);
  const bool Ok = connect(Fd, reinterpret_cast<sockaddr *>(&Addr), sizeof(Addr)) == 0;
  close(Fd);
  return Ok;
}

}  // namespace

bool GnutlsServer::Available() { return access(kGnutlsServ, X_OK) == 0; }

std::string GnutlsServer::Start(const GnutlsOptions &Options) {
  if (!Available()) return "gnutls-serv is not installed";
  char Template[] = "/tmp/quilvane-gnutls-XXXXXX";
  if (mkdtemp(Template) == nullptr) return "no temporary folder";
  Dir_ = Template;
  std::ofstream(Dir_ / "server.crt") << Options.CertificatePem;
  std::ofstream(Dir_ / "server.key") << Options.KeyPem;
  std::ofstream(Dir_ / "body", std::ios::binary) << Options.Body;

  for (int Attempt = 0; Attempt < 5; Attempt++) {
    Port_ = FreePort();
    if (Port_ == 0) break;
    const std::string D = Dir_.string();
    std::vector<std::string> Args = {kGnutlsServ,
                                     "--http",
                                     "--quiet",
                                     "--disable-client-cert",
                                     "--httpdata=" + D + "/body",
                                     "--port=" + std::to_string(Port_),
                                     "--x509certfile=" + D + "/server.crt",
                                     "--x509keyfile=" + D + "/server.key",
                                     "--priority=" + Options.Priority};
    if (Options.RecordSize != 0)
      Args.push_back("--recordsize=" + std::to_string(Options.RecordSize));
    std::vector<char *> Argv;
    for (auto &A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);

    // Its chatter goes to a log in its folder, not into the test's output.
    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    const std::string Log = D + "/server.log";
    posix_spawn_file_actions_addopen(&Files, 1, Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&Files, 1, 2);
    const int Spawned = posix_spawn(&Pid_, kGnutlsServ, &Files, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Files);
    if (Spawned != 0) {
      Pid_ = -1;
      return "gnutls-serv could not be started";
    }
    for (int Wait = 0; Wait < 500; Wait++) {
      if (Accepts(Port_)) return "";
      int Status = 0;
      if (waitpid(Pid_, &Status, WNOHANG) == Pid_) {
        Pid_ = -1;  // it ended: the port was most likely taken meanwhile
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Pid_ > 0) break;
  }
  Stop();
  return "gnutls-serv did not start";
}

void GnutlsServer::Stop() {
  if (Pid_ > 0) {
    kill(Pid_, SIGTERM);
    int Status = 0;
    for (int Wait = 0; Wait < 300 && Pid_ > 0; Wait++) {
      if (waitpid(Pid_, &Status, WNOHANG) == Pid_) Pid_ = -1;
      if (Pid_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (Pid_ > 0) {
      kill(Pid_, SIGKILL);
      waitpid(Pid_, &Status, 0);
      Pid_ = -1;
    }
  }
  if (!Dir_.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(Dir_, Ignored);
    Dir_.clear();
  }
}

}  // namespace quilvane::test
