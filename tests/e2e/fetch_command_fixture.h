// Runs the quilvane command as a user does, with standard output and error captured, against
// servers on loopback; and a peer server for what the script server cannot do (a reset, or a
// handler of the test's own for each connection).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quilvane::test {

namespace fs = std::filesystem;

struct ToolRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

inline std::string ReadFile(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), {});
}

inline std::string RandomBytes(size_t Size) {
  std::mt19937 Gen(7);
  std::string Bytes(Size, '\0');
  for (char &C : Bytes) C = static_cast<char>(Gen());
  return Bytes;
}

inline bool Contains(const std::string &Text, const std::string &Piece) {
  return Text.find(Piece) != std::string::npos;
}

class FetchCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(QUILVANE_TOOL_PATH) || !defined(QUILVANE_EFI_PATH)
    GTEST_SKIP() << "this build has no quilvane command or image";
#endif
    Dir = fs::temp_directory_path() /
          ("quilvane-fetch-" + std::to_string(getpid()) + "-" + std::to_string(Counter++));
    fs::create_directories(Dir);
  }
  void TearDown() override {
    if (!Dir.empty()) fs::remove_all(Dir);
  }

  static std::string Tool() {
#ifdef QUILVANE_TOOL_PATH
    return QUILVANE_TOOL_PATH;
#else
    return "";
#endif
  }

  // Runs `quilvane fetch ARGS...`; standard output goes to StdoutPath when one is given.
  // Prefix runs the command under another (unshare, sh -c ...), the tool's path following it.
  ToolRun Run(std::vector<std::string> Args, const std::string &StdoutPath = "",
              std::vector<std::string> Prefix = {}) {
    Args.insert(Args.begin(), Tool());
    Args.insert(Args.begin(), Prefix.begin(), Prefix.end());
    const fs::path Out = StdoutPath.empty() ? Dir / "stdout" : fs::path(StdoutPath);
    const fs::path Err = Dir / "stderr";
    const pid_t Child = fork();
    if (Child == 0) {
      const int O = open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int E = open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(O, 1);
      dup2(E, 2);
      std::vector<char *> Argv;
      for (auto &A : Args) Argv.push_back(A.data());
      Argv.push_back(nullptr);
      execvp(Argv[0], Argv.data());
      _exit(127);
    }
    int Status = 0;
    waitpid(Child, &Status, 0);
    return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, StdoutPath.empty() ? ReadFile(Out) : "",
            ReadFile(Err)};
  }
  ToolRun Fetch(std::vector<std::string> Args, const std::string &StdoutPath = "") {
    Args.insert(Args.begin(), "fetch");
    return Run(std::move(Args), StdoutPath);
  }

  static std::string Url(uint16_t Port, const std::string &Path) {
    return "http://127.0.0.1:" + std::to_string(Port) + Path;
  }

  fs::path Dir;
  static inline int Counter = 0;
};

// A server on 127.0.0.1 whose every connection runs the test's handler (with the connection's
// number from 0) on a thread of its own. Stopped, and its connections closed, when it goes.
class PeerServer {
 public:
  class Connection {
   public:
    Connection(PeerServer *Server, int Fd) : Server_(Server), Fd_(Fd) {}
    // Reads one request (head and Content-Length body); false when the client closed or the
    // server stops first.
    bool ReadRequest(std::string *Request = nullptr) {
      for (;;) {
        const size_t HeadEnd = Pending_.find("\r\n\r\n");
        if (HeadEnd != std::string::npos) {
          size_t Body = 0;
          const std::string Head = Pending_.substr(0, HeadEnd);
          const size_t Field = Head.find("\r\nContent-Length: ");
          if (Field != std::string::npos) {
            Body = std::strtoull(Head.c_str() + Field + 18, nullptr, 10);
          }
          if (Pending_.size() >= HeadEnd + 4 + Body) {
            const std::string Whole = Pending_.substr(0, HeadEnd + 4 + Body);
            Pending_.erase(0, Whole.size());
            if (Request != nullptr) *Request = Whole;
            Server_->Record(Whole);
            return true;
          }
        }
        if (Server_->Stopping_) return false;
        pollfd P{Fd_, POLLIN, 0};
        if (poll(&P, 1, 20) <= 0) continue;
        char Buffer[65536];
        const ssize_t N = recv(Fd_, Buffer, sizeof Buffer, 0);
        if (N <= 0) return false;
        Pending_.append(Buffer, static_cast<size_t>(N));
      }
    }
    void Send(const std::string &Bytes) {
      for (size_t Sent = 0; Sent < Bytes.size();) {
        const ssize_t N = send(Fd_, Bytes.data() + Sent, Bytes.size() - Sent, MSG_NOSIGNAL);
        if (N <= 0) return;
        Sent += static_cast<size_t>(N);
      }
    }
    // Ends the connection with a FIN, or with a reset instead.
    void Close() { shutdown(Fd_, SHUT_WR); }
    void Reset() {
      linger Hard{1, 0};
      setsockopt(Fd_, SOL_SOCKET, SO_LINGER, &Hard, sizeof Hard);
      close(Fd_);
      Fd_ = -1;
    }
    // Waits until the client closes or the server stops.
    void Drain() {
      while (Fd_ >= 0 && ReadRequest()) {
      }
    }
    int Fd() const { return Fd_; }

   private:
    PeerServer *Server_;
    int Fd_;
    std::string Pending_;
  };
  using Handler = std::function<void(Connection &C, size_t Number)>;

  explicit PeerServer(Handler Serve) : Serve_(std::move(Serve)) {
    Listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Length = sizeof(Addr);
    if (Listener_ < 0 || bind(Listener_, reinterpret_cast<sockaddr *>(&Addr), sizeof Addr) != 0 ||
        listen(Listener_, 16) != 0 ||
        getsockname(Listener_, reinterpret_cast<sockaddr *>(&Addr), &Length) != 0) {
      return;
    }
    Port_ = ntohs(Addr.sin_port);
    Acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  PeerServer(const PeerServer &) = delete;
  PeerServer &operator=(const PeerServer &) = delete;
  ~PeerServer() {
    Stopping_ = true;
    if (Acceptor_.joinable()) Acceptor_.join();
    for (auto &W : Workers_) W.join();
    if (Listener_ >= 0) close(Listener_);
  }

  uint16_t Port() const { return Port_; }
  size_t Accepted() const { return Accepted_; }
  // Every request read, in the order read.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> Lock(Mutex_);
    return Requests_;
  }

 private:
  void Record(const std::string &Request) {
    std::lock_guard<std::mutex> Lock(Mutex_);
    Requests_.push_back(Request);
  }
  void AcceptLoop() {
    while (!Stopping_) {
      pollfd P{Listener_, POLLIN, 0};
      if (poll(&P, 1, 20) <= 0) continue;
      const int Fd = accept4(Listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (Fd < 0) continue;
      const size_t Number = Accepted_++;
      Workers_.emplace_back([this, Fd, Number] {
        Connection C(this, Fd);
        Serve_(C, Number);
        if (C.Fd() >= 0) close(C.Fd());
      });
    }
  }

  Handler Serve_;
  int Listener_ = -1;
  uint16_t Port_ = 0;
  std::atomic<bool> Stopping_{false};
  std::atomic<size_t> Accepted_{0};
  std::thread Acceptor_;
  mutable std::mutex Mutex_;
  std::vector<std::string> Requests_;
  std::vector<std::thread> Workers_;
};

}  // namespace quilvane::test
