// A DNS service of the test's own on a controller handle: the service binding of one family, its
// children's protocol and the IP configuration protocol with the DNS server list, all answering
// as the test scripts them and recording what the driver handed over and in which order.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/globals.h"
#include "dns/resolve.h"
#include "host/core/platform.h"
#include "platform/guids.h"

namespace quilvane::test {

// The types and names of one family, for the fake and for typed tests.
struct Dns4Types {
  using Address = EFI_IPv4_ADDRESS;
  using Protocol = EFI_DNS4_PROTOCOL;
  using Config = EFI_DNS4_CONFIG_DATA;
  using Token = EFI_DNS4_COMPLETION_TOKEN;
  using Answer = DNS_HOST_TO_ADDR_DATA;
  using IpConfig = EFI_IP4_CONFIG2_PROTOCOL;
  using DataType = EFI_IP4_CONFIG2_DATA_TYPE;
  using ModeData = EFI_DNS4_MODE_DATA;
  using CacheEntry = EFI_DNS4_CACHE_ENTRY;
  static constexpr bool kIpv6 = false;
  static constexpr DataType kDnsServerType = Ip4Config2DataTypeDnsServer;
  static EFI_GUID *BindingGuid() { return &gEfiDns4ServiceBindingProtocolGuid; }
  static EFI_GUID *ProtocolGuid() { return &gEfiDns4ProtocolGuid; }
  static EFI_GUID *IpConfigGuid() { return &gEfiIp4Config2ProtocolGuid; }
  static UINTN ServerCount(const Config &C) { return C.DnsServerListCount; }
  static Address *ServerList(const Config &C) { return C.DnsServerList; }
  static EFI_STATUS Resolve(HttpInstance *Instance, CHAR16 *Name, Address *Out) {
    return ResolveHostByDns4(Instance, Name, Out);
  }
  // A distinct address per index, so that a wrong pick shows.
  static Address Nth(uint8_t I) { return {{10, 0, 0, static_cast<UINT8>(1 + I)}}; }
};

// Offers the same member names as Dns4Types, so that ScriptedDns and the typed tests can be
// written once.
struct Dns6Types {
  using Address = EFI_IPv6_ADDRESS;
  using Protocol = EFI_DNS6_PROTOCOL;
  using Config = EFI_DNS6_CONFIG_DATA;
  using Token = EFI_DNS6_COMPLETION_TOKEN;
  using Answer = DNS6_HOST_TO_ADDR_DATA;
  using IpConfig = EFI_IP6_CONFIG_PROTOCOL;
  using DataType = EFI_IP6_CONFIG_DATA_TYPE;
  using ModeData = EFI_DNS6_MODE_DATA;
  using CacheEntry = EFI_DNS6_CACHE_ENTRY;
  static constexpr bool kIpv6 = true;
  static constexpr DataType kDnsServerType = Ip6ConfigDataTypeDnsServer;
  static EFI_GUID *BindingGuid() { return &gEfiDns6ServiceBindingProtocolGuid; }
  static EFI_GUID *ProtocolGuid() { return &gEfiDns6ProtocolGuid; }
  static EFI_GUID *IpConfigGuid() { return &gEfiIp6ConfigProtocolGuid; }
  static UINTN ServerCount(const Config &C) { return C.DnsServerCount; }
  static Address *ServerList(const Config &C) { return C.DnsServerList; }
  static EFI_STATUS Resolve(HttpInstance *Instance, CHAR16 *Name, Address *Out) {
    return ResolveHostByDns6(Instance, Name, Out);
  }
  static Address Nth(uint8_t I) {
    Address A{};
    A.Addr[0] = 0xfd;
    // Index 7 gives fd00::8. The sum wraps for 0xFF to a last byte of 0, so all 256 indexes stay
    // distinct.
    A.Addr[15] = static_cast<UINT8>(1 + I);
    return A;
  }
};

template <typename T>
bool SameAddress(const T &A, const T &B) {
  return std::memcmp(&A, &B, sizeof(T)) == 0;
}

// Where a UEFI DNS driver puts the name-to-address answer, for either family.
constexpr size_t kAnswerCountOffset = 0;
// On a 64-bit target the 4-byte count is followed by 4 bytes of padding, so that the 8-byte
// pointer is aligned; 8 + 8 gives the 16 bytes below.
constexpr size_t kAnswerListOffset = 8;
constexpr size_t kAnswerSize = 16;

// Install puts the service binding and, if scripted, the IP configuration on the controller. The
// driver's create call then makes a Child whose protocol functions find their way back through
// ChildOf, act as Script_ says and write into the newest Seen. Begin has to be called before a
// resolution whose record is to be kept apart. The protocol tables live inside this object, so it
// must stay in place while installed.
template <typename F>
class ScriptedDns {
 public:
  using Address = typename F::Address;

