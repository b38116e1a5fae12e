// The host TLS child driven as the driver drives it, against an OpenSSL server in memory.
#include "host/tls/tls_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/host/tls_peer.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// The certificate authority and the server certificate are made once per suite, while session and
// client are new for every test. The derived parameterised fixtures use the same static pointers.
// This works because gtest runs suites one after another, and each suite allocates before its
// first test and frees after its last.
class TlsSessionTest : public HostTest {
 protected:
  static void SetUpTestSuite() {
    Ca_ = new TestCa();
    Server_ = new IssuedCertificate(Ca_->Issue({.DnsNames = {"server.test"}}));
  }
  static void TearDownTestSuite() {
    delete Server_;
    delete Ca_;
  }

  void SetUp() override {
    HostTest::SetUp();
    Session_ = std::make_unique<host::tls::TlsSession>();
    Client_ = std::make_unique<TlsTestClient>(Session_->Protocol(), Session_->Configuration());
  }
  void TearDown() override {
    // The client was built on the session's protocol pointers, so it goes first.
    Client_.reset();
    Session_.reset();
    HostTest::TearDown();
  }

  ClientSetup Trusting() { return {.CaCertificates = {Ca_->CertificateDer()}}; }

  // A configured client with a finished handshake against Server, and whatever the server sent
  // behind its handshake (TLS 1.3 session tickets) taken in: it decrypts to empty records.
  void Connect(TlsTestServer &Server) {
    // ASSERT leaves only this function and not the test that called it, which is why callers wrap
    // Connect in ASSERT_NO_FATAL_FAILURE. The records left over must be consumed here, or a later
    // Receive would have to deal with them first.
    ASSERT_EQ(Client().Configure(Trusting()), EFI_SUCCESS);
    HandshakeResult Result = RunHandshake(Client(), Server);
    ASSERT_EQ(Result.Status, EFI_SUCCESS);
    ASSERT_EQ(Result.State, EfiTlsSessionDataTransferring);
    EXPECT_EQ(Receive(std::move(Result.Left)), "");
  }

  // Hands the server's records to the client as the driver's record reader does, and returns
  // the application data they carried.
  std::string Receive(std::deque<Bytes> Records) {
    std::string Text;
    for (const Bytes &Record : Records) {
      Bytes Plain;
      EXPECT_EQ(Client().Decrypt(Record, Plain), EFI_SUCCESS);
      // Decrypted output starts with a five-byte record header. Anything shorter carries no
      // application data, as with session tickets, and is skipped.
      if (Plain.size() < 5) continue;
      // The length in the decrypted header has its low byte first, the reverse of the order on the
      // wire. A 1000-byte payload shows 0xE8 then 0x03, giving 232 + 768.
      size_t Length = Plain[3] | Plain[4] << 8;
      EXPECT_EQ(Plain[0], 23);
      EXPECT_EQ(Length, Plain.size() - 5);
      Text.append(Plain.begin() + 5, Plain.end());
    }
    return Text;
  }

  TlsTestClient &Client() { return *Client_; }
  EFI_TLS_PROTOCOL *Tls() { return Session_->Protocol(); }

  static TestCa *Ca_;
  static IssuedCertificate *Server_;
  std::unique_ptr<host::tls::TlsSession> Session_;
  std::unique_ptr<TlsTestClient> Client_;
};

TestCa *TlsSessionTest::Ca_ = nullptr;
IssuedCertificate *TlsSessionTest::Server_ = nullptr;

struct VersionCase {
  const char *Name;
  int Version;
  // The minor number as the protocol writes it, under major 3: TLS 1.2 is 3.3 and TLS 1.3 is 3.4.
  UINT8 Minor;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of its type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const VersionCase &Case, std::ostream *Out) { *Out << Case.Name; }
const VersionCase kVersions[] = {{"Tls12", TLS1_2_VERSION, 3}, {"Tls13", TLS1_3_VERSION, 4}};

class TlsVersionTest : public TlsSessionTest, public ::testing::WithParamInterface<VersionCase> {};

