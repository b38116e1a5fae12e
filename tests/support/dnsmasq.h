// A dnsmasq of the test's own on 127.0.0.1 and ::1, on a free port, in its own temporary folder:
// it answers the given records, gives NXDOMAIN for any other name under the local domains, and
// is stopped when the object goes (or by Stop), whatever the test did.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/loopback.h"

namespace quilvane::test {

class Dnsmasq {
 public:
  struct Record {
    std::string Name;
    std::vector<std::string> Addresses;  // IPv4 and IPv6 addresses, as text
  };
  struct Settings {
    std::vector<Record> Records;
    // Domains answered only from the records (a name not in them does not exist).
    std::vector<std::string> LocalDomains = {"test"};
    uint32_t Ttl = 300;  // the time to live of every answer, in seconds
  };

  explicit Dnsmasq(Settings S);
  Dnsmasq(const Dnsmasq &) = delete;
  Dnsmasq &operator=(const Dnsmasq &) = delete;
  ~Dnsmasq();

  // True when the server answers; otherwise Error() says why.
  bool Running() const { return Pid_ > 0; }
  const std::string &Error() const { return Error_; }
  uint16_t Port() const { return Port_; }
  void Stop();

 private:
  bool Start(const Settings &S);

  std::string Folder_;
  std::string Error_;
  uint16_t Port_ = 0;
  pid_t Pid_ = -1;
};

}  // namespace quilvane::test
