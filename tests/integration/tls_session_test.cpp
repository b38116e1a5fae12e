// The handshake loop, the close and the HTTPS data path over the simulated TCP, with a scripted
// TLS protocol: one record per pass, the too-small retry, alerts, time-outs, and records turned
// into plaintext.
#include "tests/integration/tls_sim_fixture.h"

namespace quilvane::test {
namespace {

using host::net::kSimSecond;

// Drives the handshake loop, the shutdown and the HTTPS record reader directly on an instance,
// without HTTP requests. The fake's script decides what the TLS protocol produces or refuses, the
// simulated peer decides what arrives, and the tests compare the fake's log and the bytes sent
// with both.
class TlsSession : public TlsSimFixture {};

TEST_F(TlsSession, HandshakeTakesOneRecordPerPassAndSendsOnlyWhatTheTlsProtocolMakes) {
  const std::string Flight = ServerFlight(4);
  // Segments of seven bytes never match the record boundaries, so the loop has to reassemble each
  // record before passing it on.
  Sim().Accept().AwaitBytes(64).Respond(Flight, {7}).AwaitBytes(32);
  Connect();
  ASSERT_EQ(RunTlsHandshake(Instance, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Instance->TlsState, EfiTlsSessionDataTransferring);

  FakeTlsLog &L = Log();
  ASSERT_EQ(L.BuildInputs.size(), 5u);  // the first flight, then one pass per server record
  EXPECT_EQ(L.BuildInputs[0], "");
  for (size_t I = 0; I < 4; I++)
    EXPECT_EQ(L.BuildInputs[I + 1], HandshakeRecord("server" + std::to_string(I)));
  EXPECT_EQ(L.StateQueries, 4u);
  for (UINTN Size : L.BuildBufferSizes) EXPECT_EQ(Size, 2048u);
  ASSERT_FALSE(L.SessionItems.empty());
  EXPECT_EQ(L.SessionItems.back().Type, EfiTlsSessionState);
  EXPECT_EQ(L.SessionItems.back().Data, std::string(4, '\0'));
  // The empty passes sent nothing: the peer got the first flight and the finish only.
  EXPECT_EQ(Sent(), HandshakeRecord(std::string(59, 'h')) + HandshakeRecord(std::string(27, 'f')));
}

TEST_F(TlsSession, OutputBeyondTheFirstBufferIsFetchedOnceWithTheSizeAskedFor) {
  // 3000 bytes do not fit the 2048-byte buffer that a pass offers first, which forces the retry.
  Fake.Script.FirstFlightSize = 3000;
  Fake.Script.ServerRecords = 1;
  Sim().Accept().AwaitBytes(3000).Respond(ServerFlight(1)).AwaitBytes(32);
  Connect();
  ASSERT_EQ(RunTlsHandshake(Instance, nullptr), EFI_SUCCESS);
  FakeTlsLog &L = Log();
  // The first pass tries 2048, then the 3000 asked for; the second pass starts at 2048 again, so
  // the larger size is not carried over.
  EXPECT_EQ(L.BuildBufferSizes, (std::vector<UINTN>{2048, 3000, 2048}));
  EXPECT_EQ(L.BuildInputs.size(), 2u);  // the retry was not a second pass
  EXPECT_EQ(Sent().size(), 3000u + 32u);
}

TEST_F(TlsSession, HandshakeFailures) {
  struct Case {
    const char *Name;
    std::string Server;  // what the server sends after the first flight
    EFI_STATUS Status;
  };
  const Case kCases[] = {
      {"a fatal alert", HandshakeRecord("s0") + AlertRecord(2, 40), EFI_ABORTED},
      {"a malformed record header", std::string("\x16\x03\x05\x00\x02zz", 7), EFI_PROTOCOL_ERROR},
      {"the connection closes", HandshakeRecord("s0"), EFI_CONNECTION_FIN},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    auto &Peer = Sim().Accept().AwaitBytes(64).Respond(C.Server);
    // Only this case ends the stream. The other two must fail on what they receive, with the
    // connection still open.
    if (C.Status == EFI_CONNECTION_FIN) Peer.Fin();
    Connect();
    EXPECT_EQ(RunTlsHandshake(Instance, nullptr), C.Status);
    if (C.Status == EFI_ABORTED) EXPECT_EQ(Instance->TlsState, EfiTlsSessionError);
    // Each case has its own peer and TLS child, so the connection must go before the next Connect
    // can take the next peer.
    TearDownConnection();
  }
}

TEST_F(TlsSession, TimerFiringDuringARecordReadTimesOut) {
  // The stall outlasts the 60-second timer by one second, so the timer fires while the loop waits
  // for the second server record.
  Sim().Accept().AwaitBytes(64).Respond(HandshakeRecord("s0")).Stall(61 * kSimSecond);
  Connect();
  EFI_EVENT Timer = NewTimer();
  ASSERT_EQ(gBS->SetTimer(Timer, TimerRelative, 60 * kSimSecond), EFI_SUCCESS);
  EXPECT_EQ(RunTlsHandshake(Instance, Timer), EFI_TIMEOUT);
  // One empty input for the first flight and one for "s0": the time-out came before another pass
  // could start.
  EXPECT_EQ(Log().BuildInputs.size(), 2u);
}

TEST_F(TlsSession, TimerFiringWhileTheTlsProtocolWorksAbortsTheNextPass) {
  EFI_EVENT Timer = NewTimer();
  // The timer is never armed; it is signalled from inside the second server record's processing,
  // when no receive is pending.
  Fake.Script.OnServerRecord = [Timer](size_t Seen) {
    if (Seen == 2) gBS->SignalEvent(Timer);
  };
  Sim().Accept().AwaitBytes(64).Respond(ServerFlight(4));
  Connect();
  // A timer found expired between passes gives EFI_ABORTED, whereas one that fires during a read
  // gives EFI_TIMEOUT, as in the test before.
  EXPECT_EQ(RunTlsHandshake(Instance, Timer), EFI_ABORTED);
  EXPECT_EQ(Log().BuildInputs.size(), 3u);  // the third record was never taken in
}

TEST_F(TlsSession, RefusedStateChangeEndsTheHandshakeBeforeAnythingIsSent) {
  Sim().Accept();
  Fake.Script.FailSetType = EfiTlsSessionState;
  Connect();
  EXPECT_EQ(RunTlsHandshake(Instance, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(ShutdownTlsSession(Instance), EFI_ACCESS_DENIED);
  // Polling gives any output queued by mistake the chance to reach the peer before the check that
  // nothing was sent.
  for (int I = 0; I < 10; I++) Instance->Tcp4Protocol->Poll(Instance->Tcp4Protocol);
  EXPECT_EQ(Sent(), "");
}

TEST_F(TlsSession, ShutdownSendsTheClosingOutput) {
  ConnectEstablished(Sim().Accept());
  // Sent returns a reference to text that keeps growing, so the size is taken now to separate the
  // closing output from the handshake.
  const size_t Before = Sent().size();
  ASSERT_EQ(ShutdownTlsSession(Instance), EFI_SUCCESS);
  EXPECT_EQ(Instance->TlsState, EfiTlsSessionClosing);
  EXPECT_EQ(Sent().substr(Before), AlertRecord(1, 0));
  EXPECT_EQ(ShutdownTlsSession(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TlsSession, ReadHttpsRecordByContentType) {
  const std::string Handshake = HandshakeRecord("renegotiate?");
  // 1000 is 0x03E8, whose two bytes differ, so reading them in the wrong order would give 59395
  // and be noticed.
  const std::string Plain(1000, 'x');
  auto &Peer = Sim().Accept();
  ConnectEstablished(Peer);
  // All five records arrive together, so each call below must take exactly one and leave the rest
  // on the connection.
  Peer.Respond(DataRecord(Plain) + DataRecord("") + AlertRecord(1, 90) + Handshake +
               TlsRecord(TLS_CONTENT_TYPE_CHANGE_CIPHER_SPEC, "\1"));
  std::string Got;
  ASSERT_EQ(ReadHttps(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, Plain);  // the plaintext only, its length read least significant byte first
  EXPECT_EQ(Log().Decrypted.back(), DataRecord(Plain));
  ASSERT_EQ(ReadHttps(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, "");  // no plaintext: no buffer
  ASSERT_EQ(ReadHttps(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, "");  // a warning alert (user_canceled)
  EXPECT_EQ(Instance->TlsState, EfiTlsSessionDataTransferring);
  // Records of the other types are the TLS protocol's to judge, never HTTP bytes.
  ASSERT_EQ(ReadHttps(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, "");
  EXPECT_EQ(Log().BuildInputs.back(), Handshake);
  ASSERT_EQ(ReadHttps(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, "");
  EXPECT_EQ(Log().BuildInputs.back(), TlsRecord(TLS_CONTENT_TYPE_CHANGE_CIPHER_SPEC, "\1"));
}

TEST_F(TlsSession, AlertsThatEndTheSession) {
  auto &Peer = Sim().Accept();
  ConnectEstablished(Peer);
  Peer.Respond(DataRecord("!alert inside"));
  std::string Got;
  EXPECT_EQ(ReadHttps(&Got), EFI_ABORTED);
  EXPECT_EQ(Instance->TlsState, EfiTlsSessionError);  // not offered for reuse

  // The first failure left the child in the error state. Resetting it shows that the next error
  // state comes from the alert record itself.
  Fake.SetState(0, EfiTlsSessionDataTransferring);
  Peer.Respond(AlertRecord(2, 20));
  EXPECT_EQ(ReadHttps(&Got), EFI_ABORTED);
  EXPECT_EQ(Instance->TlsState, EfiTlsSessionError);
}

// Under TLS 1.3 every record after the handshake is application_data: only the decrypted
// record's content type tells HTTP data from an alert or a handshake message.
TEST_F(TlsSession, DecryptedRecordsThatAreNotApplicationDataNeverBecomeHttpBytes) {
  auto &Peer = Sim().Accept();
  ConnectEstablished(Peer);
  Peer.Respond(DataRecord("!ticket") + DataRecord("data") + Tls13CloseNotify());
  std::string Got;
  ASSERT_EQ(ReadHttps(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, "");  // a session ticket
  EXPECT_EQ(Instance->TlsState, EfiTlsSessionDataTransferring);
  ASSERT_EQ(ReadHttps(&Got), EFI_SUCCESS);
  EXPECT_EQ(Got, "data");
  const size_t Before = Sent().size();
  EXPECT_EQ(ReadHttps(&Got), EFI_CONNECTION_FIN);
  EXPECT_EQ(Got, "");
  EXPECT_EQ(Instance->TlsState, EfiTlsSessionClosing);  // closed by the server, not broken
  EXPECT_EQ(Sent().size(), Before);  // the session's own close goes out when it is dropped
  // Nothing more is read: the timer only keeps a driver that would read from waiting for ever.
  EFI_EVENT Timer = NewTimer();
  ASSERT_EQ(gBS->SignalEvent(Timer), EFI_SUCCESS);
  EXPECT_EQ(ReadHttps(&Got, Timer), EFI_CONNECTION_FIN);
}

TEST_F(TlsSession, RefusedRecordThatClosedTheSessionIsTheServersClose) {
  auto &Peer = Sim().Accept();
  ConnectEstablished(Peer);
  Peer.Respond(DataRecord("!closing"));
  std::string Got;
  EXPECT_EQ(ReadHttps(&Got), EFI_CONNECTION_FIN);
  EXPECT_EQ(Instance->TlsState, EfiTlsSessionClosing);
  EXPECT_EQ(Sent().substr(Sent().size() - 7), AlertRecord(1, 0));  // the TLS protocol's answer
}

TEST_F(TlsSession, CryptJoinsTheFragmentsTheTlsProtocolReturns) {
  Fake.Script.SplitEncryption = true;
  ConnectEstablished(Sim().Accept());
  std::string Plain("\x17\0\0", 3);
  // 132 still fits in the low length byte, and with the header it makes 137 bytes, enough for the
  // fake to return two fragments.
  const std::string Payload(132, 'e');
  Plain += static_cast<char>(Payload.size());
  Plain += '\0';
  Plain += Payload;
  EFI_TLS_FRAGMENT_DATA Result = {0, nullptr};
  ASSERT_EQ(TlsCryptMessage(Instance, reinterpret_cast<UINT8 *>(Plain.data()), Plain.size(),
                            EfiTlsEncrypt, &Result),
            EFI_SUCCESS);
  ASSERT_EQ(Result.FragmentLength, 137u);  // 100 and 37 bytes, joined; both freed (no leak)
  EXPECT_EQ(std::string(static_cast<char *>(Result.FragmentBuffer), 137), DataRecord(Payload));
  // The joined buffer belongs to the caller, who returns it to the pool.
  FreePool(Result.FragmentBuffer);
  EXPECT_EQ(Log().Encrypted.back(), Plain);
}

TEST_F(TlsSession, EveryPoolFailureOfTheDataPathIsReportedAndLeavesNothing) {
  // Fails the first allocation of a read, then the second, and so on. The loop ends at the first N
  // beyond the number of allocations a read makes, when the read succeeds.
  for (size_t N = 1;; N++) {
    SCOPED_TRACE(N);
    auto &Peer = Sim().Accept();
    ConnectEstablished(Peer);
    Peer.Respond(DataRecord("abc"));
    // Armed only after the handshake, so that N counts the allocations of the read alone.
    HostPool().FailNthAllocation(N);
    std::string Got;
    const EFI_STATUS Status = ReadHttps(&Got);
    // Disarmed before the tear-down, which must not run into the failure meant for the read.
    HostPool().FailNthAllocation(0);
    TearDownConnection();
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Got, "abc");
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    // Keeps the loop finite if the read never succeeds.
    ASSERT_LT(N, 20u);
  }
}

}  // namespace
}  // namespace quilvane::test
