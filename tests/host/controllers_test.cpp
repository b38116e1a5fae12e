// ConnectController and DisconnectController with two small fake drivers: a bus driver that
// makes child handles on a device, and a leaf driver that binds to each child.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/guids.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// The two GUIDs differ only in the last byte, 7 against 8, so a driver that consumes one never
// matches a handle that carries just the other.
EFI_GUID gDeviceIo = {0xdeadbeef, 1, 1, {0, 1, 2, 3, 4, 5, 6, 7}};
EFI_GUID gChildIo = {0xdeadbeef, 1, 1, {0, 1, 2, 3, 4, 5, 6, 8}};

// Binds to handles carrying Consumes, opening it by driver; a bus driver makes Children child
// handles, each carrying gChildIo and opening the parent's interface as a child controller.
struct FakeDriver {
  // Of() casts the protocol pointer straight back to the record, so nothing may be placed before
  // this member.
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: the record is found from the interface
  const EFI_GUID *Consumes = nullptr;
  int Children = 0;
  bool RefuseStop = false;
  std::string Name;
  // Not owned. The drivers of a test share one log, so the order of calls across drivers can be
  // checked as well as the order within one.
  std::vector<std::string> *Log = nullptr;
  // Children made by Start and not yet stopped, oldest first; tests pick a child to disconnect
  // from here.
  std::vector<EFI_HANDLE> Made;
  // Only its address matters: it is the interface installed on each child, and the uninstall in
  // Stop must pass the same pointer.
  int ChildInterface = 0;

  static FakeDriver &Of(EFI_DRIVER_BINDING_PROTOCOL *This) {
    return *reinterpret_cast<FakeDriver *>(This);
  }
  void Note(const std::string &What) { Log->push_back(Name + " " + What); }

  // Probes by really opening the interface by driver, which fails while another driver holds it.
  // Only a success is logged, so a driver that turns a controller down leaves no trace in the
  // expected logs.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    FakeDriver &Self = Of(This);
    VOID *Interface = nullptr;
    EFI_STATUS Status =
        gBS->OpenProtocol(Controller, const_cast<EFI_GUID *>(Self.Consumes), &Interface,
                          This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) return Status;
    // The probe must leave nothing open: a by-driver open left here would make the one in Start
    // fail. The close names the same agent and controller as the open.
    gBS->CloseProtocol(Controller, const_cast<EFI_GUID *>(Self.Consumes), This->DriverBindingHandle,
                       Controller);
    Self.Note("supported");
    return EFI_SUCCESS;
  }

  // Leaves the by-driver open in place on success; that open is what marks the controller as
  // managed until Stop is called with no children.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    FakeDriver &Self = Of(This);
    VOID *Interface = nullptr;
    EFI_STATUS Status =
        gBS->OpenProtocol(Controller, const_cast<EFI_GUID *>(Self.Consumes), &Interface,
                          This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) return Status;
    for (int I = 0; I < Self.Children; I++) {
      // A null handle asks InstallProtocolInterface for a new one, so each pass makes a separate
      // child.
      EFI_HANDLE Child = nullptr;
      gBS->InstallProtocolInterface(&Child, &gChildIo, EFI_NATIVE_INTERFACE, &Self.ChildInterface);
      // The by-child open records the child against the parent. DisconnectController finds the
      // children through these records: two of them give the "bus stop 2" in the logs.
      gBS->OpenProtocol(Controller, const_cast<EFI_GUID *>(Self.Consumes), &Interface,
                        This->DriverBindingHandle, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      Self.Made.push_back(Child);
    }
    Self.Note("start");
    return EFI_SUCCESS;
  }

  // Called in two ways: with children, it releases and removes those; with a count of zero, it
  // lets go of the controller itself. A full disconnect of the bus therefore logs "stop 2" and
  // then "stop 0".
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                UINTN Count, EFI_HANDLE *Children) {
    FakeDriver &Self = Of(This);
    // Logged before the refusal, so a failed attempt shows in the log too. A refusal returns
    // before anything is closed or removed.
    Self.Note("stop " + std::to_string(Count));
    if (Self.RefuseStop) return EFI_DEVICE_ERROR;
    auto *Consumes = const_cast<EFI_GUID *>(Self.Consumes);
    for (UINTN I = 0; I < Count; I++) {
      // The link to the parent is closed before the child goes. Uninstalling the child's interface
      // then stops whatever driver is bound to it, which is why "leaf stop 0" comes after "bus
      // stop 2".
      gBS->CloseProtocol(Controller, Consumes, This->DriverBindingHandle, Children[I]);
      gBS->UninstallProtocolInterface(Children[I], &gChildIo, &Self.ChildInterface);
      std::erase(Self.Made, Children[I]);
    }
    if (Count == 0) gBS->CloseProtocol(Controller, Consumes, This->DriverBindingHandle, Controller);
    return EFI_SUCCESS;
  }

  // Both handles in the binding start as null, so that Install gets a new handle. The log must
  // outlive the driver.
  FakeDriver(std::string N, const EFI_GUID *C, int Kids, UINT32 Version,
             std::vector<std::string> *L)
      : Binding{Supported, Start, Stop, Version, nullptr, nullptr},
        Consumes(C),
        Children(Kids),
        Name(std::move(N)),
        Log(L) {}
  void Install() {
    ASSERT_EQ(
        gBS->InstallProtocolInterface(&Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                      EFI_NATIVE_INTERFACE, &Binding),
        EFI_SUCCESS);
    // No image is loaded for a fake, so the driver's own handle stands in as its image handle.
    Binding.ImageHandle = Binding.DriverBindingHandle;
  }
  void Uninstall() {
    gBS->UninstallProtocolInterface(Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                    &Binding);
  }
};
static_assert(offsetof(FakeDriver, Binding) == 0);

