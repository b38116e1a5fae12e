// A small HTTP server of the tests' own on 127.0.0.1, for what a real server will not do on
// demand: every accepted connection plays the next script (await requests, send bytes, close)
// on a thread of its own. Stopped, and its connections closed, when it is destroyed.
//
//   ScriptServer Server;
//   Server.NextConnection().AwaitRequest().Send("HTTP/1.1 200 OK\r\n...").Close();
//   ASSERT_EQ(Server.Start(), "");
//   ... "http://127.0.0.1:" + std::to_string(Server.Port()) + "/" ...
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quilvane::test {

class ScriptServer {
 public:
  class Script {
   public:
    // Reads one whole request: a head up to its blank line and a Content-Length body.
    Script &AwaitRequest();
    // Writes the bytes, in one write call.
    Script &Send(std::string Bytes);
    // Closes the connection (gracefully); a script that ends without it keeps the connection
    // open until the server stops or the client closes it.
    Script &Close();

   private:
    friend class ScriptServer;
    struct Step {
      enum Kind { kAwait, kSend, kClose } What;
      std::string Bytes;
    };
    std::vector<Step> Steps_;
  };

  ScriptServer() = default;
  ScriptServer(const ScriptServer &) = delete;
  ScriptServer &operator=(const ScriptServer &) = delete;
  ~ScriptServer() { Stop(); }

  // The script of the next connection to be accepted (planned before or after Start).
  Script &NextConnection();
  // Listens on a free port and starts accepting. Empty on success, otherwise the reason.
  std::string Start();
  void Stop();

  uint16_t Port() const { return Port_; }
  size_t Accepted() const { return Accepted_; }
  // What each connection received so far, in the order they were accepted.
  std::vector<std::string> Received() const;

 private:
  void AcceptLoop();
  void Serve(int Fd, Script Plan, size_t Index);

  int Listener_ = -1;
  uint16_t Port_ = 0;
  std::atomic<bool> Stopping_{false};
  std::atomic<size_t> Accepted_{0};
  std::thread Acceptor_;
  mutable std::mutex Mutex_;
  std::deque<Script> Plans_;
  std::vector<std::string> Received_;
  std::vector<std::thread> Workers_;
};

}  // namespace quilvane::test
