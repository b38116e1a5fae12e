// OpenProtocol attributes and their exclusivity, CloseProtocol, OpenProtocolInformation, and the
// opens that keep an interface from being uninstalled.
#include <gtest/gtest.h>

#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// The three GUIDs differ only in their last byte, so a lookup that compared anything less than the
// whole GUID would mix them up. gUsed is the protocol being opened, gTag only serves to make
// handles, and gMissing is never installed.
EFI_GUID gUsed = {0x0badcafe, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
EFI_GUID gTag = {0x0badcafe, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}};
EFI_GUID gMissing = {0x0badcafe, 1, 2, {3, 4, 5, 6, 7, 8, 9, 12}};

constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
constexpr UINT32 kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr UINT32 kChild = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
constexpr UINT32 kTest = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

// A handle carrying gUsed, two agents and a child, all plain handles (no driver bindings).
class OpenProtocolTest : public HostTest {
 protected:
  // Each handle variable starts null, and installing an interface on a null handle makes a new
  // handle and writes it back through the pointer. That is why the loop walks over addresses and
  // not over values.
  void SetUp() override {
    HostTest::SetUp();
    for (EFI_HANDLE *Handle : {&Agent1, &Agent2, &Child}) {
      ASSERT_EQ(gBS->InstallProtocolInterface(Handle, &gTag, EFI_NATIVE_INTERFACE, nullptr),
                EFI_SUCCESS);
    }
    // Device is the one handle with gUsed, so a successful open has to give back the address of
    // Interface.
    ASSERT_EQ(gBS->InstallProtocolInterface(&Device, &gUsed, EFI_NATIVE_INTERFACE, &Interface),
              EFI_SUCCESS);
  }
  // Turns an index from the tables into a handle of the running test. The tables are constants
  // built before any fixture exists, so they cannot hold handles themselves. The array is filled
  // at each call because the handles change from test to test. Which is not range checked and must
  // be a value of the enum below.
  EFI_HANDLE Named(int Which) {
    EFI_HANDLE Handles[] = {nullptr, Agent1, Agent2, Child, Device};
    return Handles[Which];
  }

  // Only the address of this variable matters to the tests; the number in it is never read.
  int Interface = 42;
  EFI_HANDLE Device = nullptr, Agent1 = nullptr, Agent2 = nullptr, Child = nullptr;
};

// The order must match the array in Named: None is 0 and gives nullptr, Kid is 3 and gives Child,
// Dev is 4 and gives Device.
enum { None, A1, A2, Kid, Dev };

struct Opening {
  UINT32 Attributes;
  int Agent;
  int Controller;
};
// Two opens of gUsed on Device, one after the other. The first must succeed, and Want is the
// status of the second. GivesInterface is kept apart from Want because an open can return an error
// and still hand out the interface, as the EFI_ALREADY_STARTED rows do.
struct SequenceCase {
  const char *Name;
  Opening First;
  Opening Second;
  EFI_STATUS Want;
  bool GivesInterface;
};
// The agents are plain handles without a driver binding, so an exclusive open has no way to
// disconnect the driver that holds the protocol and is denied. A plain get is let in beside either
// kind of holder. An exclusive open on its own is given no controller, while a by-driver open
// names Device.
const SequenceCase kSequences[] = {
    {"by driver twice by the same agent",
     {kByDriver, A1, Dev},
     {kByDriver, A1, Dev},
     EFI_ALREADY_STARTED,
     true},
    {"by driver by another agent",
     {kByDriver, A1, Dev},
     {kByDriver, A2, Dev},
     EFI_ACCESS_DENIED,
     false},
    {"by driver after an exclusive open",
     {kExclusive, A1, None},
     {kByDriver, A2, Dev},
     EFI_ACCESS_DENIED,
     false},
    {"exclusive driver twice by the same agent",
     {kByDriver | kExclusive, A1, Dev},
     {kByDriver | kExclusive, A1, Dev},
     EFI_ALREADY_STARTED,
     true},
    {"exclusive after exclusive",
     {kExclusive, A1, None},
     {kExclusive, A2, None},
     EFI_ACCESS_DENIED,
     false},
    {"exclusive from a driver that cannot be stopped",
     {kByDriver, A1, Dev},
     {kExclusive, A2, None},
     EFI_ACCESS_DENIED,
     false},
    {"get protocol beside a driver", {kByDriver, A1, Dev}, {kGet, A2, Dev}, EFI_SUCCESS, true},
    {"get protocol beside an exclusive open",
     {kExclusive, A1, None},
     {kGet, A2, Dev},
     EFI_SUCCESS,
     true},
    {"child controller of the driver", {kByDriver, A1, Dev}, {kChild, A1, Kid}, EFI_SUCCESS, true},
};

