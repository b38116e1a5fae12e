// One DNS4 or DNS6 child of a DnsService: its protocol, its c-ares channel and its lookups.
#pragma once

#include <memory>

#include "platform/uefi.h"

namespace quilvane::host::dns {

class DnsService;

class DnsChildBase {
 public:
  virtual ~DnsChildBase() = default;
  virtual int Family() const = 0;
  virtual EFI_GUID *ProtocolGuid() const = 0;
  virtual VOID *Interface() = 0;
  // Ends every token with EFI_ABORTED and drops the configuration, as Configure(NULL) does.
  virtual void Reset() = 0;

  EFI_HANDLE Handle = nullptr;
};

// Family is AF_INET (DNS4) or AF_INET6 (DNS6).
std::unique_ptr<DnsChildBase> MakeDnsChild(DnsService &Service, int Family);

}  // namespace quilvane::host::dns
