// The driver on the host platform, end to end: entry, the two bindings on one controller, the
// HTTP service and its children, stop and unload.
#include <gtest/gtest.h>

#include "common/http_instance.h"
#include "common/http_service.h"
#include "common/platform_hooks.h"
#include "driver/driver.h"
#include "tests/support/driver_fixture.h"

namespace quilvane::test {
namespace {

// Each test gets its own fixture and builds up in the same order: LoadDriver runs the entry point,
// ConnectNetwork starts both bindings on the controller, and CreateHttpChild makes instances
// through the service that start published. Service() therefore gives a record only after a
// successful connect, and null again once both sides have stopped. The tests judge results by the
// driver's globals, by handle counts per protocol and by Net->LiveChildren, which counts TCP
// children of both versions unless a family is named.
class LifecycleTest : public DriverFixture {};

// Refuses every request without writing *Child. One test uses it as a TCP service that cannot give
// children, another as a CreateChild pointer that differs from the driver's own.
EFI_STATUS EFIAPI RefuseChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
  return EFI_OUT_OF_RESOURCES;
}

// Any error counts as absence, including the one for a handle that no longer exists, so a test may
// ask about a handle after its last protocol was removed.
bool HasProtocol(EFI_HANDLE Handle, EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, Guid, &Interface));
}

TEST_F(LifecycleTest, EntryInstallsBothBindingsWithTheirNames) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  // A handle holds at most one interface per protocol GUID, so two driver bindings cannot share
  // the image handle: IPv4 takes it and IPv6 needs a handle of its own.
  EXPECT_EQ(gHttpIp4DriverBinding.DriverBindingHandle, Driver.ImageHandle());
  EXPECT_NE(gHttpIp6DriverBinding.DriverBindingHandle, nullptr);
  EXPECT_NE(gHttpIp6DriverBinding.DriverBindingHandle, Driver.ImageHandle());
  for (EFI_DRIVER_BINDING_PROTOCOL *Binding : {&gHttpIp4DriverBinding, &gHttpIp6DriverBinding}) {
    EXPECT_EQ(Binding->Version, 0x0Au);
    EXPECT_EQ(Binding->ImageHandle, Driver.ImageHandle());
    EXPECT_TRUE(HasProtocol(Binding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid));
    EXPECT_TRUE(HasProtocol(Binding->DriverBindingHandle, &gEfiComponentNameProtocolGuid));
    EXPECT_TRUE(HasProtocol(Binding->DriverBindingHandle, &gEfiComponentName2ProtocolGuid));
  }
  // Entry must fill this in the loaded-image protocol, because firmware can unload a started
  // driver only through it.
  EXPECT_NE(Driver.LoadedImage().Unload, nullptr);
  EXPECT_NE(gDeferredCall, nullptr);
  EXPECT_NE(gHttpUtilities, nullptr);
}

TEST_F(LifecycleTest, UnloadLeavesNoHandleProtocolOrAllocation) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
  // One child is configured and one is not, so unload has to clean up both kinds: an instance that
  // owns a TCP child and one that owns none.
  HttpInstance *Configured = CreateHttpChild();
  ASSERT_NE(Configured, nullptr);
  ASSERT_EQ(ConfigureLoopback(Configured, false), EFI_SUCCESS);
  HttpInstance *Unconfigured = CreateHttpChild();
  ASSERT_NE(Unconfigured, nullptr);
  // Saved before the unload, since the binding's field need not hold the handle afterwards.
  EFI_HANDLE Ip6BindingHandle = gHttpIp6DriverBinding.DriverBindingHandle;

  ASSERT_EQ(Driver.Unload(), EFI_SUCCESS);
  EXPECT_EQ(CountHandles(&gEfiDriverBindingProtocolGuid), 0u);
  EXPECT_EQ(CountHandles(&gEfiComponentNameProtocolGuid), 0u);
  EXPECT_EQ(CountHandles(&gEfiComponentName2ProtocolGuid), 0u);
  EXPECT_EQ(CountHandles(&gEfiHttpServiceBindingProtocolGuid), 0u);
  EXPECT_EQ(CountHandles(&gEfiHttpProtocolGuid), 0u);
  EXPECT_FALSE(HasProtocol(Ip6BindingHandle, &gEfiDriverBindingProtocolGuid));
  EXPECT_EQ(Net->LiveChildren(), 0u);
  // The pool check of the fixture covers the records.
}

