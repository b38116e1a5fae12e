// The interrupting mode: which calls take an interrupt, what one does, at which levels.
#include "host/core/interrupts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/net/sim_network.h"
#include "host/services/deferred_calls.h"
#include "tests/host/net_fixture.h"

namespace quilvane::test {
namespace {

using host::InterruptSchedule;

// Each row pairs a text with the schedule it must yield, or with nullopt where it must be refused.
// The part before the slash is the seed and the part after it is OneIn, so "7/5" gives seed 7 and
// one in 5. A seed of 0 is accepted, but a OneIn of 0 is not.
TEST(InterruptScheduleText, ParsesEveryAndSeedsAndRefusesTheRest) {
  struct Case {
    const char *Text;
    std::optional<InterruptSchedule> Want;
  };
  const Case kCases[] = {
      {"every", InterruptSchedule::Every()},
      {"7", InterruptSchedule::Seeded(7)},
      {"7/5", InterruptSchedule::Seeded(7, 5)},
      {"0/1", InterruptSchedule::Seeded(0, 1)},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"7/", std::nullopt},
      {"7/0", std::nullopt},
      {"7/5/2", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Text);
    std::optional<InterruptSchedule> Got = InterruptSchedule::Parse(C.Text);
    ASSERT_EQ(Got.has_value(), C.Want.has_value());
    // The assertion above has matched the two presence flags, so a refused row has nothing left to
    // compare and an accepted one can read C.Want.
    if (!Got) continue;
    EXPECT_EQ(Got->Seed, C.Want->Seed);
    EXPECT_EQ(Got->OneIn, C.Want->OneIn);
  }
}

class InterruptsTest : public NetTest {
 protected:
  host::Interrupts &Irq() { return Host().GetInterrupts(); }

  // Queues a deferred call at TPL_CALLBACK that counts its runs and the level of each.
  void QueueCounted(host::services::DeferredCalls &Calls) {
    ASSERT_EQ(Calls.Queue(TPL_CALLBACK, &InterruptsTest::Count, this), EFI_SUCCESS);
  }
  static VOID EFIAPI Count(VOID *Context) {
    auto *Self = static_cast<InterruptsTest *>(Context);
    Self->Runs++;
    Self->Levels.push_back(Self->Host().CurrentTpl());
  }
  // Any platform call; this one changes nothing.
  void AnyCall() {
    UINT64 Count = 0;
    gBS->GetNextMonotonicCount(&Count);
  }

  int Runs = 0;
  std::vector<EFI_TPL> Levels;
};

TEST_F(InterruptsTest, APlatformCallBelowCallbackDispatchesTheDeferredCalls) {
  host::services::DeferredCalls Calls(Host());
  QueueCounted(Calls);
  AnyCall();
  EXPECT_EQ(Runs, 0) << "no interrupts unless a schedule is set";
  Calls.Dispatch();
  // The manual dispatch ran the first entry and counted it, so both records are cleared to make
  // the later count of 1 belong to the second entry alone.
  Runs = 0;
  Levels.clear();

  Irq().SetSchedule(InterruptSchedule::Every());
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  // Queued only after the raise, because with Every() the RaiseTPL call is itself interrupted at
  // the application level and would run the entry at once.
  QueueCounted(Calls);
  AnyCall();
  EXPECT_EQ(Runs, 0) << "raised to TPL_CALLBACK, the queue waits";
  gBS->RestoreTPL(Old);
  EXPECT_EQ(Runs, 0) << "the raise's own call found it raised";
  AnyCall();
  EXPECT_EQ(Runs, 1);
  EXPECT_EQ(Levels, std::vector<EFI_TPL>{TPL_CALLBACK});
  EXPECT_EQ(Host().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(InterruptsTest, AnInterruptAtCallbackStillRunsNotifyFunctionsAbove) {
  Irq().SetSchedule(InterruptSchedule::Every());
  Flag *F = NewFlag();  // a TPL_NOTIFY notify function
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  // Marked without the boot service's own dispatch, as a device would.
  ASSERT_EQ(Host().Events().MarkSignalled(F->Event), EFI_SUCCESS);
  // TPL_NOTIFY lies above TPL_CALLBACK, so the interrupt taken here runs the notify function
  // although the level is still raised.
  AnyCall();
  EXPECT_TRUE(F->Signalled);
  gBS->RestoreTPL(Old);
}

TEST_F(InterruptsTest, ASeedPicksTheSameCallsEachRun) {
  // Returns one character per round, 'x' if the queued call had run by the end of AnyCall and '.'
  // if it stayed queued. Each use has its own queue and sets the schedule afresh, which has to
  // restart the pick sequence for the second run of seed 5 to match the first.
  auto Picks = [&](uint64_t Seed) {
    host::services::DeferredCalls Calls(Host());
    Irq().SetSchedule(InterruptSchedule::Seeded(Seed, 3));
    std::string Taken;
    for (int I = 0; I < 300; I++) {
      // The Dispatch that ends a round also raises Runs when it finds the call still queued, so
      // the count must start from zero here.
      Runs = 0;
      QueueCounted(Calls);
      AnyCall();
      Taken += Runs != 0 ? 'x' : '.';
      Calls.Dispatch();  // what the interrupt left, so that each call starts empty
    }
    Irq().SetSchedule({});
    return Taken;
  };
  const std::string First = Picks(5);
  EXPECT_EQ(Picks(5), First);
  EXPECT_NE(Picks(6), First);
  const auto Count = std::count(First.begin(), First.end(), 'x');
  EXPECT_GT(Count, 60);  // about a third of 300
  EXPECT_LT(Count, 140);
}

TEST_F(InterruptsTest, TcpCompletesATransmissionFromAnInterruptWithoutAPoll) {
  host::net::SimNetwork Sim;
  ASSERT_EQ(Sim.Install(), EFI_SUCCESS);
  host::net::SimPeer &Peer = Sim.Accept();
  Tcp T = NewTcp(Sim, host::net::TcpFamily::V4);
  ASSERT_TRUE(T);
  ASSERT_EQ(T.Configure(80), EFI_SUCCESS);
  Flag *Connected = NewFlag();
  EFI_TCP4_CONNECTION_TOKEN Connect{{Connected->Event, EFI_NOT_READY}};
  ASSERT_EQ(T.Connect(&Connect), EFI_SUCCESS);
  PollUntil(T, *Connected);
  ASSERT_TRUE(Connected->Signalled);

  // Connecting was done by polling with no schedule set. From here on the test makes no Poll, so
  // only an interrupt can complete the transmit.
  Irq().SetSchedule(InterruptSchedule::Every());
  Flag *Sent = NewFlag();
  Io Tx(Sent, "GET / HTTP/1.1\r\n\r\n");
  // The transmit's own entry takes its interrupt before the token is there.
  ASSERT_EQ(T.Transmit(Tx.AsTransmit()), EFI_SUCCESS);
  EXPECT_FALSE(Sent->Signalled);
  AnyCall();
  EXPECT_TRUE(Sent->Signalled);
  EXPECT_EQ(Tx.Token.CompletionToken.Status, EFI_SUCCESS);
  EXPECT_EQ(Peer.Sent(), "GET / HTTP/1.1\r\n\r\n");
  Irq().SetSchedule({});
}

}  // namespace
}  // namespace quilvane::test
