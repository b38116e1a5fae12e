// Hostile peers on the simulated network, on the virtual clock: a header block that trickles
// in just inside the I/O time-out, a reset or a FIN at every byte offset of a response, a
// thousand pipelined requests on one child and ten thousand sequential ones with the pool's
// high-water mark flat; over TLS, an alert in place of every record of a response and a server
// that never finishes the handshake. Set QUILVANE_HOSTILE_TABLE=1 to print what the caller saw per
// case.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/sim_exchange.h"
#include "tests/integration/tls_fake_service.h"

namespace quilvane::test {
namespace {

using fuzz::ExchangeOptions;
using fuzz::ExchangeResult;
using fuzz::ResponseOutcome;
using fuzz::RunExchange;
using host::net::kSimMillisecond;
using host::net::SimNetwork;

bool PrintTable() { return std::getenv("QUILVANE_HOSTILE_TABLE") != nullptr; }

std::string StatusText(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS:
      return "EFI_SUCCESS";
    case EFI_TIMEOUT:
      return "EFI_TIMEOUT";
    case EFI_CONNECTION_RESET:
      return "EFI_CONNECTION_RESET";
    case EFI_CONNECTION_FIN:
      return "EFI_CONNECTION_FIN";
    case EFI_ABORTED:
      return "EFI_ABORTED";
    case EFI_HTTP_ERROR:
      return "EFI_HTTP_ERROR";
    case EFI_PROTOCOL_ERROR:
      return "EFI_PROTOCOL_ERROR";
    case EFI_NOT_READY:
      return "EFI_NOT_READY";
    default:
      return "status " + std::to_string(Status);
  }
}

void ExpectEnded(const ExchangeResult &R) {
  EXPECT_FALSE(R.Hung) << R.Describe();
  EXPECT_EQ(R.Unsignalled, 0u) << R.Describe();
  EXPECT_EQ(R.Outstanding, 0u) << R.Describe();
  EXPECT_TRUE(R.TplKept()) << R.Describe();
  EXPECT_EQ(R.Unload, EFI_SUCCESS) << R.Describe();
}

// One byte of the header block every (time-out - 1 ms): each piece arrives in time, the block
// never completes within one time-out. The time-out is armed once per header block, so the
// trickle cannot hold the caller for longer than that.
TEST(HostilePeer, HeaderBlockTricklingInJustInsideTheTimeOutEndsAtTheTimeOut) {
  constexpr uint32_t kTimeoutMs = 1000;
  const std::string Head = "HTTP/1.1 200 OK\r\nServer: slow\r\nContent-Length: 2\r\n\r\nok";
  ExchangeOptions O;
  O.IoTimeoutMillisec = kTimeoutMs;
  O.Script = [&](SimNetwork &Net) {
    auto &Peer = Net.Accept().AwaitRequest();
    for (char C : Head) Peer.Stall((kTimeoutMs - 1) * kSimMillisecond).Respond(std::string(1, C));
  };
  const ExchangeResult R = RunExchange(O);
  ExpectEnded(R);
  ASSERT_EQ(R.Responses.size(), 1u);
  EXPECT_EQ(R.Responses[0].Header, EFI_TIMEOUT);
  // The connect and the request take no virtual time; the wait is one time-out, a few polls.
  EXPECT_LT(R.VirtualTime, (kTimeoutMs + 50) * kSimMillisecond);
  if (PrintTable()) {
    std::printf("trickled header: header call %s after %.3f s of virtual time\n",
                StatusText(R.Responses[0].Header).c_str(),
                static_cast<double>(R.VirtualTime) / host::net::kSimSecond);
  }
}

struct CutCase {
  const char *Name;
  std::string Response;
  bool Reset;  // else FIN
};

// Every prefix of a response, then a reset or a FIN: a truncated response never completes as
// if whole, each call ends with a status, and the teardown leaves nothing behind.
TEST(HostilePeer, ResetOrFinAtEveryByteOffsetOfAResponse) {
  const std::string Framed = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  const std::string Chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
  const CutCase kCases[] = {
      {"length-framed, reset", Framed, true},
      {"length-framed, FIN", Framed, false},
      {"chunked, reset", Chunked, true},
      {"chunked, FIN", Chunked, false},
  };
  for (const CutCase &Case : kCases) {
    SCOPED_TRACE(Case.Name);
    const size_t HeaderEnd = Case.Response.find("\r\n\r\n") + 4;
    std::map<std::string, size_t> Seen;  // what the caller saw, and at how many offsets
    for (size_t Offset = 0; Offset <= Case.Response.size(); Offset++) {
      SCOPED_TRACE("cut at " + std::to_string(Offset));
      ExchangeOptions O;
      O.PieceSize = 3;
      O.IoTimeoutMillisec = 200;
      O.MaxPolls = 5000;
      const std::string Prefix = Case.Response.substr(0, Offset);
      O.Script = [&](SimNetwork &Net) {
        auto &Peer = Net.Accept().AwaitRequest();
        if (!Prefix.empty()) Peer.Respond(Prefix, {1});
        if (Case.Reset) {
          Peer.Reset();
        } else {
          Peer.Fin();
        }
      };
      const ExchangeResult R = RunExchange(O);
      ExpectEnded(R);
      ASSERT_EQ(R.Responses.size(), 1u);
      const ResponseOutcome &Out = R.Responses[0];
      std::string What;
      if (Offset == Case.Response.size()) {
        EXPECT_EQ(Out.Header, EFI_SUCCESS);
        EXPECT_TRUE(Out.Complete);
        EXPECT_EQ(Out.Body, Case.Response.substr(HeaderEnd));
        What = "whole response: complete";
      } else if (EFI_ERROR(Out.Header)) {
        // Also where the block is whole but the header call still waits for its first body
        // bytes: the call that is waiting reports the break.
        EXPECT_EQ(Out.Header, Case.Reset ? EFI_CONNECTION_RESET : EFI_CONNECTION_FIN);
        What = std::string(Offset < HeaderEnd ? "cut in the header block" : "cut in the body") +
               ": header call " + StatusText(Out.Header);
      } else {
        EXPECT_GE(Offset, HeaderEnd) << "headers from an incomplete block\n" << R.Describe();
        EXPECT_EQ(Out.Header, EFI_SUCCESS) << R.Describe();
        EXPECT_FALSE(Out.Complete) << "a cut body must not read as complete\n" << R.Describe();
        EXPECT_EQ(Out.BodyStatus, Case.Reset ? EFI_CONNECTION_RESET : EFI_CONNECTION_FIN);
        EXPECT_EQ(Out.Body, Case.Response.substr(HeaderEnd, Offset - HeaderEnd));
        What = "cut in the body: body call " + StatusText(Out.BodyStatus) +
               (R.CancelledByCaller != 0 ? " (after the caller's cancel)" : "");
      }
      Seen[What]++;
    }
    if (PrintTable()) {
      for (auto &[What, Count] : Seen)
        std::printf("%s: %s at %zu offsets\n", Case.Name, What.c_str(), Count);
    }
  }
}

TEST(HostilePeer, AThousandPipelinedRequestsOnOneChild) {
  constexpr size_t kRequests = 1000;
  ExchangeOptions O;
  O.Requests = kRequests;
  O.Pipelined = true;
  O.Script = [](SimNetwork &Net) {
    auto &Peer = Net.Accept();
    for (size_t I = 0; I < kRequests; I++) {
      const std::string Body = std::to_string(I);
      Peer.Reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n" +
                 Body);
    }
  };
  const ExchangeResult R = RunExchange(O);
  ExpectEnded(R);
  EXPECT_EQ(R.Connections, 1u);
  ASSERT_EQ(R.Responses.size(), kRequests);
  size_t Good = 0;
  for (size_t I = 0; I < kRequests; I++) {
    const ResponseOutcome &Out = R.Responses[I];
    Good += Out.Request == EFI_SUCCESS && Out.Header == EFI_SUCCESS && Out.Complete &&
            Out.Body == std::to_string(I);
  }
  EXPECT_EQ(Good, kRequests) << R.Describe().substr(0, 2000);
}

