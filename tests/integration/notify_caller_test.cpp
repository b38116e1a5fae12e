// A caller that drives the whole exchange from its tokens' notify functions at TPL_CALLBACK, a
// common firmware pattern: each completion asks for the next piece, and polls from there. Run
// with and without the host's interrupts (make test runs this program under both).
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/http_driver.h"

namespace quilvane::test {
namespace {

constexpr char kUrl[] = "http://127.0.0.1/";

class NotifyCaller : public HttpSimFixture {
 protected:
  // Runs inside a notify function: the driver must give TPL_CALLBACK back each time. T null:
  // a Poll; otherwise a Response with T.
  void Call(CallerToken *T) {
    EXPECT_EQ(Host().CurrentTpl(), TPL_CALLBACK);
    EFI_STATUS Status = T == nullptr ? Http->Poll(Http) : Http->Response(Http, &T->Token);
    EXPECT_EQ(Host().CurrentTpl(), TPL_CALLBACK) << "an entry point left the level changed";
    if (T != nullptr && EFI_ERROR(Status)) {
      Failed = Status;
      Finished = true;
    }
  }

  // Each completed token starts the next call: header call after the request, body calls after
  // the header call, until a body call brings no bytes.
  static VOID EFIAPI Next(EFI_EVENT, VOID *Context) {
    auto *Self = static_cast<NotifyCaller *>(Context);
    Self->Step();
  }

  void Step() {
    CallerToken *Done = Current;
    if (Done->Token.Status != EFI_SUCCESS) {
      Failed = Done->Token.Status;
      Finished = true;
      return;
    }
    if (Done != Request) {
      if (Done == Head) Done->TakeHeaders();
      Body += Done->Delivered();
      if (Done != Head && Done->Message.BodyLength == 0) {
        Finished = true;
        return;
      }
    }
    Call(nullptr);  // a poll from the notify function, as such callers do
    CallerToken &Piece = NewResponse("piece", 3, Done == Request);
    Reroute(Piece);
    Current = &Piece;
    if (Done == Request) Head = &Piece;
    Call(&Piece);
  }

  // The fixture's tokens log their completion; these run the next step instead.
  void Reroute(CallerToken &T) {
    gBS->CloseEvent(T.Token.Event);
    ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &NotifyCaller::Next, this,
                               &T.Token.Event),
              EFI_SUCCESS);
  }

  CallerToken *Request = nullptr;
  CallerToken *Head = nullptr;
  CallerToken *Current = nullptr;
  std::string Body;
  bool Finished = false;
  EFI_STATUS Failed = EFI_SUCCESS;
};

TEST_F(NotifyCaller, ReadsAResponseWholeFromItsNotifyFunctions) {
  const std::string Payload = "a body read three bytes at a time, from notify functions";
  // The driver hands the body over as it came, chunk framing included.
  struct Framing {
    const char *Name;
    std::string Head;
    std::string Body;
  };
  const Framing kFramings[] = {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Payload.size()) + "\r\n\r\n",
       Payload},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10\r\n" + Payload.substr(0, 16) + "\r\n28\r\n" + Payload.substr(16) + "\r\n0\r\n\r\n"},
  };
  auto &Peer = Sim().Accept();
  for (const Framing &F : kFramings) Peer.Reply(F.Head + F.Body, {7, 1, 30});
  for (const Framing &F : kFramings) {
    SCOPED_TRACE(F.Name);
    Body.clear();
    Finished = false;
    Request = &NewRequest("req", HttpMethodGet, kUrl);
    Reroute(*Request);
    Current = Request;
    ASSERT_EQ(Http->Request(Http, &Request->Token), EFI_SUCCESS);
    for (size_t I = 0; I < 200000 && !Finished; I++) Http->Poll(Http);
    ASSERT_TRUE(Finished) << "the chain of notify functions stopped";
    EXPECT_EQ(Failed, EFI_SUCCESS);
    EXPECT_EQ(Body, F.Body);
    EXPECT_EQ(Host().CurrentTpl(), TPL_APPLICATION);
  }
  EXPECT_EQ(Sim().ConnectionsMade(), 1u);
}

}  // namespace
}  // namespace quilvane::test
