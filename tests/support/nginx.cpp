/*
 * Runs a private nginx process for a test. Start makes a temporary folder, writes the
 * configuration into it, spawns the server and waits until it accepts; Stop ends the process and
 * deletes the folder. Pid_ above zero means a process still to be reaped, and a non-empty Dir_
 * means a folder still to be removed. WriteFile and AccessLog work inside that folder, so they
 * belong between Start and Stop.
 */
#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

// POSIX leaves this declaration to the program; it hands the test's own environment to the server.
extern char **environ;

namespace quilvane::test {

namespace {

constexpr const char *kNginx = "/usr/sbin/nginx";

// Gives an empty string when the file cannot be opened, so error messages can add the log whether
// or not nginx wrote one.
std::string ReadAll(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

}  // namespace

bool Nginx::Available() { return access(kNginx, X_OK) == 0; }

std::string Nginx::Start(const NginxOptions &Options) {
  if (!Available()) return "nginx is not installed";
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char Template[] = "/tmp/quilvane-nginx-XXXXXX";
  if (mkdtemp(Template) == nullptr) return "no temporary folder";
  Dir_ = Template;
  // Workers may run as an unprivileged user: everything they serve must be readable to all.
  chmod(Dir_.c_str(), 0755);
  std::filesystem::create_directories(Root());
  std::filesystem::create_directories(Dir_ / "temp");
  chmod(Root().c_str(), 0755);
  const bool Tls = !Options.CertificatePem.empty();
  if (Tls) {
    std::ofstream(Dir_ / "server.crt") << Options.CertificatePem;
    std::ofstream(Dir_ / "server.key") << Options.KeyPem;
  }

  // A port found free can be taken before nginx binds it. nginx then exits, WaitUntilAccepting
  // sets Pid_ to -1, and the next round writes a new configuration with another port.
  for (int Attempt = 0; Attempt < 5; Attempt++) {
    Port_ = FreeLoopbackPort();
    if (Port_ == 0) return "no free port";
    const std::string D = Dir_.string();
    std::ofstream Conf(Dir_ / "nginx.conf");
    // Without a daemon or a master, the spawned process is the server itself, so Stop's signal and
    // waitpid reach it. The connection serial in the log shows which requests shared a connection.
    Conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << D << "/nginx.pid;\nerror_log " << D << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format serial '$connection $request $status';\n"
         << "  access_log " << D << "/access.log serial;\n"
         << "  client_body_temp_path " << D << "/temp/body;\n"
         << "  proxy_temp_path " << D << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << D << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << D << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << D << "/temp/scgi;\n"
         << "  types { application/octet-stream bin; }\n"
         << "  keepalive_requests 10000;\n"
         << "  keepalive_timeout " << (Options.KeepAlive ? Options.KeepAliveTimeout : "0") << ";\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << Port_ << (Tls ? " ssl" : "") << ";\n"
         << "    listen [::1]:" << Port_ << (Tls ? " ssl" : "") << ";\n"
         << "    root " << Root().string() << ";\n";
    if (Tls) {
      Conf << "    ssl_certificate " << D << "/server.crt;\n"
           << "    ssl_certificate_key " << D << "/server.key;\n"
           << "    ssl_protocols " << Options.Protocols << ";\n";
    }
    Conf << Options.ServerDirectives << "  }\n"
         << "}\n";
    // Flushes the text to disk before nginx reads it.
    Conf.close();

    // The -e option sends messages from before the configuration is read to the same log that
    // failures quote.
    std::vector<std::string> Args = {kNginx,          "-p", D, "-c", D + "/nginx.conf", "-e",
                                     D + "/error.log"};
    std::vector<char *> Argv;
    // Argv points into the strings of Args, which must stay unchanged until the spawn.
    for (auto &A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    if (posix_spawn(&Pid_, kNginx, nullptr, nullptr, Argv.data(), environ) != 0) {
      Pid_ = -1;
      return "nginx could not be started";
    }
    if (WaitUntilAccepting(&Pid_, Port_) == ServerStart::Accepting) return "";
    // Still running but not accepting is a timeout, which is not retried. The log is read first
    // because Stop deletes it.
    if (Pid_ > 0) {
      const std::string Log = ReadAll(Dir_ / "error.log");
      Stop();
      return "nginx did not accept connections: " + Log;
    }
  }
  const std::string Log = ReadAll(Dir_ / "error.log");
  Stop();
  return "nginx did not start: " + Log;
}

// Allows 300 waits of 10 ms, about three seconds, for a normal exit before SIGKILL. Calling it
// again, or without a Start, does nothing.
void Nginx::Stop() {
  if (Pid_ > 0) {
    kill(Pid_, SIGTERM);
    int Status = 0;
    for (int Wait = 0; Wait < 300; Wait++) {
      if (waitpid(Pid_, &Status, WNOHANG) == Pid_) {
        Pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

void Nginx::WriteFile(const std::string &Name, const std::string &Content) const {
  const auto Path = Root() / Name;
  // The temporary stream closes at the end of this statement, so the content is written before the
  // mode is set. Folders named in Name must already exist.
  std::ofstream(Path, std::ios::binary) << Content;
  chmod(Path.c_str(), 0644);
}

std::string Nginx::AccessLog() const { return ReadAll(Dir_ / "access.log"); }

}  // namespace quilvane::test