TEST(HostilePeer, TenThousandSequentialRequestsKeepThePoolFlat) {
  constexpr size_t kRequests = 10000;
  constexpr size_t kWarm = 100;
  uint64_t WarmHighWater = 0, WarmLive = 0, EndHighWater = 0, EndLive = 0;
  ExchangeOptions O;
  O.Requests = kRequests;
  O.Script = [](SimNetwork &Net) {
    auto &Peer = Net.Accept();
    for (size_t I = 0; I < kRequests; I++) {
      Peer.Reply(
          I % 2 ? "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
                : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    }
  };
  O.AfterResponse = [&](size_t I, host::Platform &Host) {
    if (I + 1 == kWarm) {
      WarmHighWater = Host.GetPool().HighWaterBytes();
      WarmLive = Host.GetPool().OutstandingBytes();
    }
    if (I + 1 == kRequests) {
      EndHighWater = Host.GetPool().HighWaterBytes();
      EndLive = Host.GetPool().OutstandingBytes();
    }
  };
  const ExchangeResult R = RunExchange(O);
  ExpectEnded(R);
  EXPECT_EQ(R.Connections, 1u);
  size_t Good = 0;
  for (const ResponseOutcome &Out : R.Responses) Good += Out.Header == EFI_SUCCESS && Out.Complete;
  EXPECT_EQ(Good, kRequests);
  EXPECT_NE(WarmHighWater, 0u);
  EXPECT_EQ(EndHighWater, WarmHighWater) << "the pool's high-water mark grew";
  EXPECT_EQ(EndLive, WarmLive) << "bytes held between responses grew";
  if (PrintTable()) {
    std::printf("10,000 sequential: high water %llu bytes after %zu and after %zu responses\n",
                static_cast<unsigned long long>(EndHighWater), kWarm, kRequests);
  }
}

// HTTPS runs use the scripted TLS service (records in the clear), made afresh for each run.
std::unique_ptr<FakeTlsService> gTls;

void UseScriptedTls(ExchangeOptions &O, size_t ServerRecords = 4) {
  O.Url = "https://127.0.0.1/";
  O.Setup = [ServerRecords](host::Platform &) {
    gTls = std::make_unique<FakeTlsService>();
    gTls->Script.ServerRecords = ServerRecords;
    EXPECT_EQ(gTls->Install(), EFI_SUCCESS);
    EXPECT_EQ(CaVariable().List(1).Store(), EFI_SUCCESS);
  };
  O.Cleanup = [](host::Platform &) {
    gTls->Uninstall();
    gTls.reset();
  };
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: server\r\n\r\n";

// A response in four records; each in turn is replaced by an alert. The response must not
// read as whole, every call ends with a status, and nothing is left behind.
TEST(HostilePeer, AnAlertInPlaceOfEveryRecordOfAResponse) {
  const std::string Response = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  const std::vector<std::string> Pieces = {Response.substr(0, 20), Response.substr(20, 19),
                                           Response.substr(39, 4), Response.substr(43)};
  struct Alert {
    const char *Name;
    uint8_t Level, Description;
  };
  const Alert kAlerts[] = {{"fatal bad_record_mac", 2, 20}, {"close_notify", 1, 0}};
  for (const Alert &A : kAlerts) {
    for (size_t At = 0; At < Pieces.size(); At++) {
      SCOPED_TRACE(std::string(A.Name) + " as record " + std::to_string(At));
      std::string Records;
      for (size_t I = 0; I < Pieces.size(); I++) {
        Records += I == At ? AlertRecord(A.Level, A.Description) : DataRecord(Pieces[I]);
      }
      ExchangeOptions O;
      UseScriptedTls(O);
      O.PieceSize = 3;
      O.IoTimeoutMillisec = 200;
      O.MaxPolls = 5000;
      O.Script = [&](SimNetwork &Net) {
        Net.Accept()
            .AwaitBytes(64)
            .Respond(ServerFlight(4))
            .AwaitBytes(32)
            .AwaitBytes(5 + kGet.size())
            .Respond(Records);
      };
      const ExchangeResult R = RunExchange(O);
      ExpectEnded(R);
      ASSERT_EQ(R.Responses.size(), 1u);
      const ResponseOutcome &Out = R.Responses[0];
      EXPECT_EQ(Out.Request, EFI_SUCCESS);
      // Whatever the driver makes of the rest, it must not pass for the response that was sent.
      EXPECT_FALSE(Out.Header == EFI_SUCCESS && Out.Complete && Out.Body == "0123456789")
          << "a response with a record missing read as whole\n"
          << R.Describe();
      if (PrintTable()) {
        std::printf(
            "%s as record %zu: header call %s (status code %d), body %s after %zu bytes%s%s\n",
            A.Name, At, StatusText(Out.Header).c_str(), static_cast<int>(Out.Code),
            StatusText(Out.BodyStatus).c_str(), Out.Body.size(), Out.Complete ? ", complete" : "",
            R.CancelledByCaller ? " (caller cancelled)" : "");
      }
    }
  }
}

// A server that keeps the handshake going (a record every half second, each inside the I/O
// time-out) or that never answers it: the request fails at the handshake's 60 s bound.
TEST(HostilePeer, AHandshakeThatNeverFinishesEndsAtSixtySeconds) {
  for (bool Trickle : {true, false}) {
    SCOPED_TRACE(Trickle ? "records that never complete the handshake" : "a silent server");
    ExchangeOptions O;
    UseScriptedTls(O, /*ServerRecords=*/1000000);
    O.MaxPolls = 200000;  // 200 s of virtual time
    O.Script = [&](SimNetwork &Net) {
      auto &Peer = Net.Accept().AwaitBytes(64);
      if (Trickle) {
        for (int I = 0; I < 200; I++) {
          Peer.Respond(HandshakeRecord("s" + std::to_string(I))).Stall(500 * kSimMillisecond);
        }
      }
    };
    const ExchangeResult R = RunExchange(O);
    ExpectEnded(R);
    ASSERT_EQ(R.Responses.size(), 1u);
    EXPECT_EQ(R.Responses[0].Request, EFI_TIMEOUT) << R.Describe();
    EXPECT_EQ(R.CancelledByCaller, 0u) << "the driver's bound ends it, not the caller";
    EXPECT_GE(R.VirtualTime, 60 * host::net::kSimSecond);
    EXPECT_LT(R.VirtualTime, 61 * host::net::kSimSecond);
    if (PrintTable()) {
      std::printf("%s: request %s after %.3f s of virtual time\n",
                  Trickle ? "never-finishing handshake" : "silent TLS server",
                  StatusText(R.Responses[0].Request).c_str(),
                  static_cast<double>(R.VirtualTime) / host::net::kSimSecond);
    }
  }
}

}  // namespace
}  // namespace quilvane::test