// The default client offers both versions, so a server limited to either one agrees.
TEST_P(TlsVersionTest, HandshakeDataBothWaysAndCloseNotify) {
  // Equal lower and upper limits pin the server to the version under test, so the version read
  // back below can have only one right value.
  TlsTestServer Server(*Server_,
                       {.MinVersion = GetParam().Version, .MaxVersion = GetParam().Version});
  ASSERT_NO_FATAL_FAILURE(Connect(Server));
  // Trusting() sets no host name, so this is the default from ClientSetup arriving as Server Name
  // Indication.
  EXPECT_EQ(Server.ServerName(), "server.test");

  EFI_TLS_VERSION Version{};
  UINTN Size = sizeof Version;
  ASSERT_EQ(Tls()->GetSessionData(Tls(), EfiTlsVersion, &Version, &Size), EFI_SUCCESS);
  EXPECT_EQ(Version.Major, 3);
  EXPECT_EQ(Version.Minor, GetParam().Minor);

  std::string Request = "GET / HTTP/1.1\r\nHost: server.test\r\n\r\n";
  Bytes Ciphertext;
  ASSERT_EQ(Client().Encrypt(Request, Ciphertext), EFI_SUCCESS);
  // Content type 23 is application data, and both versions show it in the outer header.
  EXPECT_EQ(Ciphertext[0], 23);
  Server.Feed(Ciphertext);
  EXPECT_EQ(Server.Read(), Request);

  std::string Body(1000, 'x');
  // A repeating alphabet makes lost, repeated or reordered bytes visible, which a body of one
  // letter would hide. The last index, 999, leaves 11 after division by 26 and gives 'l'.
  for (size_t I = 0; I < Body.size(); I++) Body[I] = static_cast<char>('a' + I % 26);
  Server.Write(Body);
  EXPECT_EQ(Receive(Server.TakeRecords()), Body);

  // Closing takes two steps: the state change asks for the close, and a BuildResponsePacket call
  // with no input then produces the record to send.
  ASSERT_EQ(Client().SetState(EfiTlsSessionClosing), EFI_SUCCESS);
  Bytes Close;
  ASSERT_EQ(Client().Build({}, Close), EFI_SUCCESS);
  ASSERT_FALSE(Close.empty());
  Server.Feed(Close);
  bool Closed = false;
  // An empty read alone could just mean that no data has come yet, so the flag is what proves the
  // server saw close_notify.
  EXPECT_EQ(Server.Read(&Closed), "");
  EXPECT_TRUE(Closed);
  EXPECT_EQ(Client().State(), EfiTlsSessionClosing);
  // The close goes out once.
  ASSERT_EQ(Client().Build({}, Close), EFI_SUCCESS);
  EXPECT_TRUE(Close.empty());
}

// Every output is first refused as too small; the repeated call returns the kept output, and
// since no record is taken in twice the handshake still completes.
TEST_P(TlsVersionTest, TooSmallRetryNeverProcessesTwice) {
  TlsTestServer Server(*Server_,
                       {.MinVersion = GetParam().Version, .MaxVersion = GetParam().Version});
  ClientSetup Setup = Trusting();
  // The first buffer offered for an output has no room at all, which forces the retry path for
  // every output of the handshake.
  Setup.FirstOutputSize = 0;
  ASSERT_EQ(Client().Configure(Setup), EFI_SUCCESS);
  HandshakeResult Result = RunHandshake(Client(), Server);
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.State, EfiTlsSessionDataTransferring);
  // The client's own state does not show that its last message arrived intact, so the server's
  // view is checked too.
  EXPECT_TRUE(Server.HandshakeDone());
}

TEST_P(TlsVersionTest, LargeWritesMakeOneRecordPerPiece) {
  TlsTestServer Server(*Server_,
                       {.MinVersion = GetParam().Version, .MaxVersion = GetParam().Version});
  ASSERT_NO_FATAL_FAILURE(Connect(Server));
  // One byte more than the 16384 a TLS record may carry, so the message must split into pieces of
  // 16384 and 1.
  std::string Message(16385, 'q');
  Bytes Ciphertext;
  ASSERT_EQ(Client().Encrypt(Message, Ciphertext), EFI_SUCCESS);
  std::deque<Bytes> Records = SplitRecords(Ciphertext);
  ASSERT_EQ(Records.size(), 2u);
  // SplitRecords takes whole records off the front, so leftover bytes would mean a truncated
  // record at the end.
  EXPECT_TRUE(Ciphertext.empty());
  // The bound is the five-byte header plus 16384 bytes of data plus the 2048 bytes of expansion
  // that TLS 1.2 permits.
  EXPECT_LE(Records[0].size(), 18437u);
  for (const Bytes &Record : Records) Server.Feed(Record);
  // Comparing inside EXPECT_TRUE keeps two 16 KB strings out of the failure message.
  EXPECT_TRUE(Server.Read() == Message);

  // Exactly the record limit, so the reply must still fit in a single record.
  std::string Reply(16384, 'r');
  Server.Write(Reply);
  std::deque<Bytes> Back = Server.TakeRecords();
  ASSERT_EQ(Back.size(), 1u);
  EXPECT_TRUE(Receive(std::move(Back)) == Reply);
}