TEST_F(OpenProtocolTest, SecondOpensFollowTheAttributeRules) {
  for (const auto &Case : kSequences) {
    VOID *Got = nullptr;
    ASSERT_EQ(gBS->OpenProtocol(Device, &gUsed, &Got, Named(Case.First.Agent),
                                Named(Case.First.Controller), Case.First.Attributes),
              EFI_SUCCESS)
        << Case.Name;
    VOID *Second = &Got;  // a value that must stay when nothing is given
    // Second starts as the address of Got, which can never equal the address of Interface, so the
    // check below can tell an untouched pointer from a written one. In the first row it becomes
    // &Interface although the status is an error; in the second row it stays &Got.
    EXPECT_EQ(gBS->OpenProtocol(Device, &gUsed, &Second, Named(Case.Second.Agent),
                                Named(Case.Second.Controller), Case.Second.Attributes),
              Case.Want)
        << Case.Name;
    EXPECT_EQ(Second, Case.GivesInterface ? static_cast<VOID *>(&Interface) : &Got) << Case.Name;
    // Clean slate for the next row.
    for (EFI_HANDLE Agent : {Agent1, Agent2}) {
      // Two agents times three controllers covers each pair the rows open with; closing a pair
      // that was not opened fails, and that result is ignored. An open left behind would break the
      // next row: Agent1 still holding Device by driver would turn its first open into
      // EFI_ALREADY_STARTED. The null is spelled as an EFI_HANDLE because a bare nullptr has a
      // type of its own and the list type could not be deduced.
      for (EFI_HANDLE Controller : {EFI_HANDLE{nullptr}, Device, Child}) {
        gBS->CloseProtocol(Device, &gUsed, Agent, Controller);
      }
    }
  }
}

// Handle, Agent and Controller are indexes for Named. With WithInterface false the call gets a
// null pointer in place of the address of a result variable.
struct ArgumentCase {
  const char *Name;
  UINT32 Attributes;
  int Handle;
  int Agent;
  int Controller;
  bool WithInterface;
  EFI_STATUS Want;
};
// Only a test open may do without the interface pointer, since it asks whether the protocol is
// there and fetches nothing. A get and a by-driver open are each valid alone but not joined,
// unlike by-driver with exclusive, which the sequences above accept. The last row shows that a get
// needs no agent.
const ArgumentCase kArguments[] = {
    {"no interface pointer", kGet, Dev, A1, None, false, EFI_INVALID_PARAMETER},
    {"test without interface pointer", kTest, Dev, A1, Dev, false, EFI_SUCCESS},
    {"no attributes", 0, Dev, A1, Dev, true, EFI_INVALID_PARAMETER},
    {"two plain attributes", kGet | kByDriver, Dev, A1, Dev, true, EFI_INVALID_PARAMETER},
    {"unknown attribute", 0x40, Dev, A1, Dev, true, EFI_INVALID_PARAMETER},
    {"by driver without agent", kByDriver, Dev, None, Dev, true, EFI_INVALID_PARAMETER},
    {"by driver without controller", kByDriver, Dev, A1, None, true, EFI_INVALID_PARAMETER},
    {"exclusive without agent", kExclusive, Dev, None, None, true, EFI_INVALID_PARAMETER},
    {"child controller that is the handle", kChild, Dev, A1, Dev, true, EFI_INVALID_PARAMETER},
    {"no handle", kGet, None, A1, None, true, EFI_INVALID_PARAMETER},
    {"get protocol without agent", kGet, Dev, None, None, true, EFI_SUCCESS},
};

TEST_F(OpenProtocolTest, OpenChecksItsArguments) {
  for (const auto &Case : kArguments) {
    VOID *Got = nullptr;
    EXPECT_EQ(gBS->OpenProtocol(Named(Case.Handle), &gUsed, Case.WithInterface ? &Got : nullptr,
                                Named(Case.Agent), Named(Case.Controller), Case.Attributes),
              Case.Want)
        << Case.Name;
    // Closes what a successful row opened, which here is the test open; the refused rows have
    // nothing to close and the result is ignored. Rows without an agent are skipped because
    // CloseProtocol insists on one.
    if (Case.Agent != None)
      gBS->CloseProtocol(Device, &gUsed, Named(Case.Agent), Named(Case.Controller));
  }
  // Got starts out as its own address, so finding null afterwards proves that the failed open
  // wrote to it.
  VOID *Got = &Got;
  EXPECT_EQ(gBS->OpenProtocol(Device, &gMissing, &Got, Agent1, nullptr, kGet), EFI_UNSUPPORTED);
  EXPECT_EQ(Got, nullptr) << "an absent protocol gives a null interface";
  EXPECT_EQ(gBS->OpenProtocol(Device, nullptr, &Got, Agent1, nullptr, kGet), EFI_INVALID_PARAMETER);
}