TEST_F(LifecycleTest, EntryWithoutDeferredCallsFailsAndInstallsNothing) {
  // The host services go away before the driver loads, so entry meets the failure on its first run
  // and must leave nothing installed behind its error.
  ASSERT_EQ(Services->Uninstall(), EFI_SUCCESS);
  EXPECT_EQ(LoadDriver(), EFI_NOT_FOUND);
  EXPECT_EQ(CountHandles(&gEfiDriverBindingProtocolGuid), 0u);
  EXPECT_EQ(CountHandles(&gEfiComponentNameProtocolGuid), 0u);
}

TEST_F(LifecycleTest, EntryWithoutLoadedImageFailsAndInstallsNothing) {
  EXPECT_EQ(Driver.Load(Host().SystemTable(), /*WithLoadedImage=*/false), EFI_UNSUPPORTED);
  EXPECT_EQ(CountHandles(&gEfiDriverBindingProtocolGuid), 0u);
}

// Turns off just the HTTP utilities and keeps the other service options at their defaults, so the
// driver loads on a platform where that protocol is not there yet.
class LifecycleWithoutUtilitiesTest : public DriverFixture {
 protected:
  host::services::Options ServiceOptions() override {
    host::services::Options Options;
    Options.HttpUtilities = false;
    return Options;
  }
};

TEST_F(LifecycleWithoutUtilitiesTest, UtilitiesArrivingLaterAreFound) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  // A missing utilities protocol does not fail entry; the pointer simply stays null until one
  // arrives.
  EXPECT_EQ(gHttpUtilities, nullptr);
  EFI_HTTP_UTILITIES_PROTOCOL Utilities{};
  EFI_HANDLE Handle = nullptr;
  // Installing on a null handle creates a new one. The pointer is checked straight after this
  // call, so the driver must have picked up the arrival by the time it returns.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiHttpUtilitiesProtocolGuid,
                                                   &Utilities, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(gHttpUtilities, &Utilities);
  // Unload comes before the uninstall and before Utilities leaves scope, so the driver is gone
  // while the object it points to still exists.
  ASSERT_EQ(Driver.Unload(), EFI_SUCCESS);
  gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiHttpUtilitiesProtocolGuid, &Utilities,
                                           nullptr);
}

TEST_F(LifecycleWithoutUtilitiesTest, UnloadClosesTheWaitSoALaterArrivalCallsNothing) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  // Unload has to cancel the wait for the protocol. If it stayed registered, the install below
  // would call into the unloaded driver and set the pointer again.
  ASSERT_EQ(Driver.Unload(), EFI_SUCCESS);
  EFI_HTTP_UTILITIES_PROTOCOL Utilities{};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiHttpUtilitiesProtocolGuid,
                                                   &Utilities, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(gHttpUtilities, nullptr);
  gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiHttpUtilitiesProtocolGuid, &Utilities,
                                           nullptr);
}

