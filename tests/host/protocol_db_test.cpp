// Installing, finding and removing protocol interfaces, and arrival notifications.
#include <gtest/gtest.h>

#include <vector>

#include "tests/host/probe.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// gGamma is only ever named in calls that fail, so it stands for a protocol no handle has.
EFI_GUID gAlpha = {0xa1a1a1a1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
EFI_GUID gBeta = {0xb2b2b2b2, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
EFI_GUID gGamma = {0xc3c3c3c3, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};

using ProtocolDbTest = HostTest;

TEST_F(ProtocolDbTest, AHandleLivesAsLongAsItsLastInterface) {
  int A = 1, B = 2;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gAlpha, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_NE(Handle, nullptr);
  // Handle is no longer null, so this adds a second protocol to the same handle: one handle, two
  // protocols.
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gBeta, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  EXPECT_EQ(Host().HandleCount(), 1u);
  EXPECT_EQ(Host().ProtocolCount(), 2u);

  VOID *Found = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Handle, &gBeta, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &B);
  // Found still points to B from the call before, so the null checked next was written by this
  // failed lookup.
  EXPECT_EQ(gBS->HandleProtocol(Handle, &gGamma, &Found), EFI_UNSUPPORTED);
  EXPECT_EQ(Found, nullptr);
  EXPECT_EQ(gBS->LocateProtocol(&gAlpha, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &A);

  // An interface is removed only when both GUID and pointer match. &B is a live interface on this
  // handle, but it belongs to gBeta.
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &gAlpha, &B), EFI_NOT_FOUND)
      << "the interface must match";
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &gAlpha, &A), EFI_SUCCESS);
  EXPECT_EQ(Host().HandleCount(), 1u);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &gBeta, &B), EFI_SUCCESS);
  EXPECT_EQ(Host().HandleCount(), 0u);
  // A handle that is gone is a bad argument, whereas a live handle without the protocol gave
  // EFI_UNSUPPORTED above.
  EXPECT_EQ(gBS->HandleProtocol(Handle, &gBeta, &Found), EFI_INVALID_PARAMETER) << "gone";
  EXPECT_EQ(gBS->LocateProtocol(&gAlpha, nullptr, &Found), EFI_NOT_FOUND);
}

TEST_F(ProtocolDbTest, InstallRefusesBadArgumentsAndDuplicates) {
  int A = 1;
  EFI_HANDLE Handle = nullptr;
  // A null pointer to a handle is refused; a pointer to a null handle, as used further down, asks
  // for a new one.
  EXPECT_EQ(gBS->InstallProtocolInterface(nullptr, &gAlpha, EFI_NATIVE_INTERFACE, &A),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, nullptr, EFI_NATIVE_INTERFACE, &A),
            EFI_INVALID_PARAMETER);
  // A value that is not null is taken as an existing handle and looked up, so the address of an
  // int is turned down.
  EFI_HANDLE Bogus = &A;
  EXPECT_EQ(gBS->InstallProtocolInterface(&Bogus, &gAlpha, EFI_NATIVE_INTERFACE, &A),
            EFI_INVALID_PARAMETER)
      << "not a handle";
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gAlpha, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  // The interface pointer differs from the installed one, yet the install is refused: the GUID
  // alone decides what is a duplicate.
  EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, &gAlpha, EFI_NATIVE_INTERFACE, nullptr),
            EFI_INVALID_PARAMETER)
      << "one interface per protocol on a handle";
  EXPECT_EQ(Host().ProtocolCount(), 1u);
  gBS->UninstallProtocolInterface(Handle, &gAlpha, &A);
}

TEST_F(ProtocolDbTest, MultipleInterfacesGoInAndOutTogetherOrNotAtAll) {
  int A = 1, B = 2, C = 3;
  EFI_HANDLE Handle = nullptr;
  // The list is read as pairs of GUID and interface up to a null GUID. The first two pairs are
  // fine and the third clashes with the first, so the handle made for them must go again, which is
  // why Handle is null and the count is 0.
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gAlpha, &A, &gBeta, &B, &gAlpha, &C,
                                                   nullptr),
            EFI_INVALID_PARAMETER)
      << "the same protocol twice in one list";
  EXPECT_EQ(Handle, nullptr);
  EXPECT_EQ(Host().HandleCount(), 0u);

  // The first nullptr is the interface of gBeta, which may be null; the second one ends the list.
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gAlpha, &A, &gBeta, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Host().ProtocolCount(), 2u);
  // gGamma comes first and could be installed by itself, so the unchanged count after the clash on
  // gBeta shows it did not stay.
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gGamma, &C, &gBeta, &B, nullptr),
            EFI_INVALID_PARAMETER)
      << "a protocol the handle already has";
  EXPECT_EQ(Host().ProtocolCount(), 2u) << "nothing of the refused list went in";

  // gAlpha can be removed but gGamma is not on the handle. The failure has to restore gAlpha with
  // its old interface, which the lookup after it confirms.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(Handle, &gAlpha, &A, &gGamma, &C, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Host().ProtocolCount(), 2u) << "the removed interface was put back";
  VOID *Found = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Handle, &gAlpha, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &A);

  // The null interface of gBeta must be named as null here too, because removal compares it like
  // any other pointer.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(Handle, &gAlpha, &A, &gBeta, nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Host().HandleCount(), 0u);
}