TEST_F(OpenProtocolTest, OpenInformationListsEachAgentWithItsCount) {
  VOID *Got = nullptr;
  // Four opens make three entries. The two gets by Agent2 agree in agent, controller and
  // attributes and share one entry with a count of 2, while the two opens by Agent1 differ in
  // controller and stay apart.
  gBS->OpenProtocol(Device, &gUsed, &Got, Agent1, Device, kByDriver);
  gBS->OpenProtocol(Device, &gUsed, &Got, Agent2, nullptr, kGet);
  gBS->OpenProtocol(Device, &gUsed, &Got, Agent2, nullptr, kGet);
  gBS->OpenProtocol(Device, &gUsed, &Got, Agent1, Child, kChild);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  // The entry array is allocated by the call and belongs to the caller, who releases it with
  // FreePool. The entries are expected in the order in which they were first opened.
  ASSERT_EQ(gBS->OpenProtocolInformation(Device, &gUsed, &Entries, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 3u);
  EXPECT_EQ(Entries[0].AgentHandle, Agent1);
  EXPECT_EQ(Entries[0].ControllerHandle, Device);
  EXPECT_EQ(Entries[0].Attributes, kByDriver);
  EXPECT_EQ(Entries[1].AgentHandle, Agent2);
  EXPECT_EQ(Entries[1].OpenCount, 2u);
  EXPECT_EQ(Entries[2].ControllerHandle, Child);
  EXPECT_EQ(Entries[2].Attributes, kChild);
  gBS->FreePool(Entries);
  EXPECT_EQ(gBS->OpenProtocolInformation(Device, &gMissing, &Entries, &Count), EFI_NOT_FOUND);

  // A close is matched by agent and controller, so this one ends the child controller open and
  // leaves the by-driver open of the same agent for the later close.
  EXPECT_EQ(gBS->CloseProtocol(Device, &gUsed, Agent1, Child), EFI_SUCCESS);
  EXPECT_EQ(gBS->CloseProtocol(Device, &gUsed, Agent1, Child), EFI_NOT_FOUND) << "closed already";
  EXPECT_EQ(gBS->CloseProtocol(Device, &gUsed, nullptr, Device), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CloseProtocol(Device, &gMissing, Agent1, Device), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->CloseProtocol(Device, &gUsed, Agent1, Device), EFI_SUCCESS);
  ASSERT_EQ(gBS->OpenProtocolInformation(Device, &gUsed, &Entries, &Count), EFI_SUCCESS);
  // Three entries less the two that Agent1 closed leave the one of Agent2, which counts as one
  // entry although it stands for two opens.
  EXPECT_EQ(Count, 1u);
  gBS->FreePool(Entries);
}

TEST_F(OpenProtocolTest, UninstallRefusesWhileAnOpenMustBeClosed) {
  struct Case {
    const char *Name;
    UINT32 Attributes;
    int Controller;
    EFI_STATUS Want;
  };
  const Case Cases[] = {
      {"a driver that cannot be stopped", kByDriver, Dev, EFI_ACCESS_DENIED},
      {"an exclusive user", kExclusive, None, EFI_ACCESS_DENIED},
      {"a child controller", kChild, Kid, EFI_ACCESS_DENIED},
      {"a mere reader", kGet, None, EFI_SUCCESS},
  };
  // The reader's row has to be last: its uninstall succeeds and takes Device away, so no later row
  // could open anything.
  for (const auto &Row : Cases) {
    VOID *Got = nullptr;
    ASSERT_EQ(
        gBS->OpenProtocol(Device, &gUsed, &Got, Agent1, Named(Row.Controller), Row.Attributes),
        EFI_SUCCESS)
        << Row.Name;
    EXPECT_EQ(gBS->UninstallProtocolInterface(Device, &gUsed, &Interface), Row.Want) << Row.Name;
    // A refused uninstall leaves the open in place, so it is closed here; otherwise it would still
    // block the uninstall in the last row. After that row there is nothing left to close and the
    // result does not matter.
    gBS->CloseProtocol(Device, &gUsed, Agent1, Named(Row.Controller));
  }
  EXPECT_FALSE(Host().Protocols().IsHandle(Device)) << "the last row's uninstall took the handle";
  // The three are the gTag interfaces on the two agents and the child. Device had gUsed alone, so
  // it went with it.
  EXPECT_EQ(Host().ProtocolCount(), 3u);
}

}  // namespace
}  // namespace quilvane::test