class ControllerTest : public HostTest {
 protected:
  // Only the bus is installed here; a test that wants the leaf installs it itself. The null Device
  // handle is filled in by the install.
  void SetUp() override {
    HostTest::SetUp();
    Bus.Install();
    ASSERT_EQ(gBS->InstallProtocolInterface(&Device, &gDeviceIo, EFI_NATIVE_INTERFACE, &DeviceIo),
              EFI_SUCCESS);
  }
  void TearDown() override {
    Bus.Uninstall();
    Leaf.Uninstall();
    // A test may have uninstalled the device already, which frees its handle.
    if (Host().Protocols().IsHandle(Device)) {
      gBS->UninstallProtocolInterface(Device, &gDeviceIo, &DeviceIo);
    }
    EXPECT_EQ(Host().HandleCount(), 0u) << "the test left handles behind";
    HostTest::TearDown();
  }
  using Log = std::vector<std::string>;

  Log Calls;
  FakeDriver Bus{"bus", &gDeviceIo, 2, 0x10, &Calls};
  FakeDriver Leaf{"leaf", &gChildIo, 0, 0x10, &Calls};
  int DeviceIo = 7;
  EFI_HANDLE Device = nullptr;
};

TEST_F(ControllerTest, ConnectAsksSupportedThenStarts) {
  EXPECT_EQ(gBS->ConnectController(Device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Calls, (Log{"bus supported", "bus start"}));
  EXPECT_EQ(Bus.Made.size(), 2u);
  EXPECT_EQ(gBS->ConnectController(Device, nullptr, nullptr, FALSE), EFI_NOT_FOUND)
      << "the only driver already manages it";
  // The address of an int is not a handle, so it is refused before any driver is asked.
  EXPECT_EQ(gBS->ConnectController(&DeviceIo, nullptr, nullptr, FALSE), EFI_INVALID_PARAMETER);

  // A handle with an interface that neither fake consumes: it is valid, but no driver supports it.
  EFI_HANDLE Lone = nullptr;
  gBS->InstallProtocolInterface(&Lone, &gEfiComponentNameProtocolGuid, EFI_NATIVE_INTERFACE,
                                nullptr);
  EXPECT_EQ(gBS->ConnectController(Lone, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  gBS->UninstallProtocolInterface(Lone, &gEfiComponentNameProtocolGuid, nullptr);
  EXPECT_EQ(gBS->DisconnectController(Device, nullptr, nullptr), EFI_SUCCESS);
}

TEST_F(ControllerTest, DisconnectStopsTheChildrenFirstThenTheController) {
  gBS->ConnectController(Device, nullptr, nullptr, FALSE);
  Calls.clear();
  EXPECT_EQ(gBS->DisconnectController(Device, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Calls, (Log{"bus stop 2", "bus stop 0"}));
  EXPECT_EQ(Host().HandleCount(), 2u) << "only the device and the driver are left";
  EXPECT_EQ(gBS->DisconnectController(Device, nullptr, nullptr), EFI_SUCCESS)
      << "nothing manages it now";

  // One child named: only that one stops while another is left.
  gBS->ConnectController(Device, nullptr, nullptr, FALSE);
  Calls.clear();
  // The bus has two children, so stopping one leaves the other and the controller stays managed:
  // there is no "stop 0" yet.
  EXPECT_EQ(gBS->DisconnectController(Device, Bus.Binding.DriverBindingHandle, Bus.Made[0]),
            EFI_SUCCESS);
  EXPECT_EQ(Calls, (Log{"bus stop 1"}));
  // Stop erased the first child from Made, so Made[0] is now the other one. With no child left,
  // the controller is stopped as well.
  EXPECT_EQ(gBS->DisconnectController(Device, Bus.Binding.DriverBindingHandle, Bus.Made[0]),
            EFI_SUCCESS);
  EXPECT_EQ(Calls, (Log{"bus stop 1", "bus stop 1", "bus stop 0"})) << "the last child";
  EXPECT_EQ(gBS->DisconnectController(Device, &DeviceIo, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ControllerTest, AStopThatFailsLeavesTheDriverInPlace) {
  gBS->ConnectController(Device, nullptr, nullptr, FALSE);
  Bus.RefuseStop = true;
  EXPECT_EQ(gBS->DisconnectController(Device, nullptr, nullptr), EFI_DEVICE_ERROR);
  // Uninstalling first tries to disconnect the users of the interface; the bus refuses again, so
  // the interface has to stay.
  EXPECT_EQ(gBS->UninstallProtocolInterface(Device, &gDeviceIo, &DeviceIo), EFI_ACCESS_DENIED);
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Device, &gDeviceIo, &Interface), EFI_SUCCESS) << "still there";
  // The bus must give way now, or its two children would still be counted in TearDown.
  Bus.RefuseStop = false;
  gBS->DisconnectController(Device, nullptr, nullptr);
}

TEST_F(ControllerTest, RecursiveConnectReachesChildrenAndUninstallStopsEveryone) {
  Leaf.Install();
  EXPECT_EQ(gBS->ConnectController(Device, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Calls, (Log{"bus supported", "bus start", "leaf supported", "leaf start",
                        "leaf supported", "leaf start"}));
  Calls.clear();
  // The device goes away: the bus is asked to let go, and removing its children stops the leaf
  // driver on each.
  EXPECT_EQ(gBS->UninstallProtocolInterface(Device, &gDeviceIo, &DeviceIo), EFI_SUCCESS);
  // The bus is stopped with its two children; removing each child stops the leaf on it, with a
  // count of zero because the leaf made no children. The bus then releases the device.
  EXPECT_EQ(Calls, (Log{"bus stop 2", "leaf stop 0", "leaf stop 0", "bus stop 0"}));
  EXPECT_FALSE(Host().Protocols().IsHandle(Device));
  EXPECT_EQ(Host().HandleCount(), 2u) << "only the two drivers are left";
}

TEST_F(ControllerTest, TheHighestVersionIsTriedFirst) {
  // Installed after the bus but with version 0x20 against 0x10, so being first in the log comes
  // from the version and not from the order of installation.
  FakeDriver Newer{"newer", &gDeviceIo, 0, 0x20, &Calls};
  Newer.Install();
  EXPECT_EQ(gBS->ConnectController(Device, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Calls, (Log{"newer supported", "newer start"})) << "the bus finds the device taken";
  gBS->DisconnectController(Device, nullptr, nullptr);
  Calls.clear();
  // The list of driver handles ends with a null entry.
  EFI_HANDLE Only[] = {Bus.Binding.DriverBindingHandle, nullptr};
  EXPECT_EQ(gBS->ConnectController(Device, Only, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Calls, (Log{"bus supported", "bus start"})) << "a given list is all that is tried";
  gBS->DisconnectController(Device, nullptr, nullptr);
  // Newer is a local: its binding must be uninstalled before the record goes out of scope, and its
  // handle would fail the count in TearDown.
  Newer.Uninstall();
}

TEST_F(ControllerTest, ReinstallRebindsAndExclusiveOpenTakesOver) {
  gBS->ConnectController(Device, nullptr, nullptr, FALSE);
  Calls.clear();
  int Replacement = 8;
  EXPECT_EQ(gBS->ReinstallProtocolInterface(Device, &gDeviceIo, &DeviceIo, &Replacement),
            EFI_SUCCESS);
  // Reinstalling disconnects the bus from the old interface, swaps the pointer and connects again,
  // all within the one call.
  EXPECT_EQ(Calls, (Log{"bus stop 2", "bus stop 0", "bus supported", "bus start"}));

  Calls.clear();
  EFI_HANDLE App = nullptr;
  gBS->InstallProtocolInterface(&App, &gEfiComponentNameProtocolGuid, EFI_NATIVE_INTERFACE,
                                nullptr);
  VOID *Interface = nullptr;
  // An exclusive open first disconnects the driver that holds the interface by driver, then
  // succeeds for App.
  EXPECT_EQ(
      gBS->OpenProtocol(Device, &gDeviceIo, &Interface, App, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE),
      EFI_SUCCESS);
  EXPECT_EQ(Interface, &Replacement);
  EXPECT_EQ(Calls, (Log{"bus stop 2", "bus stop 0"}));
  EXPECT_EQ(gBS->ConnectController(Device, nullptr, nullptr, FALSE), EFI_NOT_FOUND)
      << "the exclusive user keeps drivers off";
  gBS->CloseProtocol(Device, &gDeviceIo, App, nullptr);
  gBS->UninstallProtocolInterface(App, &gEfiComponentNameProtocolGuid, nullptr);
  // TearDown uninstalls with the address of DeviceIo, and Replacement is a local, so the original
  // pointer goes back. This binds the bus again, hence the disconnect that follows.
  gBS->ReinstallProtocolInterface(Device, &gDeviceIo, &Replacement, &DeviceIo);
  gBS->DisconnectController(Device, nullptr, nullptr);
}

}  // namespace
}  // namespace quilvane::test