// A fatal alert from the server in the middle of the session: it arrives as an alert record
// (TLS 1.2), which the driver hands to BuildResponsePacket, or inside application data (TLS
// 1.3), which goes through ProcessPacket. Either way the session ends in error.
TEST_P(TlsVersionTest, AlertMidSessionEndsTheSession) {
  TlsTestServer Server(*Server_,
                       {.MinVersion = GetParam().Version, .MaxVersion = GetParam().Version});
  ASSERT_NO_FATAL_FAILURE(Connect(Server));

  Bytes Ciphertext;
  ASSERT_EQ(Client().Encrypt("hello", Ciphertext), EFI_SUCCESS);
  Ciphertext.back() ^= 0x01;  // the server cannot authenticate this record and says so
  Server.Feed(Ciphertext);
  bool Failed = false;
  Server.Read(nullptr, &Failed);
  // The alert is taken only once the server is known to have rejected the record. Otherwise the
  // single record below could be mistaken for something else.
  ASSERT_TRUE(Failed);
  std::deque<Bytes> Alert = Server.TakeRecords();
  ASSERT_EQ(Alert.size(), 1u);

  // Type 21 is an alert in the clear. The return values differ by path: BuildResponsePacket
  // succeeds at taking the alert in, while decrypting it reports EFI_ABORTED. The session state
  // afterwards is the same.
  if (Alert[0][0] == 21) {
    Bytes Out;
    EXPECT_EQ(Client().Build(Alert[0], Out), EFI_SUCCESS);
  } else {
    Bytes Plain;
    EXPECT_EQ(Client().Decrypt(Alert[0], Plain), EFI_ABORTED);
  }
  EXPECT_EQ(Client().State(), EfiTlsSessionError);
  Bytes Out;
  EXPECT_EQ(Client().Encrypt("more", Out), EFI_NOT_READY);
}

// A record that fails authentication: EFI_ABORTED, the session in error, and the alert that
// tells the server comes out of the next BuildResponsePacket.
TEST_P(TlsVersionTest, FailedDecryptionAborts) {
  TlsTestServer Server(*Server_,
                       {.MinVersion = GetParam().Version, .MaxVersion = GetParam().Version});
  ASSERT_NO_FATAL_FAILURE(Connect(Server));
  Server.Write("payload");
  std::deque<Bytes> Records = Server.TakeRecords();
  ASSERT_EQ(Records.size(), 1u);
  // Index 8 lies beyond the header at indexes 0 to 4, so type and length stay valid and the record
  // fails in authentication, not in parsing.
  Records[0][8] ^= 0x40;
  Bytes Plain;
  EXPECT_EQ(Client().Decrypt(Records[0], Plain), EFI_ABORTED);
  EXPECT_EQ(Client().State(), EfiTlsSessionError);
  Bytes Alert;
  // Encrypting is over once the session is in error, but building a response must still work, or
  // the server would never learn why the session ended.
  ASSERT_EQ(Client().Build({}, Alert), EFI_SUCCESS);
  EXPECT_FALSE(Alert.empty());
  Server.Feed(Alert);
  bool Failed = false;
  Server.Read(nullptr, &Failed);
  EXPECT_TRUE(Failed);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest, ::testing::ValuesIn(kVersions),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TlsSessionTest, ServerCloseNotifyInTls13IsAbortedAndClosing) {
  TlsTestServer Server(*Server_, {.MinVersion = TLS1_3_VERSION});
  ASSERT_NO_FATAL_FAILURE(Connect(Server));
  Server.Shutdown();
  std::deque<Bytes> Records = Server.TakeRecords();
  ASSERT_EQ(Records.size(), 1u);
  Bytes Plain;
  // TLS 1.3 encrypts close_notify, so it looks like application data and reaches the client
  // through decryption. The status is the same EFI_ABORTED that a damaged record gives; only the
  // state, closing instead of error, tells an orderly end from a failure.
  EXPECT_EQ(Client().Decrypt(Records[0], Plain), EFI_ABORTED);
  EXPECT_EQ(Client().State(), EfiTlsSessionClosing);
  Bytes Reply;
  ASSERT_EQ(Client().Build({}, Reply), EFI_SUCCESS);
  EXPECT_FALSE(Reply.empty());  // our own close_notify
}

