// gnutls-serv as a second TLS implementation for end-to-end tests: started on a free port with
// certificate files in a temporary folder of its own, answering every GET with one body, and
// always stopped. It answers in HTTP/1.0 and closes after each response.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quilvane::test {

struct GnutlsOptions {
  std::string CertificatePem;  // the chain the server sends
  std::string KeyPem;
  std::string Body;                 // what every response carries
  std::string Priority = "NORMAL";  // gnutls priority string: versions, suites
  unsigned RecordSize = 0;          // the largest record it sends; 0: its default
};

class GnutlsServer {
 public:
  GnutlsServer() = default;
  GnutlsServer(const GnutlsServer &) = delete;
  GnutlsServer &operator=(const GnutlsServer &) = delete;
  ~GnutlsServer() { Stop(); }

  static bool Available();
  // Empty on success, otherwise what went wrong.
  std::string Start(const GnutlsOptions &Options);
  void Stop();
  uint16_t Port() const { return Port_; }

 private:
  std::filesystem::path Dir_;
  uint16_t Port_ = 0;
  pid_t Pid_ = -1;
};

}  // namespace quilvane::test