  // How the next resolutions are answered.
  struct Script {
    // IP configuration: not installed, or the first GetData's answer, or the second one failing.
    bool HasIpConfig = true;
    std::vector<Address> Servers;
    EFI_STATUS SizeQueryStatus = EFI_BUFFER_TOO_SMALL;  // replaced by the size rule when so
    EFI_STATUS SecondGetStatus = EFI_SUCCESS;
    // DNS.
    EFI_STATUS CreateChildStatus = EFI_SUCCESS;
    bool ChildHasProtocol = true;  // false: CreateChild makes a handle that cannot be opened
    EFI_STATUS ConfigureStatus = EFI_SUCCESS;
    EFI_STATUS HostNameToIpStatus = EFI_SUCCESS;
    // The answer comes on the poll after this many: with 3 on the fourth, with 0 on the first.
    size_t PollsBeforeAnswer = 3;
    EFI_STATUS Completion = EFI_SUCCESS;
    // Independent of Completion, so a token can fail and still carry an answer.
    bool WithAnswer = true;  // H2AData
    bool WithIpList = true;
    std::vector<Address> Addresses = {F::Nth(0)};
    // Given as the answer's IpCount; when unset, the number of addresses.
    std::optional<UINT32> IpCount;
  };

  // What one resolution did, as the fake saw it.
  struct Seen {
    std::vector<std::string> Calls;  // create, configure, lookup, poll, unconfigure, destroy
    std::vector<typename F::DataType> DataTypesAsked;
    // A shallow copy: its server pointer may be tested for null but not followed, since the
    // driver's list may be gone by then.
    std::optional<typename F::Config> Config;
    std::vector<Address> ConfiguredServers;  // the list Config pointed to, copied
    EFI_HANDLE OpenAgent = nullptr;          // of the BY_DRIVER open, at Configure
    EFI_HANDLE OpenController = nullptr;
    std::u16string HostName;
    EFI_STATUS TokenStatusAtLookup = EFI_SUCCESS;
    // Both start at 1 so that a test expecting 0 fails if no lookup was recorded.
    UINT32 TokenRetryCount = 1, TokenRetryInterval = 1;
    bool EventOpenAtUnconfigure = false;
    // Stays -1 when the child is unconfigured without an answer in pool memory.
    int64_t AnswerBlocksFreedBeforeUnconfigure = -1;
    bool OpenedByDriverAtDestroy = false;
  };

  explicit ScriptedDns(host::Platform &Host) : Host_(Host) {}
  // Binding_ and IpConfig_ hold this and are registered by address, so a copy would lead callbacks
  // to the wrong object.
  ScriptedDns(const ScriptedDns &) = delete;
  ScriptedDns &operator=(const ScriptedDns &) = delete;
  ~ScriptedDns() { Uninstall(); }

  EFI_STATUS Install(EFI_HANDLE Controller, Script S) {
    Script_ = std::move(S);
    Controller_ = Controller;
    EFI_STATUS Status = gBS->InstallProtocolInterface(&Controller_, F::BindingGuid(),
                                                      EFI_NATIVE_INTERFACE, &Binding_.Protocol);
    // HasIpConfig counts only here; changing it through Next afterwards has no effect.
    if (EFI_ERROR(Status) || !Script_.HasIpConfig) return Status;
    Status = gBS->InstallProtocolInterface(&Controller_, F::IpConfigGuid(), EFI_NATIVE_INTERFACE,
                                           &IpConfig_.Protocol);
    IpConfigInstalled_ = !EFI_ERROR(Status);
    return Status;
  }

  // Children go first, then the binding they came from. Nulling Controller_ makes a second call,
  // such as the destructor's after an explicit one, do nothing.
  void Uninstall() {
    if (Controller_ == nullptr || gBS == nullptr) return;
    while (!Children_.empty()) DestroyChild(Children_.front()->Handle);
    gBS->UninstallProtocolInterface(Controller_, F::BindingGuid(), &Binding_.Protocol);
    if (IpConfigInstalled_) {
      gBS->UninstallProtocolInterface(Controller_, F::IpConfigGuid(), &IpConfig_.Protocol);
    }
    IpConfigInstalled_ = false;
    Controller_ = nullptr;
  }

