/*
 * Runs dnsmasq as a child process for a test, with options built from the settings and its files
 * in a temporary folder. The constructor makes the folder and calls Start up to five times; each
 * try picks a port, forks, and waits until the server accepts. A Pid_ above zero marks a child
 * that Stop must still end, and the destructor calls Stop before it removes the folder.
 */
#include "tests/support/dnsmasq.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace quilvane::test {

Dnsmasq::Dnsmasq(Settings S) {
  char Template[] = "/tmp/quilvane-dnsmasq-XXXXXX";
  if (::mkdtemp(Template) == nullptr) {
    Error_ = "no temporary folder";
    return;
  }
  Folder_ = Template;
  // Another process may take the port between the check and dnsmasq's bind: try a few.
  for (int Attempt = 0; Attempt < 5 && !Start(S); ++Attempt) {
  }
}

Dnsmasq::~Dnsmasq() {
  Stop();
  if (!Folder_.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(Folder_, Ignored);
  }
}

void Dnsmasq::Stop() {
  if (Pid_ <= 0) return;
  ::kill(Pid_, SIGTERM);
  int Status = 0;
  // Allows 200 polls of 10 ms, about two seconds, for a clean exit before SIGKILL. The waitpid
  // calls also reap the child, which would otherwise stay a zombie.
  for (int I = 0; I < 200; ++I) {
    if (::waitpid(Pid_, &Status, WNOHANG) == Pid_) {
      Pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(Pid_, SIGKILL);
  ::waitpid(Pid_, &Status, 0);
  Pid_ = -1;
}

bool Dnsmasq::Start(const Settings &S) {
  Port_ = FreeLoopbackPort();
  if (Port_ == 0) {
    Error_ = "no free port";
    return false;
  }
  std::vector<std::string> Args = {
      "dnsmasq",
      "--no-daemon",
      "--port=" + std::to_string(Port_),
      "--listen-address=127.0.0.1,::1",
      "--bind-interfaces",
      "--no-resolv",
      "--no-hosts",
      "--conf-file=/dev/null",
      "--pid-file=" + Folder_ + "/dnsmasq.pid",
      "--log-facility=" + Folder_ + "/dnsmasq.log",
      "--local-ttl=" + std::to_string(S.Ttl),
  };
  for (const auto &Domain : S.LocalDomains) Args.push_back("--local=/" + Domain + "/");
  for (const auto &R : S.Records) {
    std::string Arg = "--host-record=" + R.Name;
    for (const auto &A : R.Addresses) Arg += "," + A;
    Args.push_back(Arg);
  }
  // execvp wants mutable pointers ending in a null. They point into the strings of Args, which
  // must not change from here on.
  std::vector<char *> Argv;
  for (auto &A : Args) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  const std::string Output = Folder_ + "/dnsmasq.out";

  pid_t Pid = ::fork();
  if (Pid < 0) {
    Error_ = "fork failed";
    return false;
  }
  if (Pid == 0) {
    // Its start-up lines go to the folder, not into the test's output.
    int Fd = ::open(Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (Fd >= 0) {
      ::dup2(Fd, STDOUT_FILENO);
      ::dup2(Fd, STDERR_FILENO);
    }
    ::execvp("dnsmasq", Argv.data());
    ::execv("/usr/sbin/dnsmasq", Argv.data());
    ::_exit(127);
  }
  Pid_ = Pid;
  const ServerStart Started = WaitUntilAccepting(&Pid_, Port_);
  if (Started == ServerStart::Accepting) return true;
  if (Started == ServerStart::Exited) {
    std::ifstream Log(Output);
    std::stringstream Text;
    Text << Log.rdbuf();
    Error_ = "dnsmasq exited: " + Text.str();
    return false;
  }
  // The child is still alive here; without Stop, the next try would overwrite Pid_ and lose track
  // of it.
  Stop();
  Error_ = "dnsmasq did not start listening";
  return false;
}

}  // namespace quilvane::test
