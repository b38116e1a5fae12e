/*
 * Plays prepared scripts against real TCP clients. One thread accepts connections, gives each the
 * oldest plan in the queue and starts a worker that runs it step by step. Mutex_ guards the plan
 * queue and the received bytes, which the test thread and the workers share. The loops poll in
 * short intervals so that Stop can end them by setting a flag and joining.
 */
#include "tests/support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quilvane::test {

namespace {

// Bounds how long an idle poll takes to notice Stopping_.
constexpr int kPollMs = 20;

// The length of the first whole request in Data (head and Content-Length body), or 0.
size_t WholeRequestLength(const std::string &Data) {
  // For "POST / HTTP/1.1", "Content-Length: 5" and the body "hello", HeadEnd is 34 and the result
  // is 34 + 4 + 5 = 43. With just "hel" received, Data holds 41 bytes and the result is 0.
  const size_t HeadEnd = Data.find("\r\n\r\n");
  if (HeadEnd == std::string::npos) return 0;
  size_t Body = 0;
  const std::string Head = Data.substr(0, HeadEnd);
  // Starting at the first line break skips the request line.
  for (size_t Line = Head.find("\r\n"); Line != std::string::npos;
       Line = Head.find("\r\n", Line + 2)) {
    const size_t Colon = Head.find(':', Line + 2);
    const size_t Next = Head.find("\r\n", Line + 2);
    // A colon beyond the next line break belongs to a later header, so this line has none of its
    // own.
    if (Colon == std::string::npos || (Next != std::string::npos && Colon > Next)) continue;
    std::string Name = Head.substr(Line + 2, Colon - Line - 2);
    for (char &C : Name) C = static_cast<char>(tolower(static_cast<unsigned char>(C)));
    if (Name == "content-length") Body = std::strtoull(Head.c_str() + Colon + 1, nullptr, 10);
  }
  return Data.size() >= HeadEnd + 4 + Body ? HeadEnd + 4 + Body : 0;
}

}  // namespace

ScriptServer::Script &ScriptServer::Script::AwaitRequest() {
  Steps_.push_back({Step::kAwait, {}});
  return *this;
}

ScriptServer::Script &ScriptServer::Script::Send(std::string Bytes) {
  Steps_.push_back({Step::kSend, std::move(Bytes)});
  return *this;
}

ScriptServer::Script &ScriptServer::Script::Close() {
  Steps_.push_back({Step::kClose, {}});
  return *this;
}

ScriptServer::Script &ScriptServer::NextConnection() {
  std::lock_guard<std::mutex> Lock(Mutex_);
  // A deque keeps references to its other elements valid when items are added at the back or
  // removed from the front, so an earlier returned Script stays usable while queued.
  Plans_.emplace_back();
  return Plans_.back();
}

std::string ScriptServer::Start() {
  Listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Listener_ < 0) return "no socket";
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t Length = sizeof(Addr);
  if (bind(Listener_, reinterpret_cast<sockaddr *>(&Addr), sizeof(Addr)) != 0 ||
      listen(Listener_, 16) != 0 ||
      getsockname(Listener_, reinterpret_cast<sockaddr *>(&Addr), &Length) != 0) {
    close(Listener_);
    Listener_ = -1;
    return "cannot listen on loopback";
  }
  Port_ = ntohs(Addr.sin_port);
  Acceptor_ = std::thread([this] { AcceptLoop(); });
  return "";
}

void ScriptServer::Stop() {
  Stopping_ = true;
  // The acceptor is joined first because it is the thread that adds to Workers_; after that the
  // list can be walked without a lock. The listener is closed last, when nothing polls it any
  // more.
  if (Acceptor_.joinable()) Acceptor_.join();
  for (auto &W : Workers_) {
    if (W.joinable()) W.join();
  }
  Workers_.clear();
  if (Listener_ >= 0) close(Listener_);
  Listener_ = -1;
}

std::vector<std::string> ScriptServer::Received() const {
  std::lock_guard<std::mutex> Lock(Mutex_);
  return Received_;
}

void ScriptServer::AcceptLoop() {
  while (!Stopping_) {
    pollfd P{Listener_, POLLIN, 0};
    if (poll(&P, 1, kPollMs) <= 0) continue;
    int Fd = accept4(Listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (Fd < 0) continue;
    // With no plan queued the script stays empty, and the connection is just read until the client
    // closes or the server stops.
    Script Plan;
    size_t Index;
    {
      std::lock_guard<std::mutex> Lock(Mutex_);
      if (!Plans_.empty()) {
        Plan = std::move(Plans_.front());
        Plans_.pop_front();
      }
      // Taken under the same lock as the new slot, so the index matches accept order. Workers keep
      // an index, not a reference, because the vector may reallocate.
      Index = Received_.size();
      Received_.emplace_back();
    }
    Accepted_++;
    Workers_.emplace_back([this, Fd, Plan = std::move(Plan), Index] { Serve(Fd, Plan, Index); });
  }
}

void ScriptServer::Serve(int Fd, Script Plan, size_t Index) {
  std::string Pending;  // received and not yet taken by an await step
  auto ReadSome = [&]() -> bool {
    pollfd P{Fd, POLLIN, 0};
    // A poll timeout returns true: the result says whether to go on, not whether data arrived.
    if (poll(&P, 1, kPollMs) <= 0) return !Stopping_;
    char Buffer[65536];
    ssize_t N = recv(Fd, Buffer, sizeof(Buffer), 0);
    if (N <= 0) return false;  // the client closed
    Pending.append(Buffer, static_cast<size_t>(N));
    std::lock_guard<std::mutex> Lock(Mutex_);
    Received_[Index].append(Buffer, static_cast<size_t>(N));
    return true;
  };

  bool Open = true;
  for (const auto &Step : Plan.Steps_) {
    if (!Open || Stopping_) break;
    switch (Step.What) {
      case Script::Step::kAwait: {
        size_t Length = 0;
        while (Open && !Stopping_ && (Length = WholeRequestLength(Pending)) == 0) Open = ReadSome();
        // Removes just the one request. Bytes of a following pipelined request stay in Pending for
        // the next await step.
        if (Length != 0) Pending.erase(0, Length);
        break;
      }
      case Script::Step::kSend: {
        size_t Sent = 0;
        while (Sent < Step.Bytes.size()) {
          // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
          // SIGPIPE could end the test process. The loop handles partial writes.
          ssize_t N = send(Fd, Step.Bytes.data() + Sent, Step.Bytes.size() - Sent, MSG_NOSIGNAL);
          if (N <= 0) break;
          Sent += static_cast<size_t>(N);
        }
        break;
      }
      case Script::Step::kClose:
        // Shutting down the write side sends the FIN but still allows reading, which the final
        // loop relies on. Steps after a close are not played.
        shutdown(Fd, SHUT_WR);
        Open = false;
        break;
    }
  }
  // Keep reading until the client closes or the server stops, so nothing is reset early.
  while (!Stopping_ && ReadSome()) {
  }
  close(Fd);
}

}  // namespace quilvane::test