  // Changes act on the installed service at once and stay until changed again.
  Script &Next() { return Script_; }
  // Starts the record of a new resolution; what follows is written into it.
  void Begin() { Seen_.emplace_back(); }
  std::vector<Seen> &Resolutions() { return Seen_; }
  // Needs at least one record, from Begin or from a driver call; back() on an empty vector is
  // undefined.
  Seen &Last() { return Seen_.back(); }
  size_t ChildrenMade() const { return ChildrenMade_; }
  size_t ChildrenAlive() const { return Children_.size(); }

 private:
  struct Child;
  // Callers pass only the protocol pointer. As Protocol is the first member, its address is that
  // of the record, and Owner leads on to the child; the two records further down work in the same
  // way.
  struct ChildRecord {
    typename F::Protocol Protocol;  // first: the child is found from This
    Child *Owner;
  };
  struct Child {
    ScriptedDns *Dns;
    EFI_HANDLE Handle = nullptr;
    ChildRecord Record;
    bool Installed = false;
    // The driver's own token, not a copy; null before a lookup, after the answer and after
    // unconfigure.
    typename F::Token *Pending = nullptr;
    size_t Polls = 0;
    uint64_t OutstandingAtAnswer = 0;
    UINT32 AnswerBlocks = 0;
  };
  struct BindingRecord {
    EFI_SERVICE_BINDING_PROTOCOL Protocol;
    ScriptedDns *Owner;
  };
  struct IpConfigRecord {
    typename F::IpConfig Protocol;
    ScriptedDns *Owner;
  };

  // Makes a record when a call arrives before the first Begin, so that callbacks can rely on
  // having one.
  Seen &Current() {
    if (Seen_.empty()) Seen_.emplace_back();
    return Seen_.back();
  }

  static Child *ChildOf(typename F::Protocol *This) {
    return reinterpret_cast<ChildRecord *>(This)->Owner;
  }

  EFI_STATUS CreateChild(EFI_HANDLE *Handle) {
    Seen &S = Current();
    // Noted before the scripted failure, so that a refused create is still in the sequence.
    S.Calls.push_back("create");
    if (EFI_ERROR(Script_.CreateChildStatus)) return Script_.CreateChildStatus;
    auto C = std::make_unique<Child>();
    C->Dns = this;
    // The initialisers are positional, so their order must follow the protocol's declaration.
    C->Record.Protocol = {&GetModeData,   &Configure,      &HostNameToIp, &IpToHostName,
                          &GeneralLookUp, &UpdateDnsCache, &Poll,         &Cancel};
    C->Record.Owner = C.get();
    EFI_STATUS Status;
    if (Script_.ChildHasProtocol) {
      Status = gBS->InstallProtocolInterface(&C->Handle, F::ProtocolGuid(), EFI_NATIVE_INTERFACE,
                                             &C->Record.Protocol);
      C->Installed = !EFI_ERROR(Status);
    } else {
      // A handle of its own, carrying something other than the DNS protocol.
      Status = gBS->InstallProtocolInterface(&C->Handle, &kOtherGuid, EFI_NATIVE_INTERFACE,
                                             &C->Record.Protocol);
    }
    if (EFI_ERROR(Status)) return Status;
    *Handle = C->Handle;
    Children_.push_back(std::move(C));
    ChildrenMade_++;
    return EFI_SUCCESS;
  }

  EFI_STATUS DestroyChild(EFI_HANDLE Handle) {
    for (auto It = Children_.begin(); It != Children_.end(); ++It) {
      Child &C = **It;
      if (C.Handle != Handle) continue;
      Seen &S = Current();
      S.Calls.push_back("destroy");
      // Has to be read before the protocol is uninstalled, as its open records go with it.
      S.OpenedByDriverAtDestroy = OpenedByDriver(C.Handle, nullptr, nullptr);
      if (C.Installed) {
        gBS->UninstallProtocolInterface(C.Handle, F::ProtocolGuid(), &C.Record.Protocol);
      } else {
        gBS->UninstallProtocolInterface(C.Handle, &kOtherGuid, &C.Record.Protocol);
      }
      // Ends the child and invalidates both It and C, so the loop is left at once.
      Children_.erase(It);
      return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
  }

  // Whether the child's DNS protocol is open BY_DRIVER, and by whom.
  static bool OpenedByDriver(EFI_HANDLE Child, EFI_HANDLE *Agent, EFI_HANDLE *Controller) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    if (EFI_ERROR(gBS->OpenProtocolInformation(Child, F::ProtocolGuid(), &Entries, &Count))) {
      return false;
    }
    bool Found = false;
    for (UINTN I = 0; I < Count; I++) {
      if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0) continue;
      Found = true;
      if (Agent != nullptr) *Agent = Entries[I].AgentHandle;
      if (Controller != nullptr) *Controller = Entries[I].ControllerHandle;
    }
    // The entry array is pool memory the caller has to free; left alone, it would spoil the
    // outstanding counts the tests compare.
    gBS->FreePool(Entries);
    return Found;
  }