TEST_F(ProtocolDbTest, LocateHandleAnswersSizeQueriesAndSearches) {
  int A = 1, B = 2;
  EFI_HANDLE First = nullptr, Second = nullptr;
  gBS->InstallProtocolInterface(&First, &gAlpha, EFI_NATIVE_INTERFACE, &A);
  gBS->InstallMultipleProtocolInterfaces(&Second, &gAlpha, &B, &gBeta, &B, nullptr);

  // With no room and no buffer the call only reports the bytes needed, here those of two handles.
  UINTN Size = 0;
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &gAlpha, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE Found[4] = {};
  // Size is the capacity in bytes going in and the bytes used coming out, so it is set again
  // before each search that fills Found. Left at one handle after the gBeta search, it would be
  // too small for the two that AllHandles returns.
  Size = sizeof(Found);
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &gBeta, nullptr, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EXPECT_EQ(Found[0], Second);
  Size = sizeof(Found);
  EXPECT_EQ(gBS->LocateHandle(AllHandles, nullptr, nullptr, &Size, Found), EFI_SUCCESS);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(Found[0], First) << "handles in the order they were made";
  Size = sizeof(Found);
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &gGamma, nullptr, &Size, Found), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, nullptr, nullptr, &Size, Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &gAlpha, nullptr, nullptr, Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->LocateHandle(ByRegisterNotify, nullptr, &A, &Size, Found), EFI_INVALID_PARAMETER)
      << "not a registration";

  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  // This variant allocates the buffer and reports a number of handles, not bytes; the caller frees
  // the buffer.
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gAlpha, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[0], First);
  EXPECT_EQ(Buffer[1], Second);
  gBS->FreePool(Buffer);
  // Count is still 2 and Buffer still holds the freed address, so the zero and the null checked
  // next come from this failing call.
  EXPECT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gGamma, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Buffer, nullptr);
  // The next pool allocation is the one for the handle buffer. The failure is spent on it, so the
  // ProtocolsPerHandle call that follows can allocate normally.
  HostPool().FailNthAllocation(1);
  EXPECT_EQ(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer),
            EFI_OUT_OF_RESOURCES);

  EFI_GUID **Protocols = nullptr;
  ASSERT_EQ(gBS->ProtocolsPerHandle(Second, &Protocols, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_TRUE(GuidEquals(*Protocols[0], gAlpha));
  EXPECT_TRUE(GuidEquals(*Protocols[1], gBeta));
  // One free is enough: the array is the allocation to return, and the GUIDs it points to are not
  // freed by the caller.
  gBS->FreePool(Protocols);

  gBS->UninstallProtocolInterface(First, &gAlpha, &A);
  gBS->UninstallMultipleProtocolInterfaces(Second, &gAlpha, &B, &gBeta, &B, nullptr);
}

TEST_F(ProtocolDbTest, RegisteredEventsHearOfEachArrivalInTurn) {
  int A = 1, B = 2, C = 3;
  std::vector<VOID *> Heard;
  VOID *Registration = nullptr;
  Probe P;
  P.Action = [&](EFI_EVENT) {
    VOID *Interface = nullptr;
    // A lookup with the registration takes one waiting arrival per call, so the loop drains the
    // queue until it fails. Registration is captured by reference because it is filled in only
    // after this function is written.
    while (gBS->LocateProtocol(&gAlpha, Registration, &Interface) == EFI_SUCCESS) {
      Heard.push_back(Interface);
    }
  };
  EFI_EVENT Event = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, P);

  EFI_HANDLE Before = nullptr;
  gBS->InstallProtocolInterface(&Before, &gAlpha, EFI_NATIVE_INTERFACE, &A);
  ASSERT_EQ(gBS->RegisterProtocolNotify(&gAlpha, Event, &Registration), EFI_SUCCESS);
  EXPECT_EQ(P.Runs, 0) << "earlier interfaces are not news";

  EFI_HANDLE Handle = nullptr;
  gBS->InstallProtocolInterface(&Handle, &gBeta, EFI_NATIVE_INTERFACE, &B);
  EXPECT_EQ(P.Runs, 0) << "another protocol";
  // The test runs below TPL_CALLBACK, so the notify function has already run when the install
  // returns.
  gBS->InstallProtocolInterface(&Handle, &gAlpha, EFI_NATIVE_INTERFACE, &B);
  EXPECT_EQ(P.Runs, 1);
  // Replacing B by C counts as a new arrival. The same call again finds C in place of B, fails,
  // and signals nothing, so Runs stays at 2.
  EXPECT_EQ(gBS->ReinstallProtocolInterface(Handle, &gAlpha, &B, &C), EFI_SUCCESS);
  EXPECT_EQ(gBS->ReinstallProtocolInterface(Handle, &gAlpha, &B, &C), EFI_NOT_FOUND);
  EXPECT_EQ(P.Runs, 2);
  EXPECT_EQ(Heard, (std::vector<VOID *>{&B, &C}));

  // Outside a notify function the same queue serves LocateHandle, one handle at a time.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  EFI_HANDLE Third = nullptr, Fourth = nullptr;
  // The raised level holds back the notify function, which runs at TPL_CALLBACK. Without that it
  // would drain both arrivals before LocateHandle could see them.
  gBS->InstallProtocolInterface(&Third, &gAlpha, EFI_NATIVE_INTERFACE, &A);
  gBS->InstallProtocolInterface(&Fourth, &gAlpha, EFI_NATIVE_INTERFACE, &A);
  EFI_HANDLE Found = nullptr;
  UINTN Size = sizeof(Found);
  EXPECT_EQ(gBS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Third);
  Size = sizeof(Found);
  EXPECT_EQ(gBS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Fourth);
  EXPECT_EQ(gBS->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found),
            EFI_NOT_FOUND);
  // Lowering the level lets the pending notify run, but the queue is already empty and Heard keeps
  // its two entries.
  gBS->RestoreTPL(Old);
  EXPECT_EQ(Heard.size(), 2u) << "the notify function found nothing left";

  gBS->CloseEvent(Event);
  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->LocateProtocol(&gAlpha, Registration, &Interface), EFI_INVALID_PARAMETER)
      << "closing the event ended the registration";
  EXPECT_EQ(gBS->RegisterProtocolNotify(&gAlpha, Event, &Registration), EFI_INVALID_PARAMETER);

  // Before was never reported to the registration but is still installed. On Handle the interface
  // of gAlpha is C since the reinstall, so removing B there would fail.
  gBS->UninstallProtocolInterface(Before, &gAlpha, &A);
  gBS->UninstallProtocolInterface(Third, &gAlpha, &A);
  gBS->UninstallProtocolInterface(Fourth, &gAlpha, &A);
  gBS->UninstallMultipleProtocolInterfaces(Handle, &gAlpha, &C, &gBeta, &B, nullptr);
  EXPECT_EQ(Host().HandleCount(), 0u);
}

TEST_F(ProtocolDbTest, ArrivalNotifiesRunOnceTheWholeListIsInstalled) {
  int A = 1, B = 2;
  VOID *Registration = nullptr;
  bool SawBeta = false;
  EFI_HANDLE Handle = nullptr;
  Probe P;
  // The event watches gAlpha, the first of the list. A signal sent as soon as it went in would
  // find no gBeta. Handle is captured by reference, so it too must have been written before the
  // notify runs.
  P.Action = [&](EFI_EVENT) {
    VOID *Interface = nullptr;
    SawBeta = gBS->HandleProtocol(Handle, &gBeta, &Interface) == EFI_SUCCESS;
  };
  EFI_EVENT Event = ProbeEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, P);
  gBS->RegisterProtocolNotify(&gAlpha, Event, &Registration);
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Handle, &gAlpha, &A, &gBeta, &B, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(P.Runs, 1);
  EXPECT_TRUE(SawBeta);
  gBS->UninstallMultipleProtocolInterfaces(Handle, &gAlpha, &A, &gBeta, &B, nullptr);
  gBS->CloseEvent(Event);
}

}  // namespace
}  // namespace quilvane::test
