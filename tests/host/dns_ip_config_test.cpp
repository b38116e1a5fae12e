// The DNS server lists of EFI_IP4_CONFIG2_PROTOCOL and EFI_IP6_CONFIG_PROTOCOL.
#include "tests/host/dns_fixture.h"

namespace quilvane::test {
namespace {

// Exercises the DNS server list that the IPv4 and IPv6 configuration protocols on the controller
// handle read and write. The parameterised tests run the same GetData checks for both families,
// with lists given in the options. The other tests cover the list taken from a resolver file, the
// data types that hold no value, and SetData with its notification. A test installs the service
// before it calls Get, since Get looks the protocol up on the controller at each call.
class DnsIpConfigTest : public DnsTest {
 protected:
  // GetData of the DNS server type, of either family.
  EFI_STATUS Get(int Family, UINTN *Size, VOID *Data) {
    if (Family == AF_INET) {
      EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
      // EXPECT and not ASSERT, because the fatal macros need a function that returns void and this
      // one returns a status.
      EXPECT_EQ(BS()->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid,
                                     reinterpret_cast<VOID **>(&Config)),
                EFI_SUCCESS);
      return Config->GetData(Config, Ip4Config2DataTypeDnsServer, Size, Data);
    }
    EFI_IP6_CONFIG_PROTOCOL *Config = nullptr;
    EXPECT_EQ(BS()->HandleProtocol(Controller, &gEfiIp6ConfigProtocolGuid,
                                   reinterpret_cast<VOID **>(&Config)),
              EFI_SUCCESS);
    return Config->GetData(Config, Ip6ConfigDataTypeDnsServer, Size, Data);
  }
};

struct FamilyCase {
  const char *Name;
  int Family;
  // Bytes of one address. A list of two therefore takes 8 bytes for IPv4 and 32 for IPv6.
  size_t Size;
  const char *First;
  const char *Second;
};
// First must not begin with a zero byte (here 192 and 0x20), or the check that a short buffer
// stays untouched would prove nothing.
const FamilyCase kFamilies[] = {
    {"Ip4", AF_INET, 4, "192.0.2.53", "198.51.100.1"},
    {"Ip6", AF_INET6, 16, "2001:db8::53", "::1"},
};
// GoogleTest finds this by argument-dependent lookup and prints the family name in messages
// instead of the raw bytes of the struct.
void PrintTo(const FamilyCase &C, std::ostream *Out) { *Out << C.Name; }

class DnsIpConfigFamilyTest : public DnsIpConfigTest,
                              public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(DnsIpConfigFamilyTest, SizeQueryTooSmallAndAnswer) {
  const FamilyCase &F = GetParam();
  // Dereferenced without a check, so the literals in kFamilies have to be valid addresses of their
  // family.
  auto First = *host::dns::ParseAddress(F.Family, F.First);
  auto Second = *host::dns::ParseAddress(F.Family, F.Second);
  host::dns::Options Opts;
  (F.Family == AF_INET ? Opts.Servers4 : Opts.Servers6) = std::vector{First, Second};
  Install(Opts);

  // Size zero with no buffer is the pure size query. The needed size comes back through the same
  // variable.
  UINTN Size = 0;
  EXPECT_EQ(Get(F.Family, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * F.Size);

  uint8_t Buffer[64] = {};
  // For IPv4 this offers 4 bytes where 8 are needed. The call must report the full 8 and not copy
  // the one address that would fit.
  Size = F.Size;  // room for one of the two
  EXPECT_EQ(Get(F.Family, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * F.Size);
  EXPECT_EQ(Buffer[0], 0) << "a buffer that is too small stays untouched";

  Size = sizeof Buffer;  // larger than needed: the size says what was written
  EXPECT_EQ(Get(F.Family, &Size, Buffer), EFI_SUCCESS);
  EXPECT_EQ(Size, 2 * F.Size);
  EXPECT_EQ(AddressText(F.Family, Buffer), F.First);
  // The addresses lie packed in list order, so the second starts right after the first, at byte 4
  // or 16.
  EXPECT_EQ(AddressText(F.Family, Buffer + F.Size), F.Second);

  EXPECT_EQ(Get(F.Family, nullptr, Buffer), EFI_INVALID_PARAMETER);
  // A null buffer is accepted only together with size zero, as in the query at the top. With a
  // size of 4 it is a bad parameter, not a buffer that is too small.
  Size = 4;
  EXPECT_EQ(Get(F.Family, &Size, nullptr), EFI_INVALID_PARAMETER);
}

// An empty list is reported as missing data, not as success with zero bytes, and the size stays
// zero.
TEST_P(DnsIpConfigFamilyTest, NoServersIsNotFound) {
  Install({});
  UINTN Size = 0;
  EXPECT_EQ(Get(GetParam().Family, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Size, 0u);
}

// The generator makes the family name the test's suffix, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Families, DnsIpConfigFamilyTest, ::testing::ValuesIn(kFamilies),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Of the four nameserver lines, the one that is no address is skipped and the indented one with a
// trailing remark still counts. That leaves two IPv4 servers, 2 * 4 = 8 bytes, and one IPv6 server
// of 16 bytes.
TEST_F(DnsIpConfigTest, DefaultsToTheNameServersOfTheResolverConfiguration) {
  host::dns::Options Opts;
  Opts.ResolvConf = WriteFile("resolv.conf",
                              "# comment\n"
                              "search example.test\n"
                              "nameserver 192.0.2.1\n"
                              "nameserver fe80::1%eth0\n"
                              "nameserver not-an-address\n"
                              "  nameserver 192.0.2.2 ; trailing\n");
  Service = std::make_unique<host::dns::DnsService>();
  Opts.HostsFile = WriteFile("hosts", "");
  ASSERT_EQ(Service->Install(Controller, Opts), EFI_SUCCESS);

  uint8_t Buffer[64];
  UINTN Size = sizeof Buffer;
  ASSERT_EQ(Get(AF_INET, &Size, Buffer), EFI_SUCCESS);
  ASSERT_EQ(Size, 8u);
  EXPECT_EQ(AddressText(AF_INET, Buffer), "192.0.2.1");
  EXPECT_EQ(AddressText(AF_INET, Buffer + 4), "192.0.2.2");
  // The IPv4 call left 8 in Size. Without this reset the 16 bytes of the IPv6 address would not
  // fit.
  Size = sizeof Buffer;
  ASSERT_EQ(Get(AF_INET6, &Size, Buffer), EFI_SUCCESS);
  ASSERT_EQ(Size, 16u);
  // The %eth0 zone is accepted in the file but has no place in the 16 address bytes, so it does
  // not come back.
  EXPECT_EQ(AddressText(AF_INET6, Buffer), "fe80::1");
}

// A real type without a value and the end marker of the enumeration get the same answer, while a
// null protocol pointer is a parameter error.
TEST_F(DnsIpConfigTest, OtherDataTypesAreNotKept) {
  Install({});
  EFI_IP4_CONFIG2_PROTOCOL *Config4 = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid,
                                 reinterpret_cast<VOID **>(&Config4)),
            EFI_SUCCESS);
  UINTN Size = 0;
  EXPECT_EQ(Config4->GetData(Config4, Ip4Config2DataTypeGateway, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Config4->GetData(Config4, Ip4Config2DataTypeMaximum, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Config4->GetData(nullptr, Ip4Config2DataTypeDnsServer, &Size, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(DnsIpConfigTest, SetDataReplacesTheListAndNotifies) {
  Install({});
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  ASSERT_EQ(BS()->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid,
                                 reinterpret_cast<VOID **>(&Config)),
            EFI_SUCCESS);
  bool Notified = false;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BS()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetFlag, &Notified, &Event),
            EFI_SUCCESS);
  ASSERT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypeDnsServer, Event), EFI_SUCCESS);
  // The same event cannot be registered twice for one data type.
  EXPECT_EQ(Config->RegisterDataNotify(Config, Ip4Config2DataTypeDnsServer, Event),
            EFI_ACCESS_DENIED);

  uint8_t Servers[8] = {192, 0, 2, 9, 192, 0, 2, 10};
  // Six bytes are one address and a half. The length must be a multiple of four.
  EXPECT_EQ(Config->SetData(Config, Ip4Config2DataTypeDnsServer, 6, Servers), EFI_BAD_BUFFER_SIZE);
  uint8_t Multicast[4] = {224, 0, 0, 1};
  EXPECT_EQ(Config->SetData(Config, Ip4Config2DataTypeDnsServer, 4, Multicast),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Config->SetData(Config, Ip4Config2DataTypeInterfaceInfo, 4, Servers),
            EFI_WRITE_PROTECTED);
  // Checked before the first accepted write, because that one sets the flag: none of the three
  // refused calls may notify.
  EXPECT_FALSE(Notified);

  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeDnsServer, sizeof Servers, Servers),
            EFI_SUCCESS);
  // Nothing is called in between, so the event has to be signalled before SetData returns.
  EXPECT_TRUE(Notified);
  uint8_t Out[8] = {};
  UINTN Size = sizeof Out;
  ASSERT_EQ(Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, Out), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Out, Servers, 8), 0);

  // Clearing the list: nothing to report any more.
  ASSERT_EQ(Config->SetData(Config, Ip4Config2DataTypeDnsServer, 0, nullptr), EFI_SUCCESS);
  Size = 0;
  EXPECT_EQ(Config->GetData(Config, Ip4Config2DataTypeDnsServer, &Size, nullptr), EFI_NOT_FOUND);

  // Unregistered while the event still exists, so that the protocol is not left with a closed one.
  // The second call finds no registration.
  EXPECT_EQ(Config->UnregisterDataNotify(Config, Ip4Config2DataTypeDnsServer, Event), EFI_SUCCESS);
  EXPECT_EQ(Config->UnregisterDataNotify(Config, Ip4Config2DataTypeDnsServer, Event),
            EFI_NOT_FOUND);
  BS()->CloseEvent(Event);
}

}  // namespace
}  // namespace quilvane::test
