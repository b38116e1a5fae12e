// QuilvaneFetch.efi as a firmware engineer runs it, on the host: the platform with its
// services, the network over loopback sockets with TLS and DNS, the loaded Quilvane.efi
// connected to it, a console, and a volume over a temporary folder that the application is
// "loaded from". The application itself is loaded by our PE loader and started with its
// command line in its load options or in the shell's parameters.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/console/text_console.h"
#include "host/dns/dns_service.h"
#include "host/fs/directory_volume.h"
#include "host/loader/pe_image.h"
#include "host/net/socket_network.h"
#include "host/services/services.h"
#include "host/shell/shell_parameters.h"
#include "host/tls/tls_service.h"
#include "platform/guids.h"
#include "tests/support/host_test.h"

namespace quilvane::test {

namespace fs = std::filesystem;

struct AppRun {
  EFI_STATUS Status = EFI_NOT_STARTED;
  std::string Console;  // everything it printed
};

inline std::u16string Wide(const std::string &Text) { return {Text.begin(), Text.end()}; }

class EfiFetchTest : public HostTest {
 protected:
  void SetUp() override {
#if !defined(QUILVANE_FETCH_EFI_PATH) || !defined(QUILVANE_EFI_PATH)
    GTEST_SKIP() << "this build does not make the firmware images";
#else
    HostTest::SetUp();
    Dir = fs::temp_directory_path() /
          ("quilvane-efi-fetch-" + std::to_string(getpid()) + "-" + std::to_string(Counter++));
    fs::create_directories(Dir / "volume");
    ASSERT_EQ(host::services::Install(Host(), Services), EFI_SUCCESS);
    ASSERT_EQ(Network.Install(), EFI_SUCCESS);
    ASSERT_EQ(Tls.Install(), EFI_SUCCESS);
    host::dns::Options Names;
    Names.Servers4 = std::vector<host::dns::AddressBytes>{};  // the hosts file only
    Names.Servers6 = std::vector<host::dns::AddressBytes>{};
    ASSERT_EQ(Dns.Install(Network.Controller(), Names), EFI_SUCCESS);
    std::string Error;
    Driver = host::PeImage::LoadFile(QUILVANE_EFI_PATH, &Error);
    ASSERT_TRUE(Driver) << Error;
    ASSERT_EQ(Driver->Start(), EFI_SUCCESS);
    ASSERT_EQ(gBS->ConnectController(Network.Controller(), nullptr, nullptr, FALSE), EFI_SUCCESS);
    Connected = true;
    ASSERT_EQ(Console.Install(), EFI_SUCCESS);
    Volume = std::make_unique<host::fs::DirectoryVolume>(Dir / "volume", VolumeOptions());
    ASSERT_EQ(Volume->Install(), EFI_SUCCESS);
#endif
  }

  void TearDown() override {
#if defined(QUILVANE_FETCH_EFI_PATH) && defined(QUILVANE_EFI_PATH)
    Volume.reset();
    Console.Uninstall();
    if (Connected) gBS->DisconnectController(Network.Controller(), nullptr, nullptr);
    if (Driver) EXPECT_EQ(Driver->Unload(), EFI_SUCCESS);
    Driver.reset();
    Dns.Uninstall();
    Tls.Uninstall();
    Network.Uninstall();
    host::services::Uninstall(Services);
    HostTest::TearDown();
    if (!Dir.empty()) fs::remove_all(Dir);
#endif
  }

  virtual host::fs::DirectoryVolumeOptions VolumeOptions() { return {}; }

  // Loads and starts the application as a boot option or a loader would: its command line,
  // program name first, in the load options.
  AppRun Run(const std::string &CommandLine) {
    return Start([&](host::PeImage &App) { App.SetLoadOptions(Wide(CommandLine)); });
  }
  // The same as the UEFI shell starts it: the words in the shell's parameters (the load
  // options hold the line too, as the shell leaves them, but with words that would fail).
  AppRun RunInShell(const std::vector<std::string> &Argv) {
    std::vector<std::u16string> Words;
    for (const std::string &W : Argv) Words.push_back(Wide(W));
    host::shell::ShellParameters Parameters(Words);
    return Start([&](host::PeImage &App) {
      App.SetLoadOptions(u"QuilvaneFetch.efi --not-an-option");
      EXPECT_EQ(Parameters.Install(App.Handle()), EFI_SUCCESS);
    });
  }

  std::string Read(const std::string &Name) const {
    std::ifstream In(Dir / "volume" / Name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), {});
  }
  bool Exists(const std::string &Name) const { return fs::exists(Dir / "volume" / Name); }

  fs::path Dir;
  std::unique_ptr<host::services::Services> Services;
  host::net::SocketNetwork Network{host::net::SocketNetworkOptions{.LoopbackOnly = true}};
  host::tls::TlsService Tls;
  host::dns::DnsService Dns;
  std::unique_ptr<host::PeImage> Driver;
  bool Connected = false;
  host::console::TextConsole Console;
  std::unique_ptr<host::fs::DirectoryVolume> Volume;
  static inline int Counter = 0;

 private:
  template <typename Prepare>
  AppRun Start(Prepare &&Before) {
    AppRun Result;
#ifdef QUILVANE_FETCH_EFI_PATH
    std::string Error;
    std::unique_ptr<host::PeImage> App = host::PeImage::LoadFile(QUILVANE_FETCH_EFI_PATH, &Error);
    EXPECT_TRUE(App) << Error;
    if (!App) return Result;
    EXPECT_EQ(App->Subsystem(), 10);
    App->SetDeviceHandle(Volume->Handle());
    Before(*App);
    Console.Clear();
    Result.Status = App->Start();
    Result.Console = Console.Text();
    EXPECT_EQ(Volume->OpenFiles(), 0u) << "every file the application opened is closed";
#endif
    return Result;
  }
};

}  // namespace quilvane::test