TEST_F(LifecycleTest, BothVersionsStartIntoOneServiceAndOneBinding) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
  EXPECT_EQ(CountHandles(&gEfiHttpServiceBindingProtocolGuid), 1u);
  HttpService *S = Service();
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S->Signature, HTTP_SERVICE_SIGNATURE);
  EXPECT_EQ(S->ControllerHandle, Net->Controller());
  EXPECT_NE(S->Tcp4ServiceChild, nullptr);
  EXPECT_NE(S->Tcp6ServiceChild, nullptr);
  // The agent handles are the binding handles, so each TCP open can be traced to the version that
  // made it.
  EXPECT_EQ(S->Ipv4AgentHandle, gHttpIp4DriverBinding.DriverBindingHandle);
  EXPECT_EQ(S->Ipv6AgentHandle, gHttpIp6DriverBinding.DriverBindingHandle);
  EXPECT_EQ(Net->LiveChildren(host::net::TcpFamily::V4), 1u);
  EXPECT_EQ(Net->LiveChildren(host::net::TcpFamily::V6), 1u);

  // A started side is still supported; starting it again is refused and changes nothing.
  EXPECT_EQ(gHttpIp4DriverBinding.Supported(&gHttpIp4DriverBinding, Net->Controller(), nullptr),
            EFI_SUCCESS);
  // Kept for comparison: a refused start that still made a TCP child would show as a changed
  // handle here or as a count above 2.
  EFI_HANDLE Tcp4Child = S->Tcp4ServiceChild;
  EXPECT_EQ(gHttpIp4DriverBinding.Start(&gHttpIp4DriverBinding, Net->Controller(), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(S->Tcp4ServiceChild, Tcp4Child);
  EXPECT_EQ(Net->LiveChildren(), 2u);
}

TEST_F(LifecycleTest, StoppingOneSideKeepsTheServiceTheOtherRemovesIt) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
  HttpService *S = Service();
  ASSERT_NE(S, nullptr);

  // The stop goes through the service's TCP child, not the network controller, and names the IPv4
  // binding so that the IPv6 side is left running.
  ASSERT_EQ(gBS->DisconnectController(S->Tcp4ServiceChild,
                                      gHttpIp4DriverBinding.DriverBindingHandle, nullptr),
            EFI_SUCCESS);
  // The record must be the same one, not a rebuilt one, because the IPv6 side and later children
  // still refer to it.
  ASSERT_EQ(Service(), S);
  EXPECT_EQ(S->Tcp4ServiceChild, nullptr);
  EXPECT_NE(S->Tcp6ServiceChild, nullptr);
  EXPECT_EQ(Net->LiveChildren(host::net::TcpFamily::V4), 0u);

  // With no configuration it has no TCP child of its own, so it hangs on neither version. Stopping
  // the last side has to find it through the service and destroy it.
  HttpInstance *Child = CreateHttpChild();  // never configured
  ASSERT_NE(Child, nullptr);
  // S is read for the last time here; this stop frees the record, so the checks below ask
  // Service() again.
  ASSERT_EQ(gBS->DisconnectController(S->Tcp6ServiceChild,
                                      gHttpIp6DriverBinding.DriverBindingHandle, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Service(), nullptr);
  EXPECT_EQ(CountHandles(&gEfiHttpServiceBindingProtocolGuid), 0u);
  EXPECT_EQ(CountHandles(&gEfiHttpProtocolGuid), 0u)
      << "an unconfigured child outlived its service";
  EXPECT_EQ(Net->LiveChildren(), 0u);

  // And the controller can be started again.
  ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
  EXPECT_NE(Service(), nullptr);
}

TEST_F(LifecycleTest, StopForAHandleWithoutOurTcpOpenDoesNothing) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
  // The image handle carries no TCP open of the driver. Stop treats that as nothing to do and
  // returns success, and the running service stays whole.
  EXPECT_EQ(gHttpIp4DriverBinding.Stop(&gHttpIp4DriverBinding, Driver.ImageHandle(), 0, nullptr),
            EFI_SUCCESS);
  EXPECT_NE(Service(), nullptr);
  EXPECT_NE(Service()->Tcp4ServiceChild, nullptr);
}

