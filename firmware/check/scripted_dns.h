// DNS4 and DNS6 service bindings on the network controller, answering host names from a table
// that each case sets. A child answers from its Poll, at UEFI's layout: the token's H2AData is
// { UINT32 IpCount; address *IpList; }, both allocated for the caller to free.
#pragma once

#include "firmware/check/check.h"

namespace check {

struct DnsAnswer {
  const CHAR8 *Name;
  BOOLEAN IsIpv6;
  UINT8 Address[16];  // 4 bytes used for IPv4
};

// What the last configured child was told and asked.
struct DnsQuery {
  BOOLEAN IsIpv6;
  CHAR8 Name[64];
  UINTN ServerCount;
  UINT8 FirstServer[16];
  UINT32 RetryCount;
  UINT32 RetryInterval;
};

EFI_STATUS InstallDns(EFI_HANDLE Controller);
EFI_STATUS UninstallDns();

VOID SetDnsAnswers(const DnsAnswer *Answers, UINTN Count);
UINTN DnsQueries();
const DnsQuery &LastDnsQuery();
UINTN LiveDnsChildren();

}  // namespace check
