// A real nginx for end-to-end tests: started on 127.0.0.1 and [::1] on a free port with a
// configuration of its own in a temporary folder, serving files the test writes there, and always
// stopped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quilvane::test {

struct NginxOptions {
  // HTTPS when a certificate is given: the chain the server sends and its key (PEM text), and
  // the protocol versions it accepts, in nginx's words ("TLSv1.2", "TLSv1.3" or both).
  std::string CertificatePem;
  std::string KeyPem;
  std::string Protocols = "TLSv1.2 TLSv1.3";
  // False: the server closes the connection after each response.
  bool KeepAlive = true;
  // How long a kept connection may sit idle before the server closes it (nginx's time text).
  std::string KeepAliveTimeout = "60s";
  // Directives added to the server block as they are (a location with auth_basic, say).
  std::string ServerDirectives;
};

class Nginx {
 public:
  Nginx() = default;
  Nginx(const Nginx &) = delete;
  Nginx &operator=(const Nginx &) = delete;
  ~Nginx() { Stop(); }

  // Whether an nginx binary is there to run.
  static bool Available();

  // Makes the folder, writes the configuration, starts nginx and waits until it accepts
  // connections. Empty on success, otherwise what went wrong.
  std::string Start(const NginxOptions &Options = {});
  // Stops nginx (if running) and removes the folder.
  void Stop();

  uint16_t Port() const { return Port_; }
  // Files placed here are served at "/<name>"; they and their folders are world-readable.
  std::filesystem::path Root() const { return Dir_ / "www"; }
  void WriteFile(const std::string &Name, const std::string &Content) const;
  // The access log: one line per request, "<connection serial> <request line> <status>".
  std::string AccessLog() const;

 private:
  std::filesystem::path Dir_;
  uint16_t Port_ = 0;
  pid_t Pid_ = -1;
};

}  // namespace quilvane::test