TEST_F(LifecycleTest, StartWithoutTcpServiceLeavesNoServiceBinding) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  EFI_HANDLE Bare = nullptr;
  // DestroyChild is null, so a Start that tried to destroy a child it never received would call
  // through a null pointer.
  EFI_SERVICE_BINDING_PROTOCOL Fake{RefuseChild, nullptr};  // a TCP4 binding without children
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Bare, &gEfiTcp4ServiceBindingProtocolGuid,
                                                   &Fake, nullptr),
            EFI_SUCCESS);
  // Supported goes by the presence of the matching TCP service binding and does not try to create
  // a child, so IPv4 accepts this handle although its Start will fail, and IPv6 rejects it.
  EXPECT_EQ(gHttpIp4DriverBinding.Supported(&gHttpIp4DriverBinding, Bare, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gHttpIp6DriverBinding.Supported(&gHttpIp6DriverBinding, Bare, nullptr),
            EFI_UNSUPPORTED);
  // Start passes on the status of the refused CreateChild and must take back the service binding
  // if it had already installed one.
  EXPECT_EQ(gHttpIp4DriverBinding.Start(&gHttpIp4DriverBinding, Bare, nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(HasProtocol(Bare, &gEfiHttpServiceBindingProtocolGuid));
  gBS->UninstallMultipleProtocolInterfaces(Bare, &gEfiTcp4ServiceBindingProtocolGuid, &Fake,
                                           nullptr);
}

// Another driver's HTTP service binding on a controller is never taken for ours, even when the
// memory before it happens to look like our service record: it is known by its CreateChild.
TEST_F(LifecycleTest, AnotherDriversHttpServiceIsLeftAlone) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  HttpService Lookalike{};
  // With the signature matching, a check of the record alone would accept it; only the CreateChild
  // pointer tells the two apart.
  Lookalike.Signature = HTTP_SERVICE_SIGNATURE;
  Lookalike.HttpServiceBinding = {RefuseChild, nullptr};
  // ConnectNetwork is left out on purpose: the controller must not yet carry the driver's own HTTP
  // service binding, or this install would be refused.
  EFI_HANDLE Controller = Net->Controller();
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Controller, &gEfiHttpServiceBindingProtocolGuid,
                                                   &Lookalike.HttpServiceBinding, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(gHttpIp4DriverBinding.Start(&gHttpIp4DriverBinding, Controller, nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Lookalike.Tcp4ServiceChild, nullptr) << "another driver's record was written";
  EXPECT_EQ(Net->LiveChildren(), 0u);
  gBS->UninstallMultipleProtocolInterfaces(Controller, &gEfiHttpServiceBindingProtocolGuid,
                                           &Lookalike.HttpServiceBinding, nullptr);
}

TEST_F(LifecycleTest, CreateChildGivesAFreshUnconfiguredInstance) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
  HttpService *S = Service();
  EFI_HANDLE Handle = nullptr;
  HttpInstance *Instance = CreateHttpChild(&Handle);
  ASSERT_NE(Instance, nullptr);
  EXPECT_EQ(Instance->Signature, HTTP_INSTANCE_SIGNATURE);
  EXPECT_EQ(Instance->Handle, Handle);
  EXPECT_EQ(Instance->Service, S);
  EXPECT_EQ(Instance->State, HttpStateUnconfigured);
  // HttpMethodMax lies past the real methods, so a fresh instance cannot be mistaken for one that
  // has sent a request.
  EXPECT_EQ(Instance->RequestMethod, HttpMethodMax);
  EXPECT_EQ(Instance->PendingRequests.Count, 0u);
  EXPECT_EQ(Instance->PendingResponses.Count, 0u);
  EXPECT_EQ(Instance->Tcp4Child, nullptr) << "creating a child opens no TCP child";
  EXPECT_EQ(S->ChildCount, 1u);
  // These two belong to the service, one per version; an instance adds its own only when it is
  // configured.
  EXPECT_EQ(Net->LiveChildren(), 2u);

  EXPECT_EQ(S->HttpServiceBinding.CreateChild(nullptr, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S->HttpServiceBinding.CreateChild(&S->HttpServiceBinding, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
  EXPECT_EQ(S->ChildCount, 0u);
  EXPECT_FALSE(HasProtocol(Handle, &gEfiHttpProtocolGuid));
}

TEST_F(LifecycleTest, DestroyChildRefusals) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
  HttpService *S = Service();
  HttpInstance *Instance = CreateHttpChild();
  ASSERT_NE(Instance, nullptr);

  EXPECT_EQ(S->HttpServiceBinding.DestroyChild(&S->HttpServiceBinding, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(S->HttpServiceBinding.DestroyChild(&S->HttpServiceBinding, Driver.ImageHandle()),
            EFI_UNSUPPORTED);

  // A service record of another controller does not own the child.
  HttpService Other = *S;
  // Other is a byte copy of the real record, so its contents cannot give it away. The refusal has
  // to come from comparing its address with the instance's Service pointer.
  EXPECT_EQ(S->HttpServiceBinding.DestroyChild(&Other.HttpServiceBinding, Instance->Handle),
            EFI_INVALID_PARAMETER);

  // Set by hand to imitate a second destroy arriving while the first is still running. The call
  // must report success yet leave the child linked, so the flag is cleared before the real
  // destroy.
  Instance->Destroying = TRUE;
  EXPECT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
  EXPECT_EQ(S->ChildCount, 1u) << "a destruction under way is not repeated";
  Instance->Destroying = FALSE;
  EXPECT_EQ(DestroyHttpChild(Instance), EFI_SUCCESS);
  EXPECT_EQ(S->ChildCount, 0u);
}

TEST_F(LifecycleTest, StopWithNamedChildrenDestroysOnlyThose) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
  HttpService *S = Service();
  HttpInstance *A = CreateHttpChild();
  HttpInstance *B = CreateHttpChild();
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  ASSERT_EQ(ConfigureLoopback(A, false), EFI_SUCCESS);
  // The second handle has no HTTP child on it; Stop must pass over it and still succeed.
  EFI_HANDLE Named[] = {A->Handle, Driver.ImageHandle()};
  // A child count above zero asks Stop to destroy the named children only. With zero, as in a full
  // stop, it would take down this side of the service.
  EXPECT_EQ(gHttpIp4DriverBinding.Stop(&gHttpIp4DriverBinding, S->Tcp4ServiceChild, 2, Named),
            EFI_SUCCESS);
  EXPECT_EQ(S->ChildCount, 1u);
  EXPECT_EQ(HttpInstanceFromLink(S->Children.ForwardLink), B);
  EXPECT_NE(S->Tcp4ServiceChild, nullptr) << "the service and its TCP children stay";
  // Before the stop there were three: two for the service and one for A. B was never configured
  // and so adds none.
  EXPECT_EQ(Net->LiveChildren(), 2u) << "A's own TCP child went with it";
}

TEST_F(LifecycleTest, DisconnectingTheServiceTcpChildStopsConfiguredChildrenFirst) {
  ASSERT_EQ(LoadDriver(), EFI_SUCCESS);
  ASSERT_EQ(ConnectNetwork(), EFI_SUCCESS);
  HttpService *S = Service();
  HttpInstance *V4 = CreateHttpChild();
  HttpInstance *V6 = CreateHttpChild();
  ASSERT_EQ(ConfigureLoopback(V4, false), EFI_SUCCESS);
  ASSERT_EQ(ConfigureLoopback(V6, true), EFI_SUCCESS);
  // Two TCP children belong to the service and each configured instance adds one: 2 + 1 + 1 = 4.
  EXPECT_EQ(Net->LiveChildren(), 4u);

  ASSERT_EQ(gBS->DisconnectController(S->Tcp4ServiceChild,
                                      gHttpIp4DriverBinding.DriverBindingHandle, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(S->ChildCount, 1u) << "the IPv4 child is a child controller of the TCP4 child";
  EXPECT_EQ(HttpInstanceFromLink(S->Children.ForwardLink), V6);
  // From four, the service's TCP4 child and V4's own are gone, which leaves the service's TCP6
  // child and V6's own.
  EXPECT_EQ(Net->LiveChildren(), 2u);
}

}  // namespace
}  // namespace quilvane::test
