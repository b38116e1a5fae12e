// The platform a fetch runs on: the host core with its services, the network over the
// kernel's sockets with DNS and TLS, and the driver, loaded from its image or linked in,
// connected to the network controller, with one HTTP child made for the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/tls/handshake_report.h"
#include "platform/uefi.h"
#include "tools/options.h"

namespace quilvane::tools {

struct EnvironmentOptions {
  bool Builtin = false;                 // the linked-in driver instead of an image file
  std::string ImagePath;                // the image to load when not Builtin
  std::vector<DnsServer> DnsServers;    // none: the name servers of /etc/resolv.conf
  std::optional<uint32_t> IoTimeoutMs;  // platform setting 975
  std::vector<uint8_t> CaVariable;      // content of "TlsCaCertificate"; empty: not set
  std::vector<uint16_t> CipherSuites;   // content of "HttpTlsCipherList"; empty: not set
  std::vector<ResolveEntry> Resolves;   // --resolve: served by a hosts file of the command's
  std::string Interrupts;               // the host's interrupt schedule; empty: none
};

class Environment {
 public:
  // Builds everything; on failure returns nullptr with the reason and leaves nothing behind.
  static std::unique_ptr<Environment> Create(const EnvironmentOptions &Options, std::string *Error);
  // Destroys the child, disconnects and unloads the driver, and takes the platform down.
  // Allocations the driver left outstanding are reported on standard error.
  ~Environment();
  Environment(const Environment &) = delete;
  Environment &operator=(const Environment &) = delete;

  EFI_BOOT_SERVICES *BootServices();
  EFI_HTTP_PROTOCOL *Http() { return Http_; }
  // What the platform's TLS saw in its latest handshake (the driver only learns whether one
  // failed), and a way to forget it before the next request.
  const host::tls::HandshakeReport &LatestHandshake() const;
  void ForgetHandshake();
  // The --resolve entries for a request to Host on Port take effect: the DNS service reads its
  // hosts file at every lookup, and an entry holds for one port only.
  void ResolveFor(const std::string &Host, uint16_t Port);
  // Pool bytes in use at most since the last reset, and now.
  uint64_t PoolHighWater() const;
  void ResetPoolHighWater();

  struct Parts;

 private:
  Environment();
  std::unique_ptr<Parts> Parts_;
  EFI_HTTP_PROTOCOL *Http_ = nullptr;
};

}  // namespace quilvane::tools
