// The DNS4 and DNS6 protocols of one child. A lookup is answered, in this order, by an address
// literal, the hosts file, the cache (when the child enables it) and the name servers through the
// child's own c-ares channel. Every answer is handed over during Poll, never inside the call that
// asked, so a caller sees one completion path.
#include "host/dns/dns_child.h"

#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "host/core/interrupts.h"
#include "host/core/platform.h"
#include "host/dns/dns_service.h"
#include "platform/guids.h"

namespace quilvane::host::dns {

namespace {

// Implements the DNS4 and DNS6 protocol instances as one class template, with a traits type
// supplying what differs between the families. A protocol call enters through a static thunk,
// which finds the child from This and turns exceptions into statuses. HostNameToIp records a
// Lookup and either answers it on the spot or starts a c-ares query, whose callback merely marks
// the Lookup done. Poll drives the sockets, takes out finished lookups, fills their tokens and
// signals the events. Lookups, polling and mode data need a successful Configure first, and
// Configure(NULL) ends open tokens and drops the channel.
constexpr UINT8 kProtocolTcp = 6;
constexpr UINT8 kProtocolUdp = 17;
// Used when the configuration gives a RetryInterval of 0.
constexpr UINT32 kDefaultRetryIntervalSeconds = 2;
// Keeps the interval in milliseconds within c-ares's int.
constexpr UINT32 kMaxRetryIntervalSeconds = 3600;
// Capacity of the stack arrays that QueryDone parses a reply into, and so the largest number of
// addresses one lookup can return from a server.
constexpr int kMaxAnswers = 64;
constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;
constexpr int kClassIn = 1;

EFI_BOOT_SERVICES *BootServices() { return Platform::Current().BootServices(); }

// The host-core platform may drive timers and deferred work from the protocols' Poll.
template <typename P>
void TickIfAny(P &Host) {
  // Decided at compile time: a platform type without Tick makes this an empty function. It has to
  // be a template, because a requires test on a type that does not depend on a template parameter
  // would be a compile error instead of false.
  if constexpr (requires { Host.Tick(); }) Host.Tick();
}

void InitAresOnce() {
  // The library set-up is process-wide while channels are made per child, so the flag lets the
  // first channel do it and later ones pass through.
  static std::once_flag Once;
  std::call_once(Once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// How c-ares's final word on a query reads to a caller.
EFI_STATUS StatusOfAres(int Status) {
  // Serves both the status of a query and the result of parsing its reply. Time-outs and refused
  // connections get here from QueryDone once the retries are used up or the token was cancelled.
  switch (Status) {
    case ARES_SUCCESS:
      return EFI_SUCCESS;
    case ARES_ENOTFOUND:  // the name does not exist
    case ARES_ENODATA:    // it exists, without an address of this family
      return EFI_NOT_FOUND;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:  // nobody listens where the servers should be
      return EFI_TIMEOUT;
    case ARES_ENOMEM:
      return EFI_OUT_OF_RESOURCES;
    case ARES_EBADNAME:
      return EFI_INVALID_PARAMETER;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return EFI_ABORTED;
    default:  // server failure, refusal, malformed answers
      return EFI_DEVICE_ERROR;
  }
}

// The name as c-ares takes it: printable ASCII, at most one full domain name long.
bool NarrowHostName(const CHAR16 *HostName, std::string &Out) {
  Out.clear();
  for (size_t I = 0; HostName[I] != 0; ++I) {
    // Index 254 must be the terminator, so 254 characters pass and a 255th fails. This also bounds
    // how far a string without a terminator is read.
    if (I >= 254) return false;
    // Rejects spaces, control characters and anything beyond ASCII, which makes the narrowing cast
    // below lossless.
    if (HostName[I] < 0x21 || HostName[I] > 0x7e) return false;
    Out.push_back(static_cast<char>(HostName[I]));
  }
  return !Out.empty() && Out != ".";
}

// Vectors, strings and make_unique in the methods may throw, and an exception must not travel
// through an EFIAPI function into its caller. The thunks wrap their method calls in this for that
// reason.
template <typename F>
EFI_STATUS Guarded(F &&Body) {
  try {
    return Body();
  } catch (const std::bad_alloc &) {
    return EFI_OUT_OF_RESOURCES;
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
}

// The per-family half of DnsChild: protocol types, GUID, and access to the server list, whose
// count field has a different name in each configuration structure.
struct Dns4Traits {
  static constexpr int Family = AF_INET;
  using Protocol = EFI_DNS4_PROTOCOL;
  using ConfigData = EFI_DNS4_CONFIG_DATA;
  using ModeData = EFI_DNS4_MODE_DATA;
  using Token = EFI_DNS4_COMPLETION_TOKEN;
  using HostToAddr = DNS_HOST_TO_ADDR_DATA;
  using Address = EFI_IPv4_ADDRESS;
  using CacheEntry = EFI_DNS4_CACHE_ENTRY;
  static EFI_GUID *Guid() { return &gEfiDns4ProtocolGuid; }
  static UINTN ServerCount(const ConfigData &C) { return C.DnsServerListCount; }
  static void SetServers(ConfigData &C, UINTN Count, Address *List) {
    C.DnsServerListCount = Count;
    C.DnsServerList = List;
  }
};

struct Dns6Traits {
  static constexpr int Family = AF_INET6;
  using Protocol = EFI_DNS6_PROTOCOL;
  using ConfigData = EFI_DNS6_CONFIG_DATA;
  using ModeData = EFI_DNS6_MODE_DATA;
  using Token = EFI_DNS6_COMPLETION_TOKEN;
  using HostToAddr = DNS6_HOST_TO_ADDR_DATA;
  using Address = EFI_IPv6_ADDRESS;
  using CacheEntry = EFI_DNS6_CACHE_ENTRY;
  static EFI_GUID *Guid() { return &gEfiDns6ProtocolGuid; }
  static UINTN ServerCount(const ConfigData &C) { return C.DnsServerCount; }
  static void SetServers(ConfigData &C, UINTN Count, Address *List) {
    // The narrowing loses nothing, since Configure refuses lists of more than 1024 servers.
    C.DnsServerCount = static_cast<UINT32>(Count);
    C.DnsServerList = List;
  }
};

bool IsZero(const UINT8 *Bytes, size_t Size) {
  return std::all_of(Bytes, Bytes + Size, [](UINT8 B) { return B == 0; });
}

// A subnet mask is a run of ones followed by zeros.
bool IsValidMask(const EFI_IPv4_ADDRESS &Mask) {
  uint32_t M = (uint32_t(Mask.Addr[0]) << 24) | (uint32_t(Mask.Addr[1]) << 16) |
               (uint32_t(Mask.Addr[2]) << 8) | Mask.Addr[3];
  return (~M & (~M + 1)) == 0;
}

bool IsUnicast4(const EFI_IPv4_ADDRESS &Ip, const EFI_IPv4_ADDRESS &Mask) {
  if (IsZero(Ip.Addr, 4) || Ip.Addr[0] >= 224) return false;  // any, multicast, class E
  // Without a mask there is no host part to judge, so the address class alone decides.
  if (IsZero(Mask.Addr, 4)) return true;
  bool HostAllOnes = true, HostAllZeros = true;
  for (int I = 0; I < 4; ++I) {
    UINT8 HostBits = static_cast<UINT8>(~Mask.Addr[I]);
    if ((Ip.Addr[I] & HostBits) != HostBits) HostAllOnes = false;
    if ((Ip.Addr[I] & HostBits) != 0) HostAllZeros = false;
  }
  bool HostPart = !std::all_of(Mask.Addr, Mask.Addr + 4, [](UINT8 B) { return B == 0xff; });
  return !HostPart || (!HostAllOnes && !HostAllZeros);  // neither broadcast nor the network
}

template <typename T>
class DnsChild final : public DnsChildBase {
 public:
  using Protocol = typename T::Protocol;
  using ConfigData = typename T::ConfigData;
  using Token = typename T::Token;

  explicit DnsChild(DnsService &Service) : Service_(Service) {
    // Lets the thunks get back from the protocol pointer to this object. The child must therefore
    // stay at one address while its interface is in use.
    Record_.Owner = this;
    // Positional initialisation: the thunks have to stand in the order in which the protocol
    // structure declares its members.
    Record_.Protocol = {Gated<GetModeDataThunk>::Call,   Gated<ConfigureThunk>::Call,
                        Gated<HostNameToIpThunk>::Call,  Gated<IpToHostNameThunk>::Call,
                        Gated<GeneralLookUpThunk>::Call, Gated<UpdateDnsCacheThunk>::Call,
                        Gated<PollThunk>::Call,          Gated<CancelThunk>::Call};
  }
  ~DnsChild() override { Reset(); }

  int Family() const override { return T::Family; }
  EFI_GUID *ProtocolGuid() const override { return T::Guid(); }
  VOID *Interface() override { return &Record_.Protocol; }

  void Reset() override {
    // Tokens are ended before the channel goes, so that when c-ares calls back its open queries
    // during destruction, their lookups no longer refer to a caller's token.
    AbortTokens(nullptr);
    DestroyChannel();
    Configured_ = false;
  }

 private:
  struct Record {
    Protocol Protocol;  // first: the operations find the record from This
    DnsChild *Owner;
  };

  // One HostNameToIp request. Lookups_ owns it, while c-ares holds a bare pointer to it from Query
  // until QueryDone reports the end, so it must not be erased while a query is open.
  struct Lookup {
    DnsChild *Owner;
    Token *Caller;  // NULL once cancelled while c-ares still has the query
    std::string Name;
    // Further queries allowed after a time-out or a refused connection; the first query is not
    // counted.
    UINT32 RetriesLeft = 0;
    // Set by Answer. From then on c-ares has no claim on the record, and Poll or AbortTokens may
    // erase it.
    bool Done = false;
    EFI_STATUS Result = EFI_NOT_READY;
    std::vector<AddressBytes> Addresses;
  };

  static DnsChild *From(Protocol *This) {
    return This == nullptr ? nullptr : reinterpret_cast<Record *>(This)->Owner;
  }

  // --- Configuration -------------------------------------------------------------------------

  EFI_STATUS CheckConfig(const EFI_DNS4_CONFIG_DATA &C) {
    if (!C.UseDefaultSetting) {
      if (!IsValidMask(C.SubnetMask) || !IsUnicast4(C.StationIp, C.SubnetMask)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    return EFI_SUCCESS;
  }
  EFI_STATUS CheckConfig(const EFI_DNS6_CONFIG_DATA &C) {
    // The unspecified address lets the host choose; anything else must be unicast.
    if (!IsZero(C.StationIp.Addr, 16) && C.StationIp.Addr[0] == 0xff) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }
  // The local address to send from, or nothing to leave the choice to the host. The bytes stay in
  // network order, with the unused tail of the 16 zero.
  std::optional<AddressBytes> StationOf(const EFI_DNS4_CONFIG_DATA &C) {
    if (C.UseDefaultSetting || IsZero(C.StationIp.Addr, 4)) return std::nullopt;
    AddressBytes B{};
    std::memcpy(B.data(), C.StationIp.Addr, 4);
    return B;
  }
  std::optional<AddressBytes> StationOf(const EFI_DNS6_CONFIG_DATA &C) {
    if (IsZero(C.StationIp.Addr, 16)) return std::nullopt;
    AddressBytes B{};
    std::memcpy(B.data(), C.StationIp.Addr, 16);
    return B;
  }

  // Checks the input and builds the channel before storing anything, so a failed call leaves the
  // child unconfigured or, if it was already running, with its old settings. Bad parameters are
  // reported ahead of EFI_ALREADY_STARTED.
  EFI_STATUS Configure(ConfigData *Data) {
    if (Data == nullptr) {
      Reset();
      return EFI_SUCCESS;
    }
    const UINTN Count = T::ServerCount(*Data);
    // Count and pointer must agree: a count of 2 with a null list is refused, and so is a count of
    // 0 with a list.
    if ((Count != 0) != (Data->DnsServerList != nullptr)) return EFI_INVALID_PARAMETER;
    if (Count > 1024) return EFI_INVALID_PARAMETER;  // far beyond any real list
    if (EFI_STATUS Status = CheckConfig(*Data); EFI_ERROR(Status)) return Status;
    if (Data->Protocol != kProtocolUdp && Data->Protocol != kProtocolTcp) return EFI_UNSUPPORTED;
    if (Configured_) return EFI_ALREADY_STARTED;  // Configure(NULL) first

    std::vector<AddressBytes> Given;
    for (UINTN I = 0; I < Count; ++I) {
      AddressBytes B{};
      std::memcpy(B.data(), &Data->DnsServerList[I], sizeof(typename T::Address));
      Given.push_back(B);
    }
    // No list of its own: the controller's, as its IP configuration reports it now.
    std::vector<AddressBytes> Servers =
        Given.empty() ? Service_.GetIpConfig()->Servers(T::Family) : Given;

    UINT32 Interval = Data->RetryInterval == 0 ? kDefaultRetryIntervalSeconds : Data->RetryInterval;
    // The cap is applied before CreateChannel multiplies by 1000: 3600 seconds become 3,600,000
    // ms, which fits an int.
    Interval = std::min(Interval, kMaxRetryIntervalSeconds);
    if (EFI_STATUS Status =
            CreateChannel(Servers, Interval, Data->Protocol == kProtocolTcp, StationOf(*Data));
        EFI_ERROR(Status)) {
      return Status;
    }
    Config_ = *Data;
    // The copied structure still points at the caller's server list, which may be gone after this
    // call. The pointer is cleared here, and GetModeData puts in a fresh copy made from
    // GivenServers_.
    T::SetServers(Config_, 0, nullptr);
    GivenServers_ = std::move(Given);
    // Fixed until the next Configure: later changes to the controller's servers do not reach a
    // child that is already configured.
    Servers_ = std::move(Servers);
    Configured_ = true;
    return EFI_SUCCESS;
  }

  EFI_STATUS CreateChannel(const std::vector<AddressBytes> &Servers, UINT32 IntervalSeconds,
                           bool Tcp, std::optional<AddressBytes> Station) {
    InitAresOnce();
    ares_options Opts{};
    // The retries are ours (one c-ares try a round), so that each waits the interval exactly
    // rather than c-ares's doubling time-outs. A server's refusal or failure is its answer:
    // without NOCHECKRESP this c-ares reports it as if nobody had been listening.
    Opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | ARES_FLAG_NOCHECKRESP |
                 (Tcp ? ARES_FLAG_USEVC : 0);
    Opts.timeout = static_cast<int>(IntervalSeconds * 1000);
    Opts.tries = 1;
    // Restricts c-ares to DNS; HostNameToIp searches the hosts file itself. The cast is there
    // because the option field is a non-const pointer.
    Opts.lookups = const_cast<char *>("b");
    // c-ares reports here which sockets it wants watched, and PumpChannel polls that set.
    Opts.sock_state_cb = SocketState;
    Opts.sock_state_cb_data = this;
    int Mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS |
               ARES_OPT_SOCK_STATE_CB;
    ares_channel Channel = nullptr;
    int Rc = ares_init_options(&Channel, &Opts, Mask);
    if (Rc != ARES_SUCCESS) return Rc == ARES_ENOMEM ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;

    // Sized in full before linking, because the nodes point at one another inside the vector and a
    // reallocation would leave those links dangling.
    std::vector<ares_addr_port_node> Nodes(Servers.size());
    for (size_t I = 0; I < Servers.size(); ++I) {
      ares_addr_port_node &N = Nodes[I];
      N.next = I + 1 < Nodes.size() ? &Nodes[I + 1] : nullptr;
      N.family = T::Family;
      std::memcpy(T::Family == AF_INET ? static_cast<void *>(&N.addr.addr4)
                                       : static_cast<void *>(&N.addr.addr6),
                  Servers[I].data(), AddressSize(T::Family));
      N.udp_port = Service_.GetOptions().Port;
      N.tcp_port = Service_.GetOptions().Port;
    }
    // Replaces whatever servers c-ares took from the system's own configuration. An empty list is
    // passed as null, and HostNameToIp then answers EFI_NO_MAPPING without querying.
    Rc = ares_set_servers_ports(Channel, Nodes.empty() ? nullptr : Nodes.data());
    if (Rc != ARES_SUCCESS) {
      // Channel_ is not set yet, so DestroyChannel would not find this channel.
      ares_destroy(Channel);
      return Rc == ARES_ENOMEM ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
    }
    if (Station) {
      if constexpr (T::Family == AF_INET) {
        const auto &B = *Station;
        ares_set_local_ip4(Channel, (unsigned(B[0]) << 24) | (unsigned(B[1]) << 16) |
                                        (unsigned(B[2]) << 8) | B[3]);
      } else {
        ares_set_local_ip6(Channel, Station->data());
      }
    }
    Channel_ = Channel;
    return EFI_SUCCESS;
  }

  void DestroyChannel() {
    if (Channel_ != nullptr) {
      // Calls back every query still open with ARES_EDESTRUCTION; their tokens ended already.
      ares_destroy(Channel_);
      Channel_ = nullptr;
    }
    Sockets_.clear();
    Lookups_.clear();
  }

  static void SocketState(void *Data, ares_socket_t Socket, int Readable, int Writable) {
    auto *Self = static_cast<DnsChild *>(Data);
    // Neither direction wanted means that c-ares is finished with the socket; dropping it keeps a
    // closed descriptor out of the next poll.
    if (!Readable && !Writable) {
      Self->Sockets_.erase(Socket);
    } else {
      Self->Sockets_[Socket] =
          static_cast<short>((Readable ? POLLIN : 0) | (Writable ? POLLOUT : 0));
    }
  }

  // --- Lookups -------------------------------------------------------------------------------

  EFI_STATUS HostNameToIp(CHAR16 *HostName, Token *Caller) {
    if (HostName == nullptr || Caller == nullptr || Caller->Event == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Configured_) return EFI_NOT_STARTED;
    for (const auto &L : Lookups_) {
      // A token can stand for one lookup at a time. Once cancelled it no longer matches, so it can
      // be used again even while its old query is still running.
      if (L->Caller == Caller) return EFI_ALREADY_STARTED;
    }
    auto L = std::make_unique<Lookup>();
    L->Owner = this;
    L->Caller = Caller;
    if (!NarrowHostName(HostName, L->Name)) return EFI_INVALID_PARAMETER;
    // A non-zero count in the token overrides the configured one. With a count of 2, a single
    // silent server is asked three times in all.
    L->RetriesLeft = Caller->RetryCount != 0 ? Caller->RetryCount : Config_.RetryCount;
    Caller->Status = EFI_NOT_READY;
    Caller->RspData.H2AData = nullptr;

    Lookup *Raw = L.get();
    // Stored before anything is answered or sent, because c-ares may run QueryDone from inside
    // Query. Raw remains valid, as the list holds pointers and moving the unique_ptr does not move
    // the Lookup.
    Lookups_.push_back(std::move(L));
    if (auto Literal = ParseAddress(T::Family, Raw->Name)) {
      Answer(*Raw, EFI_SUCCESS, {*Literal});
      return EFI_SUCCESS;
    }
    const Options &Opts = Service_.GetOptions();
    if (auto Hosts = LookupHostsFile(Opts.HostsFile, Raw->Name, T::Family); !Hosts.empty()) {
      Answer(*Raw, EFI_SUCCESS, std::move(Hosts));
      return EFI_SUCCESS;
    }
    if (Config_.EnableDnsCache) {
      if (auto Cached = Service_.Cache()->Find(Raw->Name, T::Family); !Cached.empty()) {
        Answer(*Raw, EFI_SUCCESS, std::move(Cached));
        return EFI_SUCCESS;
      }
    }
    if (Servers_.empty()) {
      // Having no servers is the outcome of the lookup, not of the call: the call succeeds and the
      // token receives the status in Poll.
      Answer(*Raw, EFI_NO_MAPPING, {});
      return EFI_SUCCESS;
    }
    Query(*Raw);
    return EFI_SUCCESS;
  }

  static void Answer(Lookup &L, EFI_STATUS Status, std::vector<AddressBytes> Addresses) {
    // Records the outcome without signalling; the token is left alone until Poll collects it.
    L.Done = true;
    L.Result = Status;
    L.Addresses = std::move(Addresses);
  }

  void Query(Lookup &L) {
    ares_query(Channel_, L.Name.c_str(), kClassIn, T::Family == AF_INET ? kTypeA : kTypeAaaa,
               QueryDone, &L);
  }

  // Runs inside ares_query, ares_process_fd or ares_destroy. It must not erase lookups or signal
  // events: a notify function could destroy the channel that c-ares is still working on.
  static void QueryDone(void *Arg, int Status, int Timeouts, unsigned char *Reply, int Length) {
    auto &L = *static_cast<Lookup *>(Arg);
    DnsChild &Self = *L.Owner;
    // Returns before the retry below, which would otherwise start a new query on a channel being
    // torn down.
    if (Status == ARES_EDESTRUCTION || Status == ARES_ECANCELLED) {
      Answer(L, EFI_ABORTED, {});
      return;
    }
    // The same Lookup is handed to a new query and stays open. A cancelled lookup is not retried,
    // as nobody waits for it; it is marked done and Poll discards it.
    if ((Status == ARES_ETIMEOUT || Status == ARES_ECONNREFUSED) && L.RetriesLeft > 0 &&
        L.Caller != nullptr) {
      --L.RetriesLeft;
      Self.Query(L);
      return;
    }
    if (Status != ARES_SUCCESS) {
      Answer(L, StatusOfAres(Status), {});
      return;
    }
    std::vector<AddressBytes> Addresses;
    std::vector<uint32_t> Ttls;
    // Goes in as the capacity of Found and comes back as the number of entries filled.
    int Count = kMaxAnswers;
    int Rc;
    if constexpr (T::Family == AF_INET) {
      ares_addrttl Found[kMaxAnswers];
      Rc = ares_parse_a_reply(Reply, Length, nullptr, Found, &Count);
      for (int I = 0; Rc == ARES_SUCCESS && I < Count; ++I) {
        AddressBytes B{};
        std::memcpy(B.data(), &Found[I].ipaddr, 4);
        Addresses.push_back(B);
        // A negative TTL is raised to 0 first; cast directly, -1 would become 4294967295 seconds.
        Ttls.push_back(static_cast<uint32_t>(std::max(Found[I].ttl, 0)));
      }
    } else {
      ares_addr6ttl Found[kMaxAnswers];
      Rc = ares_parse_aaaa_reply(Reply, Length, nullptr, Found, &Count);
      for (int I = 0; Rc == ARES_SUCCESS && I < Count; ++I) {
        AddressBytes B{};
        std::memcpy(B.data(), &Found[I].ip6addr, 16);
        Addresses.push_back(B);
        Ttls.push_back(static_cast<uint32_t>(std::max(Found[I].ttl, 0)));
      }
    }
    if (Rc != ARES_SUCCESS) {
      Answer(L, StatusOfAres(Rc), {});
      return;
    }
    // A reply can parse well and still hold no address. Turning that into EFI_NOT_FOUND keeps the
    // rule that a successful lookup has at least one address, on which Deliver's allocation size
    // relies.
    if (Addresses.empty()) {
      Answer(L, EFI_NOT_FOUND, {});
      return;
    }
    // Done even if the token was cancelled meanwhile, so the answer can still serve later lookups.
    if (Self.Config_.EnableDnsCache) {
      Self.Service_.Cache()->StoreAnswer(L.Name, T::Family, Addresses, Ttls);
    }
    Answer(L, EFI_SUCCESS, std::move(Addresses));
  }

  // The answer in pool memory that the caller frees: the record, and its address list apart.
  static EFI_STATUS Deliver(Token &Caller, EFI_STATUS Status,
                            const std::vector<AddressBytes> &Addresses) {
    // Cleared first, so that a token ending in an error carries no stale pointer.
    Caller.RspData.H2AData = nullptr;
    if (EFI_ERROR(Status)) return Status;
    using HostToAddr = typename T::HostToAddr;
    using Address = typename T::Address;
    EFI_BOOT_SERVICES *BS = BootServices();
    VOID *Data = nullptr;
    VOID *List = nullptr;
    if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, sizeof(HostToAddr), &Data))) {
      return EFI_OUT_OF_RESOURCES;
    }
    // Three IPv4 addresses take 3 * 4 = 12 bytes here. If this fails the record is released again,
    // and the token ends with EFI_OUT_OF_RESOURCES instead of a partial answer.
    if (EFI_ERROR(
            BS->AllocatePool(EfiBootServicesData, Addresses.size() * sizeof(Address), &List))) {
      BS->FreePool(Data);
      return EFI_OUT_OF_RESOURCES;
    }
    auto *Out = static_cast<HostToAddr *>(Data);
    auto *Ips = static_cast<Address *>(List);
    for (size_t I = 0; I < Addresses.size(); ++I) {
      std::memcpy(&Ips[I], Addresses[I].data(), sizeof(Address));
    }
    Out->IpCount = static_cast<UINT32>(Addresses.size());
    Out->IpList = Ips;
    Caller.RspData.H2AData = Out;
    return EFI_SUCCESS;
  }

  EFI_STATUS Poll() {
    // Comes before the configuration check, so deferred work advances even when an unconfigured
    // child is polled.
    TickIfAny(Platform::Current());
    if (!Configured_) return EFI_NOT_STARTED;
    PumpChannel();

    // What delivery needs, moved out of the child, so that the loop at the end reads nothing that
    // belongs to it.
    struct Finished {
      Token *Caller;
      EFI_STATUS Status;
      std::vector<AddressBytes> Addresses;
    };
    std::vector<Finished> Ready;
    for (auto It = Lookups_.begin(); It != Lookups_.end();) {
      Lookup &L = **It;
      if (!L.Done) {
        ++It;
        continue;
      }
      // Lookups without a caller were cancelled while their query was open; they are dropped
      // silently, since AbortTokens has already signalled them.
      if (L.Caller != nullptr) Ready.push_back({L.Caller, L.Result, std::move(L.Addresses)});
      It = Lookups_.erase(It);
    }
    // Nothing of this child is touched once the events go: a notify function may destroy it.
    EFI_BOOT_SERVICES *BS = BootServices();
    for (auto &F : Ready) {
      F.Caller->Status = Deliver(*F.Caller, F.Status, F.Addresses);
      BS->SignalEvent(F.Caller->Event);
    }
    return EFI_SUCCESS;
  }

  void PumpChannel() {
    if (Channel_ == nullptr) return;
    std::vector<pollfd> Fds;
    // A snapshot, because ares_process_fd below may call SocketState, which changes the map.
    for (const auto &[Socket, Events] : Sockets_) Fds.push_back({Socket, Events, 0});
    bool AnyDone =
        std::any_of(Lookups_.begin(), Lookups_.end(), [](const auto &L) { return L->Done; });
    if (!Fds.empty()) {
      // Waits up to a millisecond for an answer, so that a caller's polling loop does not spin.
      timeval Max{0, AnyDone ? 0 : 1000};
      timeval Left{};
      timeval *Wait = ares_timeout(Channel_, &Max, &Left);
      // Rounded up to whole milliseconds: 1000 us gives (1000 + 999) / 1000 = 1, and 0 stays 0.
      // Rounding down would turn 300 us into a poll that does not wait.
      int Ms = static_cast<int>(Wait->tv_sec * 1000 + (Wait->tv_usec + 999) / 1000);
      if (::poll(Fds.data(), Fds.size(), Ms) > 0) {
        for (const pollfd &P : Fds) {
          if (P.revents == 0) continue;
          // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and
          // discovers the failure itself.
          bool Read = (P.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
          bool Write = (P.revents & POLLOUT) != 0;
          ares_process_fd(Channel_, Read ? P.fd : ARES_SOCKET_BAD, Write ? P.fd : ARES_SOCKET_BAD);
        }
      }
    }
    // Runs whether or not a socket was ready; without it a server that stays silent would never
    // time out.
    ares_process_fd(Channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
  }

  // Ends the caller's token (NULL: every token) with EFI_ABORTED. False when it is not ours.
  bool AbortTokens(Token *Only) {
    // Tokens are collected first and signalled after the loop, because a notify function may call
    // back into this child and change Lookups_ during the iteration.
    std::vector<Token *> Aborted;
    for (auto It = Lookups_.begin(); It != Lookups_.end();) {
      Lookup &L = **It;
      if (L.Caller == nullptr || (Only != nullptr && L.Caller != Only)) {
        ++It;
        continue;
      }
      Aborted.push_back(L.Caller);
      L.Caller = nullptr;
      // c-ares still holds an open query's lookup; it goes when the query ends.
      It = L.Done ? Lookups_.erase(It) : std::next(It);
    }
    EFI_BOOT_SERVICES *BS = BootServices();
    for (Token *Caller : Aborted) {
      Caller->Status = EFI_ABORTED;
      Caller->RspData.H2AData = nullptr;
      BS->SignalEvent(Caller->Event);
    }
    return !Aborted.empty();
  }

  EFI_STATUS Cancel(Token *Caller) {
    if (!Configured_) return EFI_NOT_STARTED;
    bool Found = AbortTokens(Caller);
    // Cancelling everything succeeds even with nothing pending. A particular token that has
    // already been delivered or cancelled gives EFI_NOT_FOUND.
    return Found || Caller == nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
  }

  // --- Mode data and the cache ---------------------------------------------------------------

  EFI_STATUS GetModeData(typename T::ModeData *Mode) {
    if (Mode == nullptr) return EFI_INVALID_PARAMETER;
    if (!Configured_) return EFI_NOT_STARTED;
    using Address = typename T::Address;
    using CacheEntry = typename T::CacheEntry;
    EFI_BOOT_SERVICES *BS = BootServices();
    auto CopyList = [&](const std::vector<AddressBytes> &List, Address **Out) -> EFI_STATUS {
      *Out = nullptr;
      // An empty list is a null pointer and a success, so nothing is allocated for it.
      if (List.empty()) return EFI_SUCCESS;
      VOID *Block = nullptr;
      if (EFI_ERROR(BS->AllocatePool(EfiBootServicesData, List.size() * sizeof(Address), &Block))) {
        return EFI_OUT_OF_RESOURCES;
      }
      for (size_t I = 0; I < List.size(); ++I) {
        std::memcpy(static_cast<Address *>(Block) + I, List[I].data(), sizeof(Address));
      }
      *Out = static_cast<Address *>(Block);
      return EFI_SUCCESS;
    };

    // Three blocks that the caller frees: the configuration's list, the servers in use and the
    // cache list (whose names and addresses live in the same block).
    Address *Given = nullptr;
    Address *InUse = nullptr;
    if (EFI_ERROR(CopyList(GivenServers_, &Given))) return EFI_OUT_OF_RESOURCES;
    if (EFI_ERROR(CopyList(Servers_, &InUse))) {
      BS->FreePool(Given);
      return EFI_OUT_OF_RESOURCES;
    }
    auto Entries = Service_.Cache()->Entries(T::Family);
    // One block holds the entries, then the addresses, then the names with their terminators. An
    // IPv4 entry for "a.b" adds one CacheEntry, 4 bytes of address and (3 + 1) * 2 = 8 bytes of
    // name.
    size_t Size = Entries.size() * (sizeof(CacheEntry) + sizeof(Address));
    for (const auto &E : Entries) Size += (E.Name.size() + 1) * sizeof(CHAR16);
    VOID *Block = nullptr;
    if (!Entries.empty() && EFI_ERROR(BS->AllocatePool(EfiBootServicesData, Size, &Block))) {
      BS->FreePool(Given);
      BS->FreePool(InUse);
      return EFI_OUT_OF_RESOURCES;
    }
    auto *List = static_cast<CacheEntry *>(Block);
    auto *Ips = reinterpret_cast<Address *>(List + Entries.size());
    auto *Names = reinterpret_cast<CHAR16 *>(Ips + Entries.size());
    const auto Now = Service_.Cache()->Now();
    for (size_t I = 0; I < Entries.size(); ++I) {
      const auto &E = Entries[I];
      std::memcpy(&Ips[I], E.Address.data(), sizeof(Address));
      List[I].IpAddress = &Ips[I];
      List[I].HostName = Names;
      // Names advances through the tail of the block, so each name starts right after the
      // terminator of the one before.
      for (char C : E.Name) *Names++ = static_cast<CHAR16>(C);
      *Names++ = 0;
      auto Left = std::chrono::ceil<std::chrono::seconds>(E.Expiry - Now).count();
      // Rounded up and at least 1: with 1.2 s left it reports 2, and an entry that ran out since
      // the list was taken reports 1 instead of 0 or a wrapped negative.
      List[I].Timeout = static_cast<UINT32>(std::max<int64_t>(Left, 1));
    }

    // The caller's structure is written only from here on, after the allocations have succeeded,
    // so a failed call leaves it unchanged.
    Mode->DnsConfigData = Config_;
    T::SetServers(Mode->DnsConfigData, GivenServers_.size(), Given);
    Mode->DnsServerCount = static_cast<UINT32>(Servers_.size());
    Mode->DnsServerList = InUse;
    Mode->DnsCacheCount = static_cast<UINT32>(Entries.size());
    Mode->DnsCacheList = List;
    return EFI_SUCCESS;
  }

  EFI_STATUS UpdateDnsCache(BOOLEAN DeleteFlag, BOOLEAN Override,
                            const typename T::CacheEntry &Entry) {
    if (Entry.HostName == nullptr || Entry.IpAddress == nullptr) return EFI_INVALID_PARAMETER;
    // A new entry needs a lifetime; for a deletion the timeout has no meaning and is not checked.
    if (!DeleteFlag && Entry.Timeout == 0) return EFI_INVALID_PARAMETER;
    std::string Name;
    if (!NarrowHostName(Entry.HostName, Name)) return EFI_INVALID_PARAMETER;
    AddressBytes Address{};
    std::memcpy(Address.data(), Entry.IpAddress, sizeof(typename T::Address));
    // The service's cache, not the child's: an edit shows up in sibling children, and it works
    // without Configure or EnableDnsCache.
    DnsCache &Cache = *Service_.Cache();
    if (DeleteFlag) return Cache.Remove(Name, T::Family, Address) ? EFI_SUCCESS : EFI_NOT_FOUND;
    return Cache.Add(Name, T::Family, Address, Entry.Timeout, Override) ? EFI_SUCCESS
                                                                        : EFI_ACCESS_DENIED;
  }

  // --- The protocol's table ------------------------------------------------------------------

  static EFI_STATUS EFIAPI GetModeDataThunk(Protocol *This, typename T::ModeData *Mode) {
    DnsChild *Self = From(This);
    if (Self == nullptr) return EFI_INVALID_PARAMETER;
    return Guarded([&] { return Self->GetModeData(Mode); });
  }
  static EFI_STATUS EFIAPI ConfigureThunk(Protocol *This, ConfigData *Data) {
    DnsChild *Self = From(This);
    if (Self == nullptr) return EFI_INVALID_PARAMETER;
    return Guarded([&] { return Self->Configure(Data); });
  }
  static EFI_STATUS EFIAPI HostNameToIpThunk(Protocol *This, CHAR16 *HostName, Token *Caller) {
    DnsChild *Self = From(This);
    if (Self == nullptr) return EFI_INVALID_PARAMETER;
    return Guarded([&] { return Self->HostNameToIp(HostName, Caller); });
  }
  static EFI_STATUS EFIAPI IpToHostNameThunk(Protocol *This, typename T::Address IpAddress,
                                             Token *Caller) {
    // Returns at once without touching the token, so its event is not signalled and the caller
    // must not wait for it.
    return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GeneralLookUpThunk(Protocol *This, CHAR8 *QName, UINT16 QType,
                                              UINT16 QClass, Token *Caller) {
    return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI UpdateDnsCacheThunk(Protocol *This, BOOLEAN DeleteFlag, BOOLEAN Override,
                                               typename T::CacheEntry Entry) {
    DnsChild *Self = From(This);
    if (Self == nullptr) return EFI_INVALID_PARAMETER;
    return Guarded([&] { return Self->UpdateDnsCache(DeleteFlag, Override, Entry); });
  }
  static EFI_STATUS EFIAPI PollThunk(Protocol *This) {
    DnsChild *Self = From(This);
    if (Self == nullptr) return EFI_INVALID_PARAMETER;
    return Guarded([&] { return Self->Poll(); });
  }
  static EFI_STATUS EFIAPI CancelThunk(Protocol *This, Token *Caller) {
    DnsChild *Self = From(This);
    if (Self == nullptr) return EFI_INVALID_PARAMETER;
    return Guarded([&] { return Self->Cancel(Caller); });
  }

  DnsService &Service_;
  Record Record_{};
  bool Configured_ = false;
  ConfigData Config_{};
  std::vector<AddressBytes> GivenServers_;
  // The servers actually queried: equal to GivenServers_ when the caller supplied a list,
  // otherwise the controller's.
  std::vector<AddressBytes> Servers_;
  ares_channel Channel_ = nullptr;
  // The poll events wanted for each open c-ares socket, kept current by SocketState.
  std::map<ares_socket_t, short> Sockets_;
  // Held by pointer, so a Lookup keeps its address while c-ares refers to it.
  std::list<std::unique_ptr<Lookup>> Lookups_;
};

}  // namespace

std::unique_ptr<DnsChildBase> MakeDnsChild(DnsService &Service, int Family) {
  if (Family == AF_INET) return std::make_unique<DnsChild<Dns4Traits>>(Service);
  // Any family other than AF_INET gets a DNS6 child.
  return std::make_unique<DnsChild<Dns6Traits>>(Service);
}

}  // namespace quilvane::host::dns
