// The argument checks and record forms of the host TLS protocol members.
#include <gtest/gtest.h>

#include <memory>

#include "common/globals.h"
#include "host/tls/tls_session.h"
#include "tests/host/tls_peer.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// Fixture with a fresh, unconfigured TLS session for each test. The session is created after the
// base set-up and destroyed before the base tear-down, so it exists only while the host
// environment does.
class TlsProtocolTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Session_ = std::make_unique<host::tls::TlsSession>();
  }
  void TearDown() override {
    Session_.reset();
    HostTest::TearDown();
  }
  EFI_TLS_PROTOCOL *Tls() { return Session_->Protocol(); }
  EFI_TLS_CONFIGURATION_PROTOCOL *Config() { return Session_->Configuration(); }

  std::unique_ptr<host::tls::TlsSession> Session_;
};

TEST_F(TlsProtocolTest, SetSessionDataChecks) {
  UINT32 Four = 0;
  // The version is a major and minor pair as on the wire: 3, 2 is TLS 1.1 and 3, 4 is TLS 1.3.
  EFI_TLS_VERSION Tls11 = {3, 2};
  EFI_TLS_VERSION Tls13 = {3, 4};
  UINT32 Server = EfiTlsServer;
  UINT32 BadVerify = 0x80;
  UINT32 Handshaking = EfiTlsSessionHandShaking;
  UINT32 BeyondStates = EfiTlsSessionStateMaximum;
  // The structure counts as 12 bytes, a 4-byte Flags and an 8-byte pointer with no padding. The
  // table therefore offers 16, the padded size, as a wrong one, and uses 12 for the rows about the
  // name.
  EFI_TLS_VERIFY_HOST NoName = {0, nullptr};
  char Empty[] = "";
  EFI_TLS_VERIFY_HOST EmptyName = {0, Empty};
  UINT8 Random[32] = {};
  struct Case {
    const char *Name;
    // The This argument is separate from the object the call goes through, so a row can pass null
    // and still reach the function.
    EFI_TLS_PROTOCOL *This;
    EFI_TLS_SESSION_DATA_TYPE Type;
    VOID *Data;
    UINTN Size;
    EFI_STATUS Want;
  } Cases[] = {
      {"NoThis", nullptr, EfiTlsSessionState, &Four, 4, EFI_INVALID_PARAMETER},
      {"NoData", Tls(), EfiTlsSessionState, nullptr, 4, EFI_INVALID_PARAMETER},
      {"NoSize", Tls(), EfiTlsSessionState, &Four, 0, EFI_INVALID_PARAMETER},
      {"StateOfWrongSize", Tls(), EfiTlsSessionState, &Four, 2, EFI_INVALID_PARAMETER},
      {"StateOwnedByTheSession", Tls(), EfiTlsSessionState, &Handshaking, 4, EFI_UNSUPPORTED},
      {"StateOutOfRange", Tls(), EfiTlsSessionState, &BeyondStates, 4, EFI_INVALID_PARAMETER},
      {"OldVersion", Tls(), EfiTlsVersion, &Tls11, 2, EFI_UNSUPPORTED},
      {"Tls13Version", Tls(), EfiTlsVersion, &Tls13, 2, EFI_SUCCESS},
      {"ServerEnd", Tls(), EfiTlsConnectionEnd, &Server, 4, EFI_UNSUPPORTED},
      {"UnknownVerifyBits", Tls(), EfiTlsVerifyMethod, &BadVerify, 4, EFI_INVALID_PARAMETER},
      {"HostOfWrongSize", Tls(), EfiTlsVerifyHost, &NoName, 16, EFI_INVALID_PARAMETER},
      {"HostWithoutName", Tls(), EfiTlsVerifyHost, &NoName, 12, EFI_INVALID_PARAMETER},
      {"HostWithEmptyName", Tls(), EfiTlsVerifyHost, &EmptyName, 12, EFI_INVALID_PARAMETER},
      {"KeyMaterialIsNeverSet", Tls(), EfiTlsKeyMaterial, Random, 32, EFI_UNSUPPORTED},
      {"ClientRandomIsNeverSet", Tls(), EfiTlsClientRandom, Random, 32, EFI_UNSUPPORTED},
      {"UnknownType", Tls(), EfiTlsSessionDataTypeMaximum, &Four, 4, EFI_UNSUPPORTED},
  };
  // The rows share one session and run in order, so a row that succeeds, such as the version one,
  // leaves its setting in place for those after it.
  for (const Case &C : Cases) {
    EXPECT_EQ(Tls()->SetSessionData(C.This, C.Type, C.Data, C.Size), C.Want) << C.Name;
  }
  // A copy of the interface elsewhere is not one of ours: refused, its neighbours not followed.
  struct {
    // Before and After give the copy known neighbours, so code that stepped from the interface to
    // a surrounding object would land on these fields.
    UINT64 Before = 0;
    EFI_TLS_PROTOCOL Copy;
    VOID *After = nullptr;
  } Stranger;
  // The copy has the same function pointers and differs only in its address, so the refusal must
  // rest on where the interface lies and not on its contents.
  Stranger.Copy = *Tls();
  EXPECT_EQ(Tls()->SetSessionData(&Stranger.Copy, EfiTlsSessionState, &Four, 4),
            EFI_INVALID_PARAMETER);
}