// HostName is the name the client is told to expect, whatever the certificate says. OtherCa has
// the certificate issued by an authority the client was not given.
struct RefusalCase {
  const char *Name;
  CertificateOptions Certificate;
  bool OtherCa;
  const char *HostName;
};
void PrintTo(const RefusalCase &Case, std::ostream *Out) { *Out << Case.Name; }
// Each row spoils one thing and keeps the rest valid, so a pass points to the check it is named
// for. Expired has both offsets negative, so its period is over; NotYetValid starts in the future.
// An address written as a DNS name does not count as an IP address entry, and "*.test" would match
// "server.test" but not "a.server.test".
const RefusalCase kRefusals[] = {
    {"UntrustedCa", {.DnsNames = {"server.test"}}, true, "server.test"},
    {"WrongHostName", {.DnsNames = {"server.test"}}, false, "other.test"},
    {"Expired",
     {.DnsNames = {"server.test"}, .NotBeforeOffset = -7200, .NotAfterOffset = -3600},
     false,
     "server.test"},
    {"NotYetValid", {.DnsNames = {"server.test"}, .NotBeforeOffset = 3600}, false, "server.test"},
    {"WrongIpAddress", {.IpAddresses = {"127.0.0.1"}}, false, "127.0.0.2"},
    {"DnsNameIsNoIpAddress", {.DnsNames = {"127.0.0.1"}}, false, "127.0.0.1"},
    {"WildcardCoversOneLabelOnly", {.DnsNames = {"*.test"}}, false, "a.server.test"},
};