  EFI_STATUS GetServers(typename F::DataType Type, UINTN *Size, VOID *Data) {
    Seen &S = Current();
    S.DataTypesAsked.push_back(Type);
    if (Type != F::kDnsServerType) return EFI_NOT_FOUND;
    const UINTN Need = Script_.Servers.size() * sizeof(Address);
    // A null buffer or one too short counts as the size query. With no servers Need is 0 and a
    // null buffer still gets EFI_BUFFER_TOO_SMALL, with a size of 0.
    if (Data == nullptr || *Size < Need) {
      // Any other scripted status is returned with Size left as it was.
      if (Script_.SizeQueryStatus != EFI_BUFFER_TOO_SMALL) return Script_.SizeQueryStatus;
      *Size = Need;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (EFI_ERROR(Script_.SecondGetStatus)) return Script_.SecondGetStatus;
    std::memcpy(Data, Script_.Servers.data(), Need);
    *Size = Need;
    return EFI_SUCCESS;
  }

  // Completes the pending token with the scripted answer, in pool memory the caller frees. The
  // answer is written byte by byte where a real DNS driver puts it (the address count at 0, the
  // list pointer at 8, 16 bytes in all), not through our own record, so a wrong record layout
  // fails here instead of on a real machine.
  void Answer(Child &C) {
    typename F::Token *Token = C.Pending;
    // Cleared first, so that further polls cannot complete the token twice.
    C.Pending = nullptr;
    EFI_STATUS Status = Script_.Completion;
    UINT8 *Data = nullptr;
    if (Script_.WithAnswer) {
      if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, kAnswerSize,
                                      reinterpret_cast<VOID **>(&Data)))) {
        Status = EFI_OUT_OF_RESOURCES;
        Data = nullptr;
      } else {
        // With this fill an 8-byte read of a count of 3 gives 0xA5A5A5A500000003 on a
        // little-endian machine, so a count taken too wide shows at once.
        std::memset(Data, 0xA5, kAnswerSize);  // padding a real driver may leave unset
        C.AnswerBlocks = 1;
        const UINT32 Count =
            Script_.IpCount.value_or(static_cast<UINT32>(Script_.Addresses.size()));
        Address *List = nullptr;
        if (Script_.WithIpList && !Script_.Addresses.empty()) {
          const UINTN Size = Script_.Addresses.size() * sizeof(Address);
          if (EFI_ERROR(
                  gBS->AllocatePool(EfiBootServicesData, Size, reinterpret_cast<VOID **>(&List)))) {
            // An answer is given whole or not at all: the first block is returned when the second
            // is refused.
            gBS->FreePool(Data);
            Data = nullptr;
            C.AnswerBlocks = 0;
            Status = EFI_OUT_OF_RESOURCES;
          } else {
            std::memcpy(List, Script_.Addresses.data(), Size);
            C.AnswerBlocks = 2;
          }
        }
        if (Data != nullptr) {
          std::memcpy(Data + kAnswerCountOffset, &Count, sizeof Count);
          std::memcpy(Data + kAnswerListOffset, &List, sizeof List);
        }
      }
    }
    // Taken after the last allocation and before the signal, so that whatever the driver frees
    // from the answer lowers the count below this.
    C.OutstandingAtAnswer = Host_.GetPool().OutstandingCount();
    Token->Status = Status;
    Token->RspData.H2AData = reinterpret_cast<typename F::Answer *>(Data);
    // Signalled last, because the driver may look at the token as soon as the event fires.
    gBS->SignalEvent(Token->Event);
  }

  static EFI_STATUS EFIAPI BindingCreate(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
    return reinterpret_cast<BindingRecord *>(This)->Owner->CreateChild(Handle);
  }
  static EFI_STATUS EFIAPI BindingDestroy(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
    return reinterpret_cast<BindingRecord *>(This)->Owner->DestroyChild(Handle);
  }

  static EFI_STATUS EFIAPI GetModeData(typename F::Protocol *, typename F::ModeData *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Configure(typename F::Protocol *This, typename F::Config *Config) {
    Child &C = *ChildOf(This);
    ScriptedDns &D = *C.Dns;
    Seen &S = D.Current();
    if (Config == nullptr) {
      S.Calls.push_back("unconfigure");
      S.EventOpenAtUnconfigure = false;
      if (C.Pending != nullptr) {
        S.EventOpenAtUnconfigure = D.Host_.Events().IsEvent(C.Pending->Event);
        // The token is the driver's and may not outlive this call, so no later poll may touch it.
        C.Pending = nullptr;
      }
      if (C.AnswerBlocks > 0) {
        // With 12 blocks outstanding at the answer and 10 now, the result is 2. The subtraction is
        // signed, so that a pool that grew in between gives a negative number instead of a huge
        // one.
        S.AnswerBlocksFreedBeforeUnconfigure =
            static_cast<int64_t>(C.OutstandingAtAnswer) -
            static_cast<int64_t>(D.Host_.GetPool().OutstandingCount());
      }
      // Does not depend on ConfigureStatus, so the clean-up after a scripted configure failure
      // goes through.
      return EFI_SUCCESS;
    }
    S.Calls.push_back("configure");
    S.Config = *Config;
    Address *List = F::ServerList(*Config);
    // Copied during the call, while the driver's list still has to exist.
    if (List != nullptr) S.ConfiguredServers.assign(List, List + F::ServerCount(*Config));
    OpenedByDriver(C.Handle, &S.OpenAgent, &S.OpenController);
    return D.Script_.ConfigureStatus;
  }
  static EFI_STATUS EFIAPI HostNameToIp(typename F::Protocol *This, CHAR16 *Name,
                                        typename F::Token *Token) {
    Child &C = *ChildOf(This);
    Seen &S = C.Dns->Current();
    S.Calls.push_back("lookup");
    S.HostName = Name;
    S.TokenStatusAtLookup = Token->Status;
    S.TokenRetryCount = Token->RetryCount;
    S.TokenRetryInterval = Token->RetryInterval;
    // A refused lookup leaves Pending as it was, so no poll completes this token.
    if (EFI_ERROR(C.Dns->Script_.HostNameToIpStatus)) return C.Dns->Script_.HostNameToIpStatus;
    C.Pending = Token;
    C.Polls = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI IpToHostName(typename F::Protocol *, Address, typename F::Token *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI GeneralLookUp(typename F::Protocol *, CHAR8 *, UINT16, UINT16,
                                         typename F::Token *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI UpdateDnsCache(typename F::Protocol *, BOOLEAN, BOOLEAN,
                                          typename F::CacheEntry) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Poll(typename F::Protocol *This) {
    Child &C = *ChildOf(This);
    Seen &S = C.Dns->Current();
    // A run of polls is one entry, which keeps the expected sequence independent of how often the
    // driver polls.
    if (S.Calls.empty() || S.Calls.back() != "poll") S.Calls.push_back("poll");
    // Polls are counted only while a token is pending, since the second operand is not evaluated
    // otherwise.
    if (C.Pending != nullptr && ++C.Polls > C.Dns->Script_.PollsBeforeAnswer) C.Dns->Answer(C);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Cancel(typename F::Protocol *, typename F::Token *) {
    return EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI IpSetData(typename F::IpConfig *, typename F::DataType, UINTN, VOID *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI IpGetData(typename F::IpConfig *This, typename F::DataType Type,
                                     UINTN *Size, VOID *Data) {
    return reinterpret_cast<IpConfigRecord *>(This)->Owner->GetServers(Type, Size, Data);
  }
  // Fills two slots of the table in IpConfig_, as registering and unregistering a notification
  // take the same arguments.
  static EFI_STATUS EFIAPI IpNotify(typename F::IpConfig *, typename F::DataType, EFI_EVENT) {
    return EFI_UNSUPPORTED;
  }

  // Needs only to differ from the DNS protocol's GUID; not const, as the boot services take a
  // plain EFI_GUID pointer.
  static inline EFI_GUID kOtherGuid =
      EFI_GUID_VALUE(0x9d2b4c61, 0x0f3e, 0x4b57, 0x8a, 0x21, 0x6e, 0x0c, 0x5d, 0x71, 0x33, 0x48);

  host::Platform &Host_;
  Script Script_;
  EFI_HANDLE Controller_ = nullptr;
  BindingRecord Binding_{{&BindingCreate, &BindingDestroy}, this};
  IpConfigRecord IpConfig_{{&IpSetData, &IpGetData, &IpNotify, &IpNotify}, this};
  bool IpConfigInstalled_ = false;
  std::list<std::unique_ptr<Child>> Children_;
  size_t ChildrenMade_ = 0;
  std::vector<Seen> Seen_;
};

}  // namespace quilvane::test
