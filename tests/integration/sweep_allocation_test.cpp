// Allocation-failure sweeps: a whole exchange (load, connect, configure, requests, responses
// read in small body pieces, Configure(NULL), destroy, disconnect, unload) is run once cleanly
// to count its pool allocations, then once for every k with the k-th allocation failing. Each
// run must end: every accepted token signalled, nothing left in the pool after the teardown.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "fuzz/sim_exchange.h"
#include "tests/integration/tls_fake_service.h"

namespace quilvane::test {
namespace {

using fuzz::ExchangeOptions;
using fuzz::ExchangeResult;
using fuzz::RunExchange;

const std::string kLengthFramed = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
const std::string kChunked =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";

const std::string kGet = "GET / HTTP/1.1\r\nHost: server\r\n\r\n";

struct SweepCase {
  const char *Name;
  bool Pipelined;
  bool Https;
};

// The platform's TLS service for HTTPS runs: a scripted one (its records are plain text, its
// allocations come from the pool like the driver's), made afresh for every run.
std::unique_ptr<FakeTlsService> gTls;

ExchangeOptions Exchange(const SweepCase &Case) {
  ExchangeOptions O;
  O.Requests = 3;
  O.Pipelined = Case.Pipelined;
  O.PieceSize = 4;     // several body calls per response
  O.MaxPolls = 20000;  // then the caller cancels
  O.IoTimeoutMillisec = 200;
  if (!Case.Https) {
    O.Script = [](host::net::SimNetwork &Net) {
      // A failed exchange may open a new connection: each is answered the same way.
      Net.OnConnect([](host::net::SimPeer &Peer) {
        Peer.Reply(kLengthFramed, {7}).Reply(kChunked, {5}).Reply(kLengthFramed);
        return host::net::SimVerdict::Accept;
      });
    };
    return O;
  }
  O.Url = "https://127.0.0.1/";
  O.Setup = [](host::Platform &) {
    gTls = std::make_unique<FakeTlsService>();
    EXPECT_EQ(gTls->Install(), EFI_SUCCESS);
    EXPECT_EQ(CaVariable().List(1).Store(), EFI_SUCCESS);
  };
  O.Cleanup = [](host::Platform &) {
    gTls->Uninstall();
    gTls.reset();
  };
  O.Script = [](host::net::SimNetwork &Net) {
    Net.OnConnect([](host::net::SimPeer &Peer) {
      Peer.AwaitBytes(64).Respond(ServerFlight(4)).AwaitBytes(32);
      const std::string Records[] = {
          DataRecord(kLengthFramed),
          DataRecord(kChunked.substr(0, 20)) + DataRecord(kChunked.substr(20)),
          DataRecord(kLengthFramed)};
      for (const std::string &R : Records) Peer.AwaitBytes(5 + kGet.size()).Respond(R, {9});
      return host::net::SimVerdict::Accept;
    });
  };
  return O;
}

void PrintTo(const SweepCase &Case, std::ostream *Out) { *Out << Case.Name; }

class AllocationSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(AllocationSweep, EveryFailedAllocationEndsCleanly) {
  const ExchangeOptions Clean = Exchange(GetParam());
  const ExchangeResult Baseline = RunExchange(Clean);
  ASSERT_EQ(Baseline.Outstanding, 0u) << Baseline.Describe();
  ASSERT_EQ(Baseline.Unload, EFI_SUCCESS) << Baseline.Describe();
  ASSERT_EQ(Baseline.Responses.size(), 3u);
  for (const fuzz::ResponseOutcome &R : Baseline.Responses) {
    ASSERT_EQ(R.Header, EFI_SUCCESS) << Baseline.Describe();
    ASSERT_TRUE(R.Complete) << Baseline.Describe();
  }
  EXPECT_EQ(Baseline.Responses[1].Body, kChunked.substr(kChunked.find("\r\n\r\n") + 4));
  const uint64_t Points = Baseline.Allocations;
  ASSERT_GT(Points, 10u);
  RecordProperty("AllocationPoints", static_cast<int>(Points));
  std::printf("[ sweep    ] %s: %llu allocation points\n", GetParam().Name,
              static_cast<unsigned long long>(Points));

  size_t Failed = 0;
  for (uint64_t K = 1; K <= Points; K++) {
    ExchangeOptions O = Clean;
    O.FailAllocation = K;
    const ExchangeResult R = RunExchange(O);
    SCOPED_TRACE("allocation " + std::to_string(K) + " of " + std::to_string(Points) + "\n" +
                 R.Describe());
    EXPECT_TRUE(R.FailureFired);
    EXPECT_FALSE(R.Hung);
    EXPECT_EQ(R.Unsignalled, 0u);
    EXPECT_EQ(R.Outstanding, 0u);
    EXPECT_TRUE(R.TplKept());
    if (R.Outstanding != 0 || R.Hung || R.Unsignalled != 0 || !R.TplKept()) Failed++;
    if (Failed > 5) break;  // enough to go on
  }
}

INSTANTIATE_TEST_SUITE_P(Exchanges, AllocationSweep,
                         ::testing::Values(SweepCase{"plain, one request at a time", false, false},
                                           SweepCase{"plain, pipelined", true, false},
                                           SweepCase{"HTTPS, one request at a time", false, true},
                                           SweepCase{"HTTPS, pipelined", true, true}),
                         [](const auto &Info) {
                           return std::string(Info.param.Https ? "Https" : "Plain") +
                                  (Info.param.Pipelined ? "Pipelined" : "Sequential");
                         });

}  // namespace
}  // namespace quilvane::test