class TlsRefusalTest : public TlsSessionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TlsRefusalTest, HandshakeEndsInError) {
  // Both versions run on one session, so the second pass starts from the error state left by the
  // first and depends on Configure making the session usable again.
  for (int Version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(Version);
    TestCa Other("Some Other CA");
    IssuedCertificate Certificate =
        (GetParam().OtherCa ? Other : *Ca_).Issue(GetParam().Certificate);
    TlsTestServer Server(Certificate, {.MinVersion = Version, .MaxVersion = Version});
    ClientSetup Setup = Trusting();
    Setup.HostName = GetParam().HostName;
    ASSERT_EQ(Client().Configure(Setup), EFI_SUCCESS);
    HandshakeResult Result = RunHandshake(Client(), Server);
    // A refused certificate is not a failed call: the status stays EFI_SUCCESS and the refusal
    // shows in the state. A caller that looks at the status alone would take this for a working
    // session.
    EXPECT_EQ(Result.Status, EFI_SUCCESS);
    EXPECT_EQ(Result.State, EfiTlsSessionError);
    EXPECT_FALSE(Server.HandshakeDone());
    Bytes Out;
    EXPECT_EQ(Client().Encrypt("x", Out), EFI_NOT_READY);
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct AcceptCase {
  const char *Name;
  CertificateOptions Certificate;
  const char *HostName;
  bool ThroughIntermediate;
  UINT32 VerifyMethod;
};
void PrintTo(const AcceptCase &Case, std::ostream *Out) { *Out << Case.Name; }
// The bracketed form is how a URL writes an IPv6 address, and it must match the same certificate
// entry as the bare one. The last row names a different host and passes only because verification
// is switched off.
const AcceptCase kAccepted[] = {
    {"IpV4Address", {.IpAddresses = {"127.0.0.1"}}, "127.0.0.1", false, EFI_TLS_VERIFY_PEER},
    {"IpV6Address", {.IpAddresses = {"::1"}}, "::1", false, EFI_TLS_VERIFY_PEER},
    {"BracketedIpV6", {.IpAddresses = {"::1"}}, "[::1]", false, EFI_TLS_VERIFY_PEER},
    {"Wildcard", {.DnsNames = {"*.server.test"}}, "www.server.test", false, EFI_TLS_VERIFY_PEER},
    {"ChainThroughIntermediate",
     {.DnsNames = {"server.test"}},
     "server.test",
     true,
     EFI_TLS_VERIFY_PEER},
    {"NoVerificationAsked",
     {.DnsNames = {"elsewhere.test"}},
     "server.test",
     false,
     EFI_TLS_VERIFY_NONE},
};

class TlsAcceptTest : public TlsSessionTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(TlsAcceptTest, HandshakeSucceeds) {
  // The client is given the root certificate alone, so in the chained case the link to the root
  // has to come from the server during the handshake.
  TestCa Intermediate = Ca_->IssueIntermediate("Quilvane Test Intermediate");
  IssuedCertificate Certificate =
      (GetParam().ThroughIntermediate ? Intermediate : *Ca_).Issue(GetParam().Certificate);
  TlsTestServer Server(Certificate);
  ClientSetup Setup = Trusting();
  Setup.HostName = GetParam().HostName;
  Setup.VerifyMethod = GetParam().VerifyMethod;
  ASSERT_EQ(Client().Configure(Setup), EFI_SUCCESS);
  HandshakeResult Result = RunHandshake(Client(), Server);
  EXPECT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.State, EfiTlsSessionDataTransferring);
  // Server Name Indication carries DNS names only.
  bool IsAddress =
      std::string(GetParam().HostName).find_first_of(":.") != std::string::npos &&
      std::string(GetParam().HostName).find_first_not_of("0123456789.:[]") == std::string::npos;
  EXPECT_EQ(Server.ServerName(), IsAddress ? "" : GetParam().HostName);
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsAcceptTest, ::testing::ValuesIn(kAccepted),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TlsSessionTest, NoCaCertificateMeansNoTrust) {
  TlsTestServer Server(*Server_);
  // With no certificate authority configured, even a correct certificate must be refused; an empty
  // trust list does not mean accept everything.
  ASSERT_EQ(Client().Configure({}), EFI_SUCCESS);
  EXPECT_EQ(RunHandshake(Client(), Server).State, EfiTlsSessionError);
}

TEST_F(TlsSessionTest, HostNameIsCopied) {
  TlsTestServer Server(*Server_);
  ASSERT_EQ(Client().Configure(Trusting()), EFI_SUCCESS);
  char Name[] = "server.test";
  EFI_TLS_VERIFY_HOST Host = {EFI_TLS_VERIFY_FLAG_NONE, Name};
  ASSERT_EQ(Tls()->SetSessionData(Tls(), EfiTlsVerifyHost, &Host, sizeof Host), EFI_SUCCESS);
  // Both texts are 11 characters plus the terminator, so the copy fills the array exactly. A
  // session that had kept the pointer would now check the certificate against the wrong name.
  std::memcpy(Name, "wrong.names", sizeof Name);  // the caller reuses its text
  EXPECT_EQ(RunHandshake(Client(), Server).State, EfiTlsSessionDataTransferring);
  EXPECT_EQ(Server.ServerName(), "server.test");
}

// Setting the state back to not-started after a session begins a new one, with a new server.
TEST_F(TlsSessionTest, NotStartedBeginsANewSession) {
  {
    TlsTestServer First(*Server_);
    ASSERT_NO_FATAL_FAILURE(Connect(First));
  }
  // Configure is not called again, so the second handshake also shows that trust and host name
  // settings survive the reset.
  ASSERT_EQ(Client().SetState(EfiTlsSessionNotStarted), EFI_SUCCESS);
  EXPECT_EQ(Client().State(), EfiTlsSessionNotStarted);
  TlsTestServer Second(*Server_);
  HandshakeResult Result = RunHandshake(Client(), Second);
  EXPECT_EQ(Result.State, EfiTlsSessionDataTransferring);
  // Takes in what the server sent behind its handshake, as Connect does for a first session.
  Receive(std::move(Result.Left));
  Bytes Ciphertext;
  ASSERT_EQ(Client().Encrypt("again", Ciphertext), EFI_SUCCESS);
  Second.Feed(Ciphertext);
  EXPECT_EQ(Second.Read(), "again");
}

// List holds two bytes per cipher suite, high byte first, just as it is passed to SetSessionData.
// Minor and Agreed matter only in rows whose Status is EFI_SUCCESS.
struct CipherCase {
  const char *Name;
  Bytes List;
  EFI_STATUS Status;
  UINT8 Minor;  // version agreed
  uint16_t Agreed;
};
void PrintTo(const CipherCase &Case, std::ostream *Out) { *Out << Case.Name; }
// Unknown entries are skipped as long as one usable suite remains; a list with none is
// unsupported. Three bytes cannot be whole entries and are refused as a bad parameter. A list can
// also decide the version, as the second row leaves only TLS 1.2 suites and so agrees on minor 3.
const CipherCase kCiphers[] = {
    {"UnknownSkippedTls13", {0xFA, 0xFA, 0x13, 0x02}, EFI_SUCCESS, 4, 0x1302},
    {"UnknownSkippedTls12", {0xFA, 0xFA, 0xC0, 0x2B, 0x00, 0x0A}, EFI_SUCCESS, 3, 0xC02B},
    {"OrderKeptAcrossVersions", {0x13, 0x03, 0xC0, 0x2C}, EFI_SUCCESS, 4, 0x1303},
    {"NoneKnown", {0xFA, 0xFA, 0x00, 0x00}, EFI_UNSUPPORTED, 0, 0},
    {"NullCipherIsNotOffered", {0x00, 0x3B, 0x00, 0xFF}, EFI_UNSUPPORTED, 0, 0},
    {"OddSize", {0x13, 0x02, 0x13}, EFI_INVALID_PARAMETER, 0, 0},
};

class TlsCipherTest : public TlsSessionTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(TlsCipherTest, ListDecidesTheSuite) {
  ASSERT_EQ(Client().Configure(Trusting()), EFI_SUCCESS);
  // A copy, because the parameter is const and SetSessionData takes a pointer to writable data.
  Bytes List = GetParam().List;
  EXPECT_EQ(Tls()->SetSessionData(Tls(), EfiTlsCipherList, List.data(), List.size()),
            GetParam().Status);
  if (GetParam().Status != EFI_SUCCESS) return;
  TlsTestServer Server(*Server_);
  ASSERT_EQ(RunHandshake(Client(), Server).State, EfiTlsSessionDataTransferring);
  EFI_TLS_CIPHER Cipher{};
  UINTN Size = sizeof Cipher;
  // The same data type that sets a whole list gives back a single entry when read after the
  // handshake: the suite agreed on. Bytes 0x13 and 0x02 combine to 0x1302 below.
  ASSERT_EQ(Tls()->GetSessionData(Tls(), EfiTlsCipherList, &Cipher, &Size), EFI_SUCCESS);
  EXPECT_EQ(Cipher.Data1 << 8 | Cipher.Data2, GetParam().Agreed);
  EFI_TLS_VERSION Version{};
  Size = sizeof Version;
  ASSERT_EQ(Tls()->GetSessionData(Tls(), EfiTlsVersion, &Version, &Size), EFI_SUCCESS);
  EXPECT_EQ(Version.Minor, GetParam().Minor);
}

INSTANTIATE_TEST_SUITE_P(Lists, TlsCipherTest, ::testing::ValuesIn(kCiphers),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TlsSessionTest, FixedVersionIsTheOnlyOneOffered) {
  // Version 3.3 is TLS 1.2. The server accepts nothing below TLS 1.3, so the two have no version
  // in common, although the default client would have connected.
  EFI_TLS_VERSION Tls12 = {3, 3};
  ASSERT_EQ(Client().Configure(Trusting()), EFI_SUCCESS);
  ASSERT_EQ(Tls()->SetSessionData(Tls(), EfiTlsVersion, &Tls12, sizeof Tls12), EFI_SUCCESS);
  TlsTestServer Server(*Server_, {.MinVersion = TLS1_3_VERSION});
  EXPECT_EQ(RunHandshake(Client(), Server).State, EfiTlsSessionError);
}

}  // namespace
}  // namespace quilvane::test
