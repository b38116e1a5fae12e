/*
 * Builds a UEFI platform inside an ordinary process, puts the driver on it and hands out one HTTP
 * protocol instance. Create fills a Parts record step by step: services and variables, then
 * network, TLS and DNS, then the driver, and last its connection and the HTTP child, so that the
 * driver starts with the rest already in place. A failed step returns nullptr, which runs the
 * destructor over the half-built record; null checks and flags there tell which steps to undo.
 * Between requests, ResolveFor rewrites the hosts file that DNS reads.
 */
#include "tools/environment.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/globals.h"
#include "driver/driver.h"
#include "host/core/platform.h"
#include "host/dns/address.h"
#include "host/dns/dns_service.h"
#include "host/loader/pe_image.h"
#include "host/net/socket_network.h"
#include "host/services/services.h"
#include "host/tls/tls_service.h"
#include "platform/guids.h"

namespace quilvane::tools {

// Everything the environment owns, in the order it is built; torn down in reverse.
struct Environment::Parts {
  // Declared first and so destroyed last: the destructor works with its boot services and pool to
  // the end, and the members below are gone before it.
  host::Platform Platform;
  std::unique_ptr<host::services::Services> Services;
  host::net::SocketNetwork Network;
  host::tls::TlsService Tls;
  host::dns::DnsService Dns;
  std::unique_ptr<host::PeImage> Image;
  // The linked-in driver is entered on an image handle of its own.
  EFI_HANDLE BuiltinHandle = nullptr;
  // Zeroed, so Unload is null until the driver's entry fills it in; the destructor calls it only
  // when it is set.
  EFI_LOADED_IMAGE_PROTOCOL BuiltinImage{};
  // Set only after ImageEntry succeeded: a driver whose entry failed gets no Unload call, though
  // its handle is still taken away.
  bool BuiltinLoaded = false;
  EFI_HANDLE Child = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *HttpBinding = nullptr;
  bool Connected = false;
  // --resolve: a hosts file of our own, the system's entries after the chosen ones.
  std::vector<ResolveEntry> Resolves;
  std::string SystemHosts;
  // Empty when there are no --resolve entries, which turns ResolveFor into a no-op and leaves the
  // destructor no folder to remove.
  std::string HostsFolder;
  std::string Written;  // what the hosts file holds now
};

namespace {

// The DNS service answers on the network controller. Servers given on the command line
// replace those of /etc/resolv.conf; the host asks every server on one port, the first given.
EFI_STATUS InstallDns(Environment::Parts &P, const EnvironmentOptions &Options,
                      std::string *Error) {
  host::dns::Options Dns;
  if (!Options.Resolves.empty()) {
    // A writable array, because mkdtemp puts the chosen name over the X characters in place.
    char Folder[] = "/tmp/quilvane-resolve-XXXXXX";
    if (mkdtemp(Folder) == nullptr) {
      *Error = "cannot make a folder for the --resolve entries";
      return EFI_OUT_OF_RESOURCES;
    }
    // Recorded at once, so that the destructor removes the folder even when a later step fails.
    P.HostsFolder = Folder;
    P.Resolves = Options.Resolves;
    std::ifstream System("/etc/hosts", std::ios::binary);
    std::ostringstream Content;
    Content << System.rdbuf();
    P.SystemHosts = Content.str();
    Dns.HostsFile = P.HostsFolder + "/hosts";
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before DNS is installed. It holds the system's entries alone until ResolveFor adds the
    // chosen ones.
    std::ofstream(Dns.HostsFile, std::ios::binary) << P.SystemHosts;
    P.Written = P.SystemHosts;
  }
  if (!Options.DnsServers.empty()) {
    std::vector<host::dns::AddressBytes> V4, V6;
    for (const DnsServer &Server : Options.DnsServers) {
      // IPv4 is tried first, then IPv6, since the service takes the two families as separate
      // lists.
      if (auto A = host::dns::ParseAddress(AF_INET, Server.Address)) {
        V4.push_back(*A);
      } else if (auto B = host::dns::ParseAddress(AF_INET6, Server.Address)) {
        V6.push_back(*B);
      }
    }
    Dns.Servers4 = V4;
    Dns.Servers6 = V6;
    Dns.Port = Options.DnsServers.front().Port;
  }
  const EFI_STATUS Status = P.Dns.Install(P.Network.Controller(), Dns);
  if (EFI_ERROR(Status)) *Error = "cannot start DNS on the network";
  return Status;
}

void UninstallDns(Environment::Parts &P) { P.Dns.Uninstall(); }

}  // namespace

Environment::Environment() : Parts_(std::make_unique<Parts>()) {}

EFI_BOOT_SERVICES *Environment::BootServices() { return Parts_->Platform.BootServices(); }

uint64_t Environment::PoolHighWater() const { return Parts_->Platform.GetPool().HighWaterBytes(); }

void Environment::ResetPoolHighWater() { Parts_->Platform.GetPool().ResetHighWater(); }

const host::tls::HandshakeReport &Environment::LatestHandshake() const {
  return Parts_->Tls.LatestHandshake();
}

void Environment::ForgetHandshake() { Parts_->Tls.ForgetHandshake(); }

void Environment::ResolveFor(const std::string &Host, uint16_t Port) {
  Parts &P = *Parts_;
  if (P.HostsFolder.empty()) return;
  std::string Content;
  for (const ResolveEntry &Entry : P.Resolves) {
    // Host names compare without case, and the port must match too: with entries for one host on
    // 443 and 8443, a request to 443 writes only the first, as a hosts file has no ports.
    if (Entry.Port == Port && strcasecmp(Entry.Host.c_str(), Host.c_str()) == 0) {
      Content += Entry.Address + " " + Entry.Host + "\n";
    }
  }
  Content += P.SystemHosts;
  // Requests in a row to the same host and port give the same text, and the file is left alone.
  if (Content == P.Written) return;
  std::ofstream(P.HostsFolder + "/hosts", std::ios::binary | std::ios::trunc) << Content;
  P.Written = Content;
}

std::unique_ptr<Environment> Environment::Create(const EnvironmentOptions &Options,
                                                 std::string *Error) {
  // Owned from here on, so each early return below also tears down what was built so far.
  std::unique_ptr<Environment> Env(new Environment());
  Parts &P = *Env->Parts_;
  EFI_BOOT_SERVICES *Bs = P.Platform.BootServices();
  // Puts the status behind the reason in hex, so EFI_UNSUPPORTED reads 0x8000000000000003 on a
  // 64-bit build, and yields the nullptr that Create returns.
  auto Failed = [&](const std::string &Why, EFI_STATUS Status) {
    *Error = Why + " (status 0x" + [&] {
      char Hex[20];
      std::snprintf(Hex, sizeof(Hex), "%llx", static_cast<unsigned long long>(Status));
      return std::string(Hex);
    }() + ")";
    return nullptr;
  };

  // The command's own use of the driver's toolkit (body parsing) takes pool from this platform;
  // the linked-in driver sets the same tables itself at its entry.
  if (!Options.Builtin) SetSystemTables(nullptr, P.Platform.SystemTable());
  if (auto Schedule = host::InterruptSchedule::Parse(Options.Interrupts)) {
    P.Platform.GetInterrupts().SetSchedule(*Schedule);
  }
  EFI_STATUS Status = host::services::Install(P.Platform, P.Services);
  if (EFI_ERROR(Status)) return Failed("cannot install the platform services", Status);
  if (Options.IoTimeoutMs) P.Services->GetSettings().Set(IoTimeoutSetting, *Options.IoTimeoutMs);
  if (!Options.CaVariable.empty()) {
    P.Platform.Variables().Set(u"TlsCaCertificate", gEfiTlsCaCertificateGuid, Options.CaVariable);
  }
  if (!Options.CipherSuites.empty()) {
    std::vector<uint8_t> Bytes;
    for (uint16_t Suite : Options.CipherSuites) {
      // High byte first, as TLS writes suites: 0x1301 becomes 0x13, 0x01.
      Bytes.push_back(static_cast<uint8_t>(Suite >> 8));
      Bytes.push_back(static_cast<uint8_t>(Suite));
    }
    P.Platform.Variables().Set(u"HttpTlsCipherList", gHttpTlsCipherListGuid, Bytes);
  }
  if (EFI_ERROR(Status = P.Network.Install())) return Failed("cannot make the network", Status);
  if (EFI_ERROR(Status = P.Tls.Install())) return Failed("cannot start TLS", Status);
  // InstallDns has written its own reason, so Failed is not used here. It needs the network's
  // controller and therefore follows Network.Install.
  if (EFI_ERROR(Status = InstallDns(P, Options, Error))) return nullptr;

  if (Options.Builtin) {
    P.BuiltinImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    P.BuiltinImage.SystemTable = P.Platform.SystemTable();
    P.BuiltinImage.ImageCodeType = EfiBootServicesCode;
    P.BuiltinImage.ImageDataType = EfiBootServicesData;
    // BuiltinHandle goes in as null, which makes the boot service create a new handle; non-null
    // afterwards, it tells the destructor to uninstall the protocol.
    Status = Bs->InstallProtocolInterface(&P.BuiltinHandle, &gEfiLoadedImageProtocolGuid,
                                          EFI_NATIVE_INTERFACE, &P.BuiltinImage);
    if (EFI_ERROR(Status)) return Failed("cannot make the driver's image handle", Status);
    Status = ImageEntry(P.BuiltinHandle, P.Platform.SystemTable());
    if (EFI_ERROR(Status)) return Failed("the linked-in driver's entry failed", Status);
    P.BuiltinLoaded = true;
  } else {
    std::string Why;
    P.Image = host::PeImage::LoadFile(Options.ImagePath, &Why);
    if (!P.Image) {
      *Error = Options.ImagePath + ": " + Why;
      return nullptr;
    }
    Status = P.Image->Start();
    if (EFI_ERROR(Status)) return Failed(Options.ImagePath + ": the image's entry failed", Status);
  }

  // FALSE keeps the connection to this controller, without recursing into child controllers.
  Status = Bs->ConnectController(P.Network.Controller(), nullptr, nullptr, FALSE);
  if (EFI_ERROR(Status)) return Failed("the driver did not start on the network", Status);
  P.Connected = true;
  Status = Bs->HandleProtocol(P.Network.Controller(), &gEfiHttpServiceBindingProtocolGuid,
                              reinterpret_cast<VOID **>(&P.HttpBinding));
  if (EFI_ERROR(Status)) return Failed("the network has no HTTP service", Status);
  // Child is null on entry, which asks for a new handle. The destructor gives it back through the
  // same binding, before the driver is disconnected.
  Status = P.HttpBinding->CreateChild(P.HttpBinding, &P.Child);
  if (EFI_ERROR(Status)) return Failed("cannot make an HTTP child", Status);
  Status =
      Bs->HandleProtocol(P.Child, &gEfiHttpProtocolGuid, reinterpret_cast<VOID **>(&Env->Http_));
  if (EFI_ERROR(Status)) return Failed("the HTTP child has no HTTP protocol", Status);
  return Env;
}

Environment::~Environment() {
  Parts &P = *Parts_;
  EFI_BOOT_SERVICES *Bs = P.Platform.BootServices();
  if (P.Child != nullptr) P.HttpBinding->DestroyChild(P.HttpBinding, P.Child);
  if (P.Connected) Bs->DisconnectController(P.Network.Controller(), nullptr, nullptr);
  if (P.Image) {
    P.Image->Unload();
    P.Image.reset();
  }
  // This and the disconnection come before DNS, TLS and the network go down, so the driver never
  // outlives the services it was connected to.
  if (P.BuiltinLoaded && P.BuiltinImage.Unload != nullptr) P.BuiltinImage.Unload(P.BuiltinHandle);
  if (P.BuiltinHandle != nullptr) {
    Bs->UninstallProtocolInterface(P.BuiltinHandle, &gEfiLoadedImageProtocolGuid, &P.BuiltinImage);
  }
  UninstallDns(P);
  if (!P.HostsFolder.empty()) {
    std::error_code Ignored;
    // This overload reports a failure through the error code; a filesystem_error thrown out of a
    // destructor would end the program.
    std::filesystem::remove_all(P.HostsFolder, Ignored);
  }
  P.Tls.Uninstall();
  P.Network.Uninstall();
  host::services::Uninstall(P.Services);
  // Counted after all the teardown above, since a block still held by a running part would be
  // blamed on the driver.
  if (P.Platform.GetPool().OutstandingCount() != 0) {
    // The command frees each header array as its Response call ends, whatever the status, and
    // its own body parser with the response: what is left is the driver's.
    std::fprintf(stderr,
                 "quilvane: the driver left %llu pool allocations behind after its unload "
                 "(none of them header arrays handed to the command):\n%s",
                 static_cast<unsigned long long>(P.Platform.GetPool().OutstandingCount()),
                 P.Platform.GetPool().Report().c_str());
  }
}

}  // namespace quilvane::tools