TEST_F(TlsProtocolTest, GetSessionDataReportsTheSizeItNeeds) {
  // Two bytes for a 4-byte state: the call must fail and write the needed size back.
  UINT8 Small[2];
  UINTN Size = sizeof Small;
  EXPECT_EQ(Tls()->GetSessionData(Tls(), EfiTlsSessionState, Small, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  // Null data with size 0 is a plain size query. The same null with a sufficient size, checked
  // next, is an argument error, because the value would have nowhere to go.
  Size = 0;
  EXPECT_EQ(Tls()->GetSessionData(Tls(), EfiTlsSessionState, nullptr, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  Size = 4;
  EXPECT_EQ(Tls()->GetSessionData(Tls(), EfiTlsSessionState, nullptr, &Size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tls()->GetSessionData(Tls(), EfiTlsSessionState, Small, nullptr),
            EFI_INVALID_PARAMETER);
  UINT8 Buffer[64];
  Size = sizeof Buffer;
  // The two refusals differ: the cipher list is not available yet at this stage, while key
  // material is not offered through this call.
  EXPECT_EQ(Tls()->GetSessionData(Tls(), EfiTlsCipherList, Buffer, &Size), EFI_NOT_READY);
  EXPECT_EQ(Tls()->GetSessionData(Tls(), EfiTlsKeyMaterial, Buffer, &Size), EFI_UNSUPPORTED);
}

TEST_F(TlsProtocolTest, BuildResponsePacketChecks) {
  UINT8 Out[16];
  UINTN Size = sizeof Out;
  EXPECT_EQ(Tls()->BuildResponsePacket(nullptr, nullptr, 0, Out, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tls()->BuildResponsePacket(Tls(), nullptr, 0, Out, nullptr), EFI_INVALID_PARAMETER);
  // A null output is refused here because Size claims 16 bytes. With Size 0 it is a size query, as
  // the next test uses it.
  EXPECT_EQ(Tls()->BuildResponsePacket(Tls(), nullptr, 0, nullptr, &Size), EFI_INVALID_PARAMETER);
  // A null request is valid only with length 0; five bytes at no address contradict each other.
  EXPECT_EQ(Tls()->BuildResponsePacket(Tls(), nullptr, 5, Out, &Size), EFI_INVALID_PARAMETER);
}

// The first flight, refused as too small and then asked for again with the same (empty) input,
// comes out once: a third call has nothing to give.
TEST_F(TlsProtocolTest, TooSmallOutputIsKeptForTheRepeatedCall) {
  UINTN Size = 0;
  ASSERT_EQ(Tls()->BuildResponsePacket(Tls(), nullptr, 0, nullptr, &Size), EFI_BUFFER_TOO_SMALL);
  // More than a bare 5-byte record header must be waiting.
  ASSERT_GT(Size, 5u);
  UINTN Needed = Size;
  std::vector<UINT8> Hello(Needed);
  // One byte short tests the exact boundary, and the refusal must report the full size again.
  Size = Needed - 1;
  ASSERT_EQ(Tls()->BuildResponsePacket(Tls(), nullptr, 0, Hello.data(), &Size),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Needed);
  // Size already holds Needed, written back by the refused call, so the buffer now fits exactly.
  ASSERT_EQ(Tls()->BuildResponsePacket(Tls(), nullptr, 0, Hello.data(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, Needed);
  EXPECT_EQ(Hello[0], 22);  // a handshake record: the ClientHello
  // The same capacity is offered again, so a zero size on return means that nothing was left and
  // not that nothing fitted.
  Size = Needed;
  ASSERT_EQ(Tls()->BuildResponsePacket(Tls(), nullptr, 0, Hello.data(), &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
}

TEST_F(TlsProtocolTest, ProcessPacketChecks) {
  // A well-formed plaintext record: type 23, two version bytes, length 1 with the low byte first,
  // one byte of payload. The refusals below therefore come from the other arguments.
  UINT8 Record[6] = {23, 0, 0, 1, 0, 'x'};
  EFI_TLS_FRAGMENT_DATA Fragment = {sizeof Record, Record};
  EFI_TLS_FRAGMENT_DATA *Table = &Fragment;
  EFI_TLS_FRAGMENT_DATA *NoTable = nullptr;
  // Claims four bytes but has no buffer.
  EFI_TLS_FRAGMENT_DATA Hollow = {4, nullptr};
  EFI_TLS_FRAGMENT_DATA *HollowTable = &Hollow;
  UINT32 One = 1;
  UINT32 Zero = 0;
  EXPECT_EQ(Tls()->ProcessPacket(nullptr, &Table, &One, EfiTlsEncrypt), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tls()->ProcessPacket(Tls(), nullptr, &One, EfiTlsEncrypt), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tls()->ProcessPacket(Tls(), &NoTable, &One, EfiTlsEncrypt), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tls()->ProcessPacket(Tls(), &Table, nullptr, EfiTlsEncrypt), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tls()->ProcessPacket(Tls(), &Table, &Zero, EfiTlsEncrypt), EFI_INVALID_PARAMETER);
  // One past EfiTlsDecrypt, the last defined mode.
  EXPECT_EQ(Tls()->ProcessPacket(Tls(), &Table, &One, static_cast<EFI_TLS_CRYPT_MODE>(2)),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Tls()->ProcessPacket(Tls(), &HollowTable, &One, EfiTlsDecrypt), EFI_INVALID_PARAMETER);
  // Well formed, but there is no session to protect it with yet.
  EXPECT_EQ(Tls()->ProcessPacket(Tls(), &Table, &One, EfiTlsEncrypt), EFI_NOT_READY);
  // After the refusals the caller's table and count are unchanged, so the caller still knows what
  // it owns.
  EXPECT_EQ(Table, &Fragment);
  EXPECT_EQ(One, 1u);
}

TEST_F(TlsProtocolTest, ConfigurationChecks) {
  TestCa Ca;
  Bytes Der = Ca.CertificateDer();
  EXPECT_EQ(Config()->SetData(Config(), EfiTlsConfigDataTypeCACertificate, Der.data(), Der.size()),
            EFI_SUCCESS);
  EXPECT_EQ(Config()->SetData(Config(), EfiTlsConfigDataTypeCACertificate, Der.data(), 0),
            EFI_INVALID_PARAMETER);
  // A certificate cut by one byte is refused, and so is one with a byte added below: the data must
  // be exactly one DER structure, with nothing missing and nothing left over.
  EXPECT_EQ(
      Config()->SetData(Config(), EfiTlsConfigDataTypeCACertificate, Der.data(), Der.size() - 1),
      EFI_INVALID_PARAMETER);
  Bytes Trailing = Der;
  Trailing.push_back(0);
  EXPECT_EQ(Config()->SetData(Config(), EfiTlsConfigDataTypeCACertificate, Trailing.data(),
                              Trailing.size()),
            EFI_INVALID_PARAMETER);
  // The same certificate as PEM text is refused, so callers have to convert to DER first.
  std::string Pem = Ca.CertificatePem();
  EXPECT_EQ(Config()->SetData(Config(), EfiTlsConfigDataTypeCACertificate, Pem.data(), Pem.size()),
            EFI_INVALID_PARAMETER);
  // The type is what is refused here, as the same bytes were accepted above as a CA certificate.
  EXPECT_EQ(Config()->SetData(Config(), EfiTlsConfigDataTypeHostPrivateKey, Der.data(), Der.size()),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Config()->SetData(nullptr, EfiTlsConfigDataTypeCACertificate, Der.data(), Der.size()),
            EFI_INVALID_PARAMETER);
}

// The in-memory handshake of the other tests, reused for the record forms of ProcessPacket.
class TlsRecordFormTest : public TlsProtocolTest {
 protected:
  void SetUp() override {
    // The base set-up creates the session whose protocol pointers the client takes below.
    TlsProtocolTest::SetUp();
    Server_ = std::make_unique<TlsTestServer>(Ca_.Issue({.DnsNames = {"server.test"}}));
    Client_ = std::make_unique<TlsTestClient>(Tls(), Config());
    ASSERT_EQ(Client_->Configure({.CaCertificates = {Ca_.CertificateDer()}}), EFI_SUCCESS);
    HandshakeResult Result = RunHandshake(*Client_, *Server_);
    ASSERT_EQ(Result.State, EfiTlsSessionDataTransferring);
    // Each TLS record is protected under an implicit sequence number. These leftovers come before
    // anything a test makes the server write, so they must be decrypted first or later records
    // would fail.
    for (const Bytes &Record : Result.Left) {
      Bytes Plain;
      ASSERT_EQ(Client_->Decrypt(Record, Plain), EFI_SUCCESS);
      EXPECT_EQ(Plain, (Bytes{23, Record[1], Record[2], 0, 0}));  // a ticket: no data
    }
  }
  void TearDown() override {
    // The client holds plain pointers into the session, so it goes before the base class destroys
    // that session.
    Client_.reset();
    Server_.reset();
    TlsProtocolTest::TearDown();
  }

  // Runs one ProcessPacket call over the given fragments and joins the output fragments in Out, so
  // tests can compare header and payload as one string of bytes. On failure Out is left as it was.
  EFI_STATUS Process(std::vector<Bytes> Fragments, EFI_TLS_CRYPT_MODE Mode, Bytes &Out) {
    std::vector<EFI_TLS_FRAGMENT_DATA> Mine;
    for (Bytes &Fragment : Fragments) {
      // The entries point into Fragments, taken by value so that the buffers are mutable and live
      // through the call.
      Mine.push_back({static_cast<UINT32>(Fragment.size()), Fragment.data()});
    }
    EFI_TLS_FRAGMENT_DATA *Table = Mine.data();
    UINT32 Count = static_cast<UINT32>(Mine.size());
    EFI_STATUS Status = Tls()->ProcessPacket(Tls(), &Table, &Count, Mode);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Table, Mine.data());
      return Status;
    }
    // Encryption gives one fragment; decryption the plaintext record's header, then its
    // payload in a buffer of its own when there is one.
    EXPECT_EQ(Count, Mode == EfiTlsEncrypt ? 1u : (Count == 1 ? 1u : 2u));
    if (Mode == EfiTlsDecrypt) EXPECT_EQ(Table[0].FragmentLength, 5u);
    Out.clear();
    for (UINT32 I = 0; I < Count; I++) {
      auto *Data = static_cast<UINT8 *>(Table[I].FragmentBuffer);
      Out.insert(Out.end(), Data, Data + Table[I].FragmentLength);
      // The output belongs to the caller: every fragment buffer is freed, then the table. The
      // input table is a local vector and needs no free.
      gBS->FreePool(Table[I].FragmentBuffer);
    }
    gBS->FreePool(Table);
    return Status;
  }

  TestCa Ca_;
  std::unique_ptr<TlsTestServer> Server_;
  std::unique_ptr<TlsTestClient> Client_;
};

// Two plaintext records, cut across three fragments, become the server's one stream.
TEST_F(TlsRecordFormTest, EncryptTakesRecordsAcrossFragments) {
  Bytes Out;
  // The first record, "abc", ends one byte into the second fragment. The second record's header is
  // split after its version, so its length and "de" come from the third.
  ASSERT_EQ(
      Process({{23, 3, 3, 3, 0, 'a', 'b'}, {'c', 23, 0, 0}, {2, 0, 'd', 'e'}}, EfiTlsEncrypt, Out),
      EFI_SUCCESS);
  // Fed before the count, because SplitRecords removes whole records from Out. Two wire records
  // show that each plaintext record was protected separately.
  Server_->Feed(Out);
  EXPECT_EQ(SplitRecords(Out).size(), 2u);
  EXPECT_EQ(Server_->Read(), "abcde");
}

TEST_F(TlsRecordFormTest, MalformedPlaintextIsRefusedWhole) {
  // Each entry breaks one rule. In the big-endian case the bytes 0, 1 read low byte first as 256,
  // while only one byte follows. The last entry has a valid first record, so the input has to be
  // checked to its end before any of it is encrypted.
  const std::vector<std::pair<const char *, Bytes>> Cases = {
      {"ShortHeader", {23, 3, 3, 1}},
      {"LengthPastTheEnd", {23, 3, 3, 2, 0, 'a'}},
      {"BigEndianLengthIsNotOurs", {23, 3, 3, 0, 1, 'a'}},
      {"NotApplicationData", {22, 3, 3, 1, 0, 'a'}},
      {"TooLong",
       [] {
         // 0x01, 0x40 is 0x4001, or 16385, one more than a record may hold. The payload is really
         // that long, so only the limit is broken.
         Bytes Big = {23, 3, 3, 0x01, 0x40};
         Big.resize(5 + 16385, 'z');
         return Big;
       }()},
      {"GoodThenBad", {23, 3, 3, 1, 0, 'a', 23, 3}},
  };
  for (const auto &[Name, Record] : Cases) {
    Bytes Out;
    EXPECT_EQ(Process({Record}, EfiTlsEncrypt, Out), EFI_INVALID_PARAMETER) << Name;
  }
  // Nothing of a refused call reached the wire: the session goes on in order.
  Bytes Out;
  // Had a refused call encrypted even one record, the client's sequence number would be ahead and
  // the server could not decrypt this one.
  ASSERT_EQ(Process({{23, 3, 3, 2, 0, 'o', 'k'}}, EfiTlsEncrypt, Out), EFI_SUCCESS);
  Server_->Feed(Out);
  EXPECT_EQ(Server_->Read(), "ok");
}

TEST_F(TlsRecordFormTest, DecryptTakesExactlyOneRecord) {
  Server_->Write("one");
  Server_->Write("two");
  std::deque<Bytes> Records = Server_->TakeRecords();
  ASSERT_EQ(Records.size(), 2u);
  // Two good records joined in one input are refused as a whole.
  Bytes Both = Records[0];
  Both.insert(Both.end(), Records[1].begin(), Records[1].end());
  Bytes Out;
  EXPECT_EQ(Process({Both}, EfiTlsDecrypt, Out), EFI_INVALID_PARAMETER);
  // The length in the header now promises one byte more than is there. As the full record still
  // decrypts below, neither refusal may use up a read sequence number.
  Bytes Cut(Records[0].begin(), Records[0].end() - 1);
  EXPECT_EQ(Process({Cut}, EfiTlsDecrypt, Out), EFI_INVALID_PARAMETER);
  // A record handed over in two fragments is one record.
  Bytes Head(Records[0].begin(), Records[0].begin() + 3);
  // The cut after three bytes falls inside the 5-byte header, so the length is only known once the
  // fragments are joined.
  Bytes Tail(Records[0].begin() + 3, Records[0].end());
  ASSERT_EQ(Process({Head, Tail}, EfiTlsDecrypt, Out), EFI_SUCCESS);
  // The output header keeps the wire record's version bytes, but its length is that of the
  // plaintext, low byte first: 3, 0.
  EXPECT_EQ(Out, (Bytes{23, Records[0][1], Records[0][2], 3, 0, 'o', 'n', 'e'}));
  ASSERT_EQ(Process({Records[1]}, EfiTlsDecrypt, Out), EFI_SUCCESS);
  EXPECT_EQ(Out, (Bytes{23, Records[1][1], Records[1][2], 3, 0, 't', 'w', 'o'}));
}

// A TLS 1.3 key update carries no application data: an empty record. The client's own update,
// made while it read, goes out ahead of its next data, so the server follows the new keys.
TEST_F(TlsRecordFormTest, KeyUpdateIsAnEmptyRecordAndTheAnswerKeepsOrder) {
  // Key updates exist only in TLS 1.3, so the test depends on that version having been negotiated.
  ASSERT_EQ(SSL_version(Server_->Ssl()), TLS1_3_VERSION);
  // Only schedules the update. It goes out with the next write, which is why one Write yields two
  // records, and REQUESTED asks the client to change its own sending keys too.
  ASSERT_EQ(SSL_key_update(Server_->Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  Server_->Write("after");
  std::deque<Bytes> Records = Server_->TakeRecords();
  ASSERT_EQ(Records.size(), 2u);
  Bytes Out;
  ASSERT_EQ(Process({Records[0]}, EfiTlsDecrypt, Out), EFI_SUCCESS);
  // Just the header, with no payload.
  EXPECT_EQ(Out.size(), 5u);
  ASSERT_EQ(Process({Records[1]}, EfiTlsDecrypt, Out), EFI_SUCCESS);
  EXPECT_EQ(std::string(Out.begin() + 5, Out.end()), "after");
  ASSERT_EQ(Process({{23, 3, 3, 5, 0, 'r', 'e', 'p', 'l', 'y'}}, EfiTlsEncrypt, Out), EFI_SUCCESS);
  // The server must see the client's update before the data under the new keys. The feed also has
  // to come before SplitRecords, which empties Out.
  Server_->Feed(Out);
  EXPECT_EQ(SplitRecords(Out).size(), 2u);  // the update, then the data
  EXPECT_EQ(Server_->Read(), "reply");
}

// Output that cannot be handed over is lost to the stream, so the session cannot go on.
TEST_F(TlsRecordFormTest, NoPoolForTheOutputBreaksTheSession) {
  // Process keeps its input table in a vector, so it adds no pool request of its own to the count.
  // TlsTestClient::Crypt allocates its table from the pool, and going through it would shift which
  // request fails.
  HostPool().FailNthAllocation(2);  // the output buffer, after its table
  Bytes Out;
  EXPECT_EQ(Process({{23, 3, 3, 1, 0, 'a'}}, EfiTlsEncrypt, Out), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Client_->State(), EfiTlsSessionError);
}

// A record decrypts into a buffer taken before the record is read: without pool for it the
// record is not consumed and the same record decrypts on the next call.
TEST_F(TlsRecordFormTest, NoPoolForADecryptionLeavesTheRecordToTryAgain) {
  Server_->Write("again");
  std::deque<Bytes> Records = Server_->TakeRecords();
  ASSERT_EQ(Records.size(), 1u);
  Bytes Out;
  HostPool().FailNthAllocation(2);  // the plaintext buffer, after its table
  EXPECT_EQ(Process({Records[0]}, EfiTlsDecrypt, Out), EFI_OUT_OF_RESOURCES);
  // Unlike a failed encryption, this leaves the session usable, since no sequence number has been
  // spent.
  EXPECT_EQ(Client_->State(), EfiTlsSessionDataTransferring);
  ASSERT_EQ(Process({Records[0]}, EfiTlsDecrypt, Out), EFI_SUCCESS);
  EXPECT_EQ(std::string(Out.begin() + 5, Out.end()), "again");
}

}  // namespace
}  // namespace quilvane::test
