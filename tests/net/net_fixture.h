// QuilvaneNet started on the host platform as firmware starts it (its entry point with an image
// handle of its own) and connected to a controller whose simple network protocol leads to a
// LinkPeer. Tests poll through the protocols, as the HTTP driver does.
#pragma once

#include <functional>
#include <memory>

#include "tests/net/link_peer.h"
#include "tests/support/host_test.h"

namespace quilvane::test {

// An event that records its signal.
struct Signal {
  EFI_EVENT Event = nullptr;
  bool Done = false;
};

class NetTest : public HostTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The static policy with the address 10.9.0.2/24 (no DHCP on the link).
  void UseStaticAddress();
  // Polls Poll until Done() or about Limit polls.
  bool PollUntil(const std::function<bool()> &Done, int Limit = 20000);
  Signal *NewSignal();

  template <typename T>
  T *Protocol(EFI_HANDLE Handle, EFI_GUID *Guid) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, Guid, &Interface))) return nullptr;
    return static_cast<T *>(Interface);
  }

  EFI_BOOT_SERVICES *gBS = nullptr;
  LinkPeer Peer;
  std::unique_ptr<FakeSnp> Snp;
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Image = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL Loaded{};
  EFI_IP4_CONFIG2_PROTOCOL *Ip4Config = nullptr;
  std::function<void()> Poll;  // runs the stack once, through some protocol of it

 private:
  std::vector<std::unique_ptr<Signal>> Signals_;
};

}  // namespace quilvane::test
