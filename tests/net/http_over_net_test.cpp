// The HTTP driver over QuilvaneNet, as on a board whose firmware has only a simple network
// protocol: an address from DHCP, the server's name through the DNS server DHCP gave, a TCP
// connection and an HTTP exchange, all through the protocols QuilvaneNet installs, and the same
// over IPv6; both drivers unloaded leave nothing.
#include <string>

#include "platform/guids.h"
#include "tests/net/net_fixture.h"
#include "tests/support/loaded_driver.h"

namespace quilvane::test {
namespace {

// Runs whole HTTP exchanges from the HTTP driver down through the network stack to a peer on the
// simulated link. SetUp loads the driver, connects it to the controller the stack already serves
// and makes one HTTP child. Each test configures that child, sends a request token, then a
// response token, and waits for each with Finish. The peer's Reply scripts the answer, and its
// Received text shows what was really sent. TearDown undoes the layers from the top: child,
// driver, then the network.
class HttpOverNetTest : public NetTest {
 protected:
  // Set before SetUp runs, because DHCP starts as soon as the network is connected.
  HttpOverNetTest() { Peer.AnswerDhcp = true; }

  void SetUp() override {
    NetTest::SetUp();
    ASSERT_EQ(Driver.Load(Host().SystemTable()), EFI_SUCCESS);
    // Loading only registers the driver; this connect is what offers it the controller.
    ASSERT_EQ(gBS->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
    Binding =
        Protocol<EFI_SERVICE_BINDING_PROTOCOL>(Controller, &gEfiHttpServiceBindingProtocolGuid);
    ASSERT_NE(Binding, nullptr) << "the HTTP driver took the controller QuilvaneNet serves";
    ASSERT_EQ(Binding->CreateChild(Binding, &Child), EFI_SUCCESS);
    Http = Protocol<EFI_HTTP_PROTOCOL>(Child, &gEfiHttpProtocolGuid);
    ASSERT_NE(Http, nullptr);
    Poll = [this] {
      Http->Poll(Http);
      gBS->Stall(100);
    };
  }

  void TearDown() override {
    // A null configuration resets the child and closes its connection before it is destroyed. The
    // checks here let a SetUp that failed halfway still clean up.
    if (Http != nullptr) Http->Configure(Http, nullptr);
    if (Child != nullptr) EXPECT_EQ(Binding->DestroyChild(Binding, Child), EFI_SUCCESS);
    if (Driver.Loaded()) EXPECT_EQ(Driver.Unload(), EFI_SUCCESS);
    Driver.Reset();
    NetTest::TearDown();
  }

  // Waits for the token of a call that took it; its status.
  EFI_STATUS Finish(EFI_STATUS Called, Signal *S, EFI_HTTP_TOKEN &Token) {
    // A refused call does not signal the event, so waiting would replace the real error with
    // EFI_TIMEOUT.
    if (EFI_ERROR(Called)) return Called;
    if (!PollUntil([&] { return S->Done; }, 100000)) return EFI_TIMEOUT;
    return Token.Status;
  }

  LoadedDriver Driver;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_HTTP_PROTOCOL *Http = nullptr;
};

TEST_F(HttpOverNetTest, AGetByNameGoesThroughDhcpDnsAndTcp) {
  Peer.Names["boot.test"] = {10, 9, 0, 1};
  // The 11 bytes of body are split 5 + 6 after the headers, so the first response may carry only
  // part of them and the loop below collects the rest.
  Peer.Reply = {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", "hello", " world"};
  // The connection stays open after the reply, so the end of the body has to be known from
  // Content-Length.
  Peer.AfterReply = LinkPeer::End::Nothing;
  Signal *Address = NewSignal();
  ASSERT_EQ(
      Ip4Config->RegisterDataNotify(Ip4Config, Ip4Config2DataTypeInterfaceInfo, Address->Event),
      EFI_SUCCESS);
  // The access point below uses the default address, so configuring waits until DHCP has supplied
  // one.
  ASSERT_TRUE(PollUntil([&] { return Address->Done; })) << "an address from DHCP";
  Ip4Config->UnregisterDataNotify(Ip4Config, Ip4Config2DataTypeInterfaceInfo, Address->Event);

  // TRUE selects the default address, which makes the zero address and mask irrelevant; local port
  // 0 leaves the choice of port to the stack.
  EFI_HTTPv4_ACCESS_POINT Node = {TRUE, {{0, 0, 0, 0}}, {{0, 0, 0, 0}}, 0};
  EFI_HTTP_CONFIG_DATA Config = {};
  Config.HttpVersion = HttpVersion11;
  Config.TimeOutMillisec = 5000;
  Config.AccessPoint.IPv4Node = &Node;
  ASSERT_EQ(Http->Configure(Http, &Config), EFI_SUCCESS);

  EFI_HTTP_REQUEST_DATA Request = {HttpMethodGet, const_cast<CHAR16 *>(u"http://boot.test/k")};
  EFI_HTTP_HEADER Host = {const_cast<CHAR8 *>("Host"), const_cast<CHAR8 *>("boot.test")};
  EFI_HTTP_MESSAGE Message = {};
  Message.Data.Request = &Request;
  Message.HeaderCount = 1;
  Message.Headers = &Host;
  Signal *Sent = NewSignal();
  // Starting from EFI_NOT_READY keeps a status that was never written from passing as success.
  EFI_HTTP_TOKEN Token = {Sent->Event, EFI_NOT_READY, &Message};
  ASSERT_EQ(Finish(Http->Request(Http, &Token), Sent, Token), EFI_SUCCESS);

  EFI_HTTP_RESPONSE_DATA Response = {};
  char Body[64] = {};
  EFI_HTTP_MESSAGE Head = {};
  Head.Data.Response = &Response;
  Head.BodyLength = sizeof(Body);
  Head.Body = Body;
  Signal *Got = NewSignal();
  EFI_HTTP_TOKEN Answer = {Got->Event, EFI_NOT_READY, &Head};
  ASSERT_EQ(Finish(Http->Response(Http, &Answer), Got, Answer), EFI_SUCCESS);
  EXPECT_EQ(Response.StatusCode, HTTP_STATUS_200_OK);
  // BodyLength went in as the room in Body and came back as the bytes written, which may be fewer
  // than 11.
  std::string Received(Body, Head.BodyLength);
  // Every name and value is a pool block of its own, so they are freed before the array that
  // points to them.
  for (UINTN I = 0; I < Head.HeaderCount; I++) {
    gBS->FreePool(Head.Headers[I].FieldName);
    gBS->FreePool(Head.Headers[I].FieldValue);
  }
  gBS->FreePool(Head.Headers);
  while (Received.size() < 11) {
    // Data.Response stays null: this asks for more body of the same response, not for a new status
    // line.
    EFI_HTTP_MESSAGE Piece = {};
    Piece.BodyLength = sizeof(Body);
    Piece.Body = Body;
    Signal *More = NewSignal();
    EFI_HTTP_TOKEN Next = {More->Event, EFI_NOT_READY, &Piece};
    ASSERT_EQ(Finish(Http->Response(Http, &Next), More, Next), EFI_SUCCESS);
    // A successful but empty piece would keep the loop running without progress.
    ASSERT_NE(Piece.BodyLength, 0u);
    Received.append(Body, Piece.BodyLength);
  }
  EXPECT_EQ(Received, "hello world");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test: the request line carries the path /k, not the whole URL.
  EXPECT_EQ(Peer.Received.rfind("GET /k HTTP/1.1\r\n", 0), 0u) << Peer.Received;
  EXPECT_EQ(Peer.DnsQueries, 1);
}

TEST_F(HttpOverNetTest, AGetOverIpv6GoesThroughTcp6) {
  EFI_IP6_CONFIG_PROTOCOL *Ip6Config =
      Protocol<EFI_IP6_CONFIG_PROTOCOL>(Controller, &gEfiIp6ConfigProtocolGuid);
  ASSERT_NE(Ip6Config, nullptr);
  // The policy comes first, as a manual address is refused under the automatic one.
  EFI_IP6_CONFIG_POLICY Policy = Ip6ConfigPolicyManual;
  ASSERT_EQ(Ip6Config->SetData(Ip6Config, Ip6ConfigDataTypePolicy, sizeof(Policy), &Policy),
            EFI_SUCCESS);
  EFI_IP6_CONFIG_MANUAL_ADDRESS Manual = {
      {{0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}, FALSE, 64};
  ASSERT_EQ(Ip6Config->SetData(Ip6Config, Ip6ConfigDataTypeManualAddress, sizeof(Manual), &Manual),
            EFI_SUCCESS);
  // Headers and body share one piece, so a single Response call is expected to return both.
  Peer.Reply = {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nv6"};
  Peer.AfterReply = LinkPeer::End::Nothing;

  EFI_HTTPv6_ACCESS_POINT Node = {Manual.Address, 0};
  EFI_HTTP_CONFIG_DATA Config = {};
  Config.HttpVersion = HttpVersion11;
  Config.TimeOutMillisec = 5000;
  Config.LocalAddressIsIPv6 = TRUE;
  Config.AccessPoint.IPv6Node = &Node;
  ASSERT_EQ(Http->Configure(Http, &Config), EFI_SUCCESS);

  // An address literal in brackets needs no lookup, so the peer is given no names.
  EFI_HTTP_REQUEST_DATA Request = {HttpMethodGet, const_cast<CHAR16 *>(u"http://[fd00:9::1]/six")};
  EFI_HTTP_HEADER Host = {const_cast<CHAR8 *>("Host"), const_cast<CHAR8 *>("[fd00:9::1]")};
  EFI_HTTP_MESSAGE Message = {};
  Message.Data.Request = &Request;
  Message.HeaderCount = 1;
  Message.Headers = &Host;
  Signal *Sent = NewSignal();
  EFI_HTTP_TOKEN Token = {Sent->Event, EFI_NOT_READY, &Message};
  ASSERT_EQ(Finish(Http->Request(Http, &Token), Sent, Token), EFI_SUCCESS);

  EFI_HTTP_RESPONSE_DATA Response = {};
  char Body[16] = {};
  EFI_HTTP_MESSAGE Head = {};
  Head.Data.Response = &Response;
  Head.BodyLength = sizeof(Body);
  Head.Body = Body;
  Signal *Got = NewSignal();
  EFI_HTTP_TOKEN Answer = {Got->Event, EFI_NOT_READY, &Head};
  ASSERT_EQ(Finish(Http->Response(Http, &Answer), Got, Answer), EFI_SUCCESS);
  EXPECT_EQ(Response.StatusCode, HTTP_STATUS_200_OK);
  EXPECT_EQ(std::string(Body, Head.BodyLength), "v6");
  for (UINTN I = 0; I < Head.HeaderCount; I++) {
    gBS->FreePool(Head.Headers[I].FieldName);
    gBS->FreePool(Head.Headers[I].FieldValue);
  }
  gBS->FreePool(Head.Headers);
  EXPECT_EQ(Peer.Received.rfind("GET /six HTTP/1.1\r\n", 0), 0u) << Peer.Received;
}

}  // namespace
}  // namespace quilvane::test
