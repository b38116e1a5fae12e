/*
 * Runs gnutls-serv as a child process that serves one body over TLS on loopback. Start writes the
 * certificate, key and body into a fresh temporary folder, spawns the server on a free port and
 * returns once it accepts connections. Stop ends the process first and then deletes the folder,
 * and it can be called repeatedly because it clears both the process id and the path. Every Start
 * makes a new folder, so a running server has to be stopped before the next one.
 */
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

#include "tests/support/loopback.h"

extern char **environ;

namespace quilvane::test {
namespace {

constexpr const char *kGnutlsServ = "/usr/bin/gnutls-serv";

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

  // A port found free can be taken by another process before the server binds it, so a server that
  // exits early is tried again on a new port.
  for (int Attempt = 0; Attempt < 5; Attempt++) {
    Port_ = FreeLoopbackPort();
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
    // Argv points into the strings of Args, so Args must be complete before this loop and must
    // outlive the spawn.
    for (auto &A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);

    // Its chatter goes to a log in its folder, not into the test's output.
    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    const std::string Log = D + "/server.log";
    // Append mode keeps the output of earlier attempts, which share this log. Descriptor 1 is
    // opened first because 2 is then made a copy of it.
    posix_spawn_file_actions_addopen(&Files, 1, Log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&Files, 1, 2);
    const int Spawned = posix_spawn(&Pid_, kGnutlsServ, &Files, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Files);
    if (Spawned != 0) {
      Pid_ = -1;
      return "gnutls-serv could not be started";
    }
    if (WaitUntilAccepting(&Pid_, Port_) == ServerStart::Accepting) return "";
    // A positive id means the process is there but not accepting, which another port would not
    // cure.
    if (Pid_ > 0) break;
  }
  Stop();
  return "gnutls-serv did not start";
}

void GnutlsServer::Stop() {
  if (Pid_ > 0) {
    kill(Pid_, SIGTERM);
    int Status = 0;
    // The server gets about 3 seconds (300 waits of 10 ms) to end on SIGTERM before SIGKILL.
    // Either way waitpid collects it, so no zombie stays behind.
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
    // The overload with an error code reports failure without throwing, which matters because the
    // destructor calls Stop.
    std::filesystem::remove_all(Dir_, Ignored);
    Dir_.clear();
  }
}

}  // namespace quilvane::test
