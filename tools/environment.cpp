#include "tools/environment.h"

#include <arpa/inet.h>

#include <cstdio>

#include "common/globals.h"
#include "driver/driver.h"
#include "host/core/platform.h"
#include "host/loader/pe_image.h"
#include "host/net/socket_network.h"
#include "host/services/services.h"
#include "host/tls/tls_service.h"
#include "platform/guids.h"

namespace quilvane::tools {

// Everything the environment owns, in the order it is built; torn down in reverse.
struct Environment::Parts {
  host::Platform Platform;
  std::unique_ptr<host::services::Services> Services;
  host::net::SocketNetwork Network;
  host::tls::TlsService Tls;
  std::unique_ptr<host::PeImage> Image;
  // The linked-in driver is entered on an image handle of its own.
  EFI_HANDLE BuiltinHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL BuiltinImage{};
  bool BuiltinLoaded = false;
  EFI_HANDLE Child = nullptr;
  EFI_SERVICE_BINDING_PROTOCOL *HttpBinding = nullptr;
  bool Connected = false;
};

namespace {

// Name resolution comes with the host's DNS service once it is part of the platform.
EFI_STATUS InstallDns(Environment::Parts &P, const EnvironmentOptions &Options,
                      std::string *Error) {
  return EFI_SUCCESS;
}

void UninstallDns(Environment::Parts &P) {}

}  // namespace

Environment::Environment() : Parts_(std::make_unique<Parts>()) {}

EFI_BOOT_SERVICES *Environment::BootServices() { return Parts_->Platform.BootServices(); }

uint64_t Environment::PoolHighWater() const { return Parts_->Platform.GetPool().HighWaterBytes(); }

void Environment::ResetPoolHighWater() { Parts_->Platform.GetPool().ResetHighWater(); }

std::unique_ptr<Environment> Environment::Create(const EnvironmentOptions &Options,
                                                 std::string *Error) {
  std::unique_ptr<Environment> Env(new Environment());
  Parts &P = *Env->Parts_;
  EFI_BOOT_SERVICES *Bs = P.Platform.BootServices();
  auto Failed = [&](const std::string &Why, EFI_STATUS Status) {
    *Error = Why + " (status 0x" + [&] {
      char Hex[20];
      std::snprintf(Hex, sizeof(Hex), "%llx", static_cast<unsigned long long>(Status));
      return std::string(Hex);
    }() + ")";
    return nullptr;
  };

  EFI_STATUS Status = host::services::Install(P.Platform, P.Services);
  if (EFI_ERROR(Status)) return Failed("cannot install the platform services", Status);
  if (Options.IoTimeoutMs) P.Services->GetSettings().Set(IO_TIMEOUT_SETTING, *Options.IoTimeoutMs);
  if (!Options.CaVariable.empty()) {
    P.Platform.Variables().Set(u"TlsCaCertificate", gEfiTlsCaCertificateGuid, Options.CaVariable);
  }
  if (!Options.CipherSuites.empty()) {
    std::vector<uint8_t> Bytes;
    for (uint16_t Suite : Options.CipherSuites) {
      Bytes.push_back(static_cast<uint8_t>(Suite >> 8));
      Bytes.push_back(static_cast<uint8_t>(Suite));
    }
    P.Platform.Variables().Set(u"HttpTlsCipherList", gHttpTlsCipherListGuid, Bytes);
  }
  if (EFI_ERROR(Status = P.Network.Install())) return Failed("cannot make the network", Status);
  if (EFI_ERROR(Status = P.Tls.Install())) return Failed("cannot start TLS", Status);
  if (EFI_ERROR(Status = InstallDns(P, Options, Error))) return nullptr;

  if (Options.Builtin) {
    P.BuiltinImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    P.BuiltinImage.SystemTable = P.Platform.SystemTable();
    P.BuiltinImage.ImageCodeType = EfiBootServicesCode;
    P.BuiltinImage.ImageDataType = EfiBootServicesData;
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

  Status = Bs->ConnectController(P.Network.Controller(), nullptr, nullptr, FALSE);
  if (EFI_ERROR(Status)) return Failed("the driver did not start on the network", Status);
  P.Connected = true;
  Status = Bs->HandleProtocol(P.Network.Controller(), &gEfiHttpServiceBindingProtocolGuid,
                              reinterpret_cast<VOID **>(&P.HttpBinding));
  if (EFI_ERROR(Status)) return Failed("the network has no HTTP service", Status);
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
  if (P.BuiltinLoaded && P.BuiltinImage.Unload != nullptr) P.BuiltinImage.Unload(P.BuiltinHandle);
  if (P.BuiltinHandle != nullptr) {
    Bs->UninstallProtocolInterface(P.BuiltinHandle, &gEfiLoadedImageProtocolGuid, &P.BuiltinImage);
  }
  UninstallDns(P);
  P.Tls.Uninstall();
  P.Network.Uninstall();
  host::services::Uninstall(P.Services);
  if (P.Platform.GetPool().OutstandingCount() != 0) {
    std::fprintf(stderr, "quilvane: the driver left %llu pool allocations behind:\n%s",
                 static_cast<unsigned long long>(P.Platform.GetPool().OutstandingCount()),
                 P.Platform.GetPool().Report().c_str());
  }
}

}  // namespace quilvane::tools
