// What the DNS host tests share: a controller handle carrying a DnsService, and a lookup that
// drives a child the way the driver does (create, configure, ask, poll, free, tear down).
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/dns/dns_service.h"
#include "platform/guids.h"
#include "tests/support/host_test.h"

namespace quilvane::test {

// The parse result is dereferenced unchecked, so Text must be a valid address literal of this
// family.
inline host::dns::AddressBytes V4(const char *Text) {
  return *host::dns::ParseAddress(AF_INET, Text);
}
inline host::dns::AddressBytes V6(const char *Text) {
  return *host::dns::ParseAddress(AF_INET6, Text);
}

inline std::string AddressText(int Family, const void *Bytes) {
  // Sized for the longest IPv6 text, which also holds any IPv4 one.
  char Out[INET6_ADDRSTRLEN] = {};
  inet_ntop(Family, Bytes, Out, sizeof Out);
  return Out;
}

// The defaults describe a lookup that never got an answer. Signalled tells whether the token's
// event fired before the deadline.
struct LookupResult {
  EFI_STATUS Status = EFI_NOT_READY;
  std::vector<std::string> Addresses;
  bool Signalled = false;
};

class DnsTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char Template[] = "/tmp/quilvane-dns-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Folder_ = Template;
    // A bare handle standing in for the network controller.
    ASSERT_EQ(
        BS()->InstallProtocolInterface(&Controller, &kMarkerGuid, EFI_NATIVE_INTERFACE, &Marker_),
        EFI_SUCCESS);
  }

  void TearDown() override {
    // The service is uninstalled while the controller handle it was installed on still exists; the
    // marker goes after it.
    if (Service) EXPECT_EQ(Service->Uninstall(), EFI_SUCCESS);
    Service.reset();
    if (Controller != nullptr) {
      BS()->UninstallProtocolInterface(Controller, &kMarkerGuid, &Marker_);
    }
    // With an error code the removal does not throw, so a failed cleanup cannot skip the base
    // TearDown.
    std::error_code Ignored;
    std::filesystem::remove_all(Folder_, Ignored);
    HostTest::TearDown();
  }

  EFI_BOOT_SERVICES *BS() { return Host().BootServices(); }

  // A file of the test's own folder, with the given text.
  std::string WriteFile(const std::string &Name, const std::string &Text) {
    std::string Path = Folder_ + "/" + Name;
    std::ofstream(Path) << Text;
    return Path;
  }

  // Installs the service with no name servers and an empty hosts file unless told otherwise.
  void Install(host::dns::Options Opts) {
    Service = std::make_unique<host::dns::DnsService>();
    if (!Opts.Servers4) Opts.Servers4.emplace();
    if (!Opts.Servers6) Opts.Servers6.emplace();
    // The machine's own hosts file would make results depend on where the test runs, so that path
    // is swapped for an empty file.
    if (Opts.HostsFile == "/etc/hosts") Opts.HostsFile = WriteFile("hosts", "");
    // The clock reads the fixture's member, so a test can move time on by changing Now instead of
    // sleeping. The service must not outlive the fixture.
    if (!Opts.Now) Opts.Now = [this] { return Now; };
    ASSERT_EQ(Service->Install(Controller, std::move(Opts)), EFI_SUCCESS);
  }

  // The result points into Servers, so the vector must stay alive and unchanged while the
  // configuration is in use. Null or empty leaves the list at zero entries.
  EFI_DNS4_CONFIG_DATA Config4(std::vector<EFI_IPv4_ADDRESS> *Servers = nullptr) {
    EFI_DNS4_CONFIG_DATA C{};
    if (Servers != nullptr && !Servers->empty()) {
      C.DnsServerListCount = Servers->size();
      C.DnsServerList = Servers->data();
    }
    C.UseDefaultSetting = TRUE;
    C.EnableDnsCache = TRUE;
    C.Protocol = 17;
    C.RetryCount = 1;
    C.RetryInterval = 1;
    return C;
  }

  // As with Config4, the server list is borrowed from the caller's vector and not copied.
  EFI_DNS6_CONFIG_DATA Config6(std::vector<EFI_IPv6_ADDRESS> *Servers = nullptr) {
    EFI_DNS6_CONFIG_DATA C{};
    if (Servers != nullptr && !Servers->empty()) {
      C.DnsServerCount = static_cast<UINT32>(Servers->size());
      C.DnsServerList = Servers->data();
    }
    C.EnableDnsCache = TRUE;
    C.Protocol = 17;
    C.RetryCount = 1;
    C.RetryInterval = 1;
    return C;
  }

  static void EFIAPI SetFlag(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

  // One resolution as the driver makes it; the child is gone again afterwards.
  template <typename Config>
  LookupResult Resolve(const std::u16string &Name, Config C) {
    // One body serves both families: the type of the configuration picks the protocol, the token
    // and the GUIDs at compile time.
    constexpr bool Is4 = std::is_same_v<Config, EFI_DNS4_CONFIG_DATA>;
    using Protocol = std::conditional_t<Is4, EFI_DNS4_PROTOCOL, EFI_DNS6_PROTOCOL>;
    using Token = std::conditional_t<Is4, EFI_DNS4_COMPLETION_TOKEN, EFI_DNS6_COMPLETION_TOKEN>;
    constexpr int Family = Is4 ? AF_INET : AF_INET6;
    LookupResult R;
    EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
    EFI_GUID *BindingGuid =
        Is4 ? &gEfiDns4ServiceBindingProtocolGuid : &gEfiDns6ServiceBindingProtocolGuid;
    EFI_GUID *Guid = Is4 ? &gEfiDns4ProtocolGuid : &gEfiDns6ProtocolGuid;
    EXPECT_EQ(BS()->HandleProtocol(Controller, BindingGuid, reinterpret_cast<VOID **>(&Binding)),
              EFI_SUCCESS);
    if (Binding == nullptr) return R;
    EFI_HANDLE Child = nullptr;
    EXPECT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    Protocol *Dns = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(Child, Guid, reinterpret_cast<VOID **>(&Dns)), EFI_SUCCESS);
    EXPECT_EQ(Dns->Configure(Dns, &C), EFI_SUCCESS);

    bool Done = false;
    Token T{};
    // The event writes to Done, a local, so it is closed before this function returns.
    EXPECT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, &Done, &T.Event),
              EFI_SUCCESS);
    T.Status = EFI_NOT_READY;
    std::u16string Text = Name;
    // An error here means the lookup was not started: it is returned as it is, with Signalled
    // false and no polling.
    R.Status = Dns->HostNameToIp(Dns, Text.data(), &T);
    if (R.Status == EFI_SUCCESS) {
      // Real time and not the fixture's Now, which may stand still; a lookup that never completes
      // ends after 30 seconds with Signalled false.
      const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!Done && std::chrono::steady_clock::now() < Deadline) Dns->Poll(Dns);
      R.Signalled = Done;
      R.Status = T.Status;
      if (auto *Answer = T.RspData.H2AData) {
        for (UINT32 I = 0; I < Answer->IpCount; ++I) {
          R.Addresses.push_back(AddressText(Family, &Answer->IpList[I]));
        }
        // The caller owns the answer. The list is freed first, because its pointer is read from
        // the record freed next.
        BS()->FreePool(Answer->IpList);
        BS()->FreePool(Answer);
      }
    }
    BS()->CloseEvent(T.Event);
    // A null configuration resets the child before it is destroyed.
    EXPECT_EQ(Dns->Configure(Dns, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
    return R;
  }

  static inline EFI_GUID kMarkerGuid =
      EFI_GUID_VALUE(0x3c1d1b7e, 0x61a2, 0x4a8e, 0x9b, 0x11, 0x52, 0x0f, 0x4e, 0x93, 0x2d, 0x6a);

  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<host::dns::DnsService> Service;
  std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now();
  std::string Folder_;

 private:
  // Only its address is used, as the interface on the controller handle; install and uninstall
  // must pass the same one.
  int Marker_ = 0;
};

}  // namespace quilvane::test
