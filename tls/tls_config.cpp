// The instance's TLS child: made through the platform's TLS service, given the parameters of an
// HTTPS client, the cipher list and trusted certificates from variables, and the two TCP tokens
// that carry its records.
#include "tls/tls_config.h"

#include "common/globals.h"
#include "common/http_instance.h"
#include "common/memory.h"
#include "platform/guids.h"
#include "tls/tls_session.h"
#include "transport/tcp_events.h"

namespace {

// The names are writable arrays because GetVariable takes a plain CHAR16 pointer, to which a const
// array would not convert.
CHAR16 kCipherListName[] = u"HttpTlsCipherList";
CHAR16 kCaCertificateName[] = u"TlsCaCertificate";

constexpr UINT32 kListHeaderSize = sizeof(EFI_SIGNATURE_LIST);
constexpr UINT32 kOwnerSize = sizeof(EFI_GUID);
// The owner GUID takes 16 bytes, so the smallest entry is 17.
constexpr UINT32 kMinimumSignatureSize = kOwnerSize + 1;  // an owner and one certificate byte

// Set-up, sending and closing must all pick the token by the same flag. If LocalAddressIsIPv6
// changed after CreateTlsIoEvents, the close would look at the other family's events and leave the
// created ones open.
Tcp4TransmitIo *TlsSendIo(HttpInstance *Instance) {
  return Instance->LocalAddressIsIPv6 ? &Instance->TlsSendToken6 : &Instance->TlsSendToken4;
}

Tcp4ReceiveIo *TlsReceiveIoOf(HttpInstance *Instance) {
  return Instance->LocalAddressIsIPv6 ? &Instance->TlsReceiveToken6 : &Instance->TlsReceiveToken4;
}

// Clearing the pointer makes a second close do nothing. The set-up relies on that: when
// CreateTlsIoEvents fails it closes its events itself, and SetupTlsSession then closes them again.
VOID CloseEventIfSet(EFI_EVENT *Event) {
  if (*Event != nullptr) {
    gBS->CloseEvent(*Event);
    *Event = nullptr;
  }
}

EFI_STATUS SetSessionItem(HttpInstance *Instance, EFI_TLS_SESSION_DATA_TYPE Type, VOID *Data,
                          UINTN Size) {
  return Instance->TlsProtocol->SetSessionData(Instance->TlsProtocol, Type, Data, Size);
}

// The lists of a CA variable, checked whole before anything is handed over. *Entries counts
// the certificates over all lists.
EFI_STATUS ValidateSignatureLists(const UINT8 *Data, UINT32 Size, UINT32 *Entries) {
  if (Size == 0) return EFI_INVALID_PARAMETER;
  UINT32 Total = 0;
  UINT32 Remaining = Size;
  // Remaining counts down to exactly 0, and Size - Remaining is the offset of the current list.
  // With Size 2000 and a first list of 800 bytes, the second pass has Remaining 1200 and reads at
  // offset 800.
  while (Remaining != 0) {
    if (Remaining < kListHeaderSize) return EFI_INVALID_PARAMETER;  // a list header must fit
    EFI_SIGNATURE_LIST List;
    CopyMem(&List, Data + (Size - Remaining), kListHeaderSize);  // lists need not be aligned
    // The lower bound keeps Body from wrapping below zero and makes each pass move forward; the
    // upper bound keeps the list inside the variable and Remaining from wrapping.
    if (List.SignatureListSize < kListHeaderSize || List.SignatureListSize > Remaining) {
      return EFI_INVALID_PARAMETER;
    }
    // One list of another type rejects the whole variable, even if the lists before it hold X.509
    // certificates.
    if (CompareMem(&List.SignatureType, &gEfiCertX509Guid, sizeof(EFI_GUID)) != 0) {
      return EFI_UNSUPPORTED;
    }
    // The minimum also keeps the divisor below from being 0, and leaves at least one certificate
    // byte once the owner is skipped.
    if (List.SignatureHeaderSize != 0 || List.SignatureSize < kMinimumSignatureSize) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT32 Body = List.SignatureListSize - kListHeaderSize;
    // Entries must fill the body exactly. A list of 1628 bytes has a body of 1600: entries of 800
    // give 2 certificates, while entries of 900 leave 700 bytes over and are refused. A list of a
    // header alone passes and adds 0.
    if (Body % List.SignatureSize != 0) return EFI_INVALID_PARAMETER;
    Total += Body / List.SignatureSize;  // at most Size / 17: no overflow
    Remaining -= List.SignatureListSize;
  }
  *Entries = Total;
  return EFI_SUCCESS;
}

}  // namespace

EFI_HANDLE CreateTlsSessionChild(EFI_HANDLE AgentHandle,
                                 EFI_SERVICE_BINDING_PROTOCOL **ServiceBinding,
                                 EFI_TLS_PROTOCOL **TlsProtocol,
                                 EFI_TLS_CONFIGURATION_PROTOCOL **TlsConfigProtocol) {
  // The binding is the platform's one, not one tied to the network controller.
  *ServiceBinding = nullptr;
  // The status is not needed: the pointer was cleared first, so it is still null if no binding was
  // found.
  gBS->LocateProtocol(&gEfiTlsServiceBindingProtocolGuid, nullptr,
                      reinterpret_cast<VOID **>(ServiceBinding));
  if (*ServiceBinding == nullptr) return nullptr;

  // A null handle asks the service binding to create a new one for the child.
  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR((*ServiceBinding)->CreateChild(*ServiceBinding, &Child)) || Child == nullptr) {
    return nullptr;
  }
  // Opening with GET_PROTOCOL needs no matching CloseProtocol, so destroying the child is all the
  // clean-up there is.
  EFI_STATUS Status =
      gBS->OpenProtocol(Child, &gEfiTlsProtocolGuid, reinterpret_cast<VOID **>(TlsProtocol),
                        AgentHandle, Child, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (!EFI_ERROR(Status)) {
    Status = gBS->OpenProtocol(Child, &gEfiTlsConfigurationProtocolGuid,
                               reinterpret_cast<VOID **>(TlsConfigProtocol), AgentHandle, Child,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  }
  // Reached with a failure from either open. The child goes and both interface pointers are
  // cleared, since one may already point into it; *ServiceBinding stays set.
  if (EFI_ERROR(Status)) {
    (*ServiceBinding)->DestroyChild(*ServiceBinding, Child);
    *TlsProtocol = nullptr;
    *TlsConfigProtocol = nullptr;
    return nullptr;
  }
  return Child;
}

// The protocol pointers belong to the child, so they are cleared along with it, and a repeated
// call finds no child to destroy. The service binding is kept, and the I/O events are left to
// CloseTlsIoEvents.
VOID DestroyTlsSessionChild(HttpInstance *Instance) {
  if (Instance->TlsServiceBinding != nullptr && Instance->TlsChild != nullptr) {
    Instance->TlsServiceBinding->DestroyChild(Instance->TlsServiceBinding, Instance->TlsChild);
  }
  Instance->TlsChild = nullptr;
  Instance->TlsProtocol = nullptr;
  Instance->TlsConfigProtocol = nullptr;
  Instance->TlsState = EfiTlsSessionNotStarted;
}

// The I/O events are created last, so a failure in any earlier step can return at once with no
// event to close.
EFI_STATUS SetupTlsSession(HttpInstance *Instance) {
  if (Instance == nullptr || Instance->TlsProtocol == nullptr ||
      Instance->TlsConfigProtocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The values are kept in the instance rather than on the stack, so the addresses passed below
  // outlive this call.
  TlsSessionSettings *Settings = &Instance->TlsSettings;
  Settings->ConnectionEnd = EfiTlsClient;
  Settings->VerifyMethod = EFI_TLS_VERIFY_PEER;
  Settings->VerifyHost.Flags = EFI_TLS_VERIFY_FLAG_NONE;
  // This stores only the pointer, so ServerHost must be filled in before the set-up runs.
  Settings->VerifyHost.HostName = Instance->ServerHost;
  Settings->SessionState = EfiTlsSessionNotStarted;

  EFI_STATUS Status = SetSessionItem(Instance, EfiTlsConnectionEnd, &Settings->ConnectionEnd,
                                     sizeof(Settings->ConnectionEnd));
  if (EFI_ERROR(Status)) return Status;
  Status = SetSessionItem(Instance, EfiTlsVerifyMethod, &Settings->VerifyMethod,
                          sizeof(Settings->VerifyMethod));
  if (EFI_ERROR(Status)) return Status;
  Status = SetSessionItem(Instance, EfiTlsVerifyHost, &Settings->VerifyHost,
                          sizeof(Settings->VerifyHost));
  if (EFI_ERROR(Status)) return Status;
  Status = SetSessionItem(Instance, EfiTlsSessionState, &Settings->SessionState,
                          sizeof(Settings->SessionState));
  if (EFI_ERROR(Status)) return Status;

  Status = LoadTlsCipherList(Instance);
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;  // absent: TLS defaults
  Status = LoadTlsCaCertificates(Instance);
  if (EFI_ERROR(Status)) return Status;  // no trusted CA, no HTTPS

  Status = CreateTlsIoEvents(Instance);
  if (EFI_ERROR(Status)) {
    CloseTlsIoEvents(Instance);
    return Status;
  }
  return EFI_SUCCESS;
}

// The first call passes no buffer and size 0, so a variable with content answers
// EFI_BUFFER_TOO_SMALL and puts its size in Size. Any other status goes back as it is, including
// the EFI_NOT_FOUND that SetupTlsSession accepts.
EFI_STATUS LoadTlsCipherList(HttpInstance *Instance) {
  UINTN Size = 0;
  EFI_STATUS Status =
      gRT->GetVariable(kCipherListName, &gHttpTlsCipherListGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  // A cipher is two bytes: a variable of 6 bytes lists three, one of 7 is refused.
  if (Size % sizeof(EFI_TLS_CIPHER) != 0) return EFI_INVALID_PARAMETER;

  VOID *Buffer = AllocatePool(Size);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(kCipherListName, &gHttpTlsCipherListGuid, nullptr, &Size, Buffer);
  if (!EFI_ERROR(Status)) Status = SetSessionItem(Instance, EfiTlsCipherList, Buffer, Size);
  FreePool(Buffer);
  return Status;
}

EFI_STATUS LoadTlsCaCertificates(HttpInstance *Instance) {
  UINTN Size = 0;
  EFI_STATUS Status =
      gRT->GetVariable(kCaCertificateName, &gEfiTlsCaCertificateGuid, nullptr, &Size, nullptr);
  // Success here means an empty variable, which holds no certificate.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_INVALID_PARAMETER;
  if (Size == 0 || Size > 0xFFFFFFFFu) return EFI_INVALID_PARAMETER;  // sizes are 32-bit

  UINT8 *Buffer = static_cast<UINT8 *>(AllocatePool(Size));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(kCaCertificateName, &gEfiTlsCaCertificateGuid, nullptr, &Size, Buffer);
  if (EFI_ERROR(Status)) {
    FreePool(Buffer);
    return Status;
  }

  // Taken after the second read, which also writes Size, so the walk covers the bytes really read.
  const UINT32 VariableSize = static_cast<UINT32>(Size);
  UINT32 Entries = 0;
  Status = ValidateSignatureLists(Buffer, VariableSize, &Entries);
  // Lists made of headers alone pass the check with a total of 0, which would leave no trusted
  // certificate.
  if (!EFI_ERROR(Status) && Entries == 0) Status = EFI_INVALID_PARAMETER;

  // Only a variable that passed the whole walk hands over any certificate.
  UINT32 Offset = 0;
  // This walk has no bounds checks of its own and relies on ValidateSignatureLists having passed.
  // For a first list of 1628 bytes with entries of 800, Entry is 28 and then 828; the certificates
  // start 16 bytes later, at 44 and 844, with 784 bytes each, and the next list is at 1628.
  while (!EFI_ERROR(Status) && Offset < VariableSize) {
    EFI_SIGNATURE_LIST List;
    CopyMem(&List, Buffer + Offset, kListHeaderSize);
    for (UINT32 Entry = Offset + kListHeaderSize; Entry < Offset + List.SignatureListSize;
         Entry += List.SignatureSize) {
      Status = Instance->TlsConfigProtocol->SetData(
          Instance->TlsConfigProtocol, EfiTlsConfigDataTypeCACertificate,
          Buffer + Entry + kOwnerSize, List.SignatureSize - kOwnerSize);
      // This leaves only the inner loop; the failed Status then ends the outer one. Certificates
      // already handed over are not taken back.
      if (EFI_ERROR(Status)) break;
    }
    Offset += List.SignatureListSize;
  }
  FreePool(Buffer);
  return Status;
}

// Each event's notify function gets the address of a done flag in the instance, which is how the
// polling loops of the record I/O learn that TCP has completed a token.
EFI_STATUS CreateTlsIoEvents(HttpInstance *Instance) {
  Tcp4TransmitIo *Send = TlsSendIo(Instance);
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag,
                                       &Instance->TlsSendDone, &Send->Token.CompletionToken.Event);
  if (EFI_ERROR(Status)) {
    // Cleared so that the close below cannot pass a leftover value to CloseEvent.
    Send->Token.CompletionToken.Event = nullptr;
    CloseTlsIoEvents(Instance);
    return Status;
  }
  Send->Token.CompletionToken.Status = EFI_NOT_READY;
  // The token's resting state is the instance's own one-fragment descriptor. TlsTcpSend swaps in a
  // larger one for each send and puts this one back.
  Send->Token.Packet.TxData = &Send->Data;
  Send->Data.Push = TRUE;
  Send->Data.Urgent = FALSE;
  Send->Data.DataLength = 0;
  Send->Data.FragmentCount = 1;
  Send->Data.FragmentTable[0].FragmentLength = 0;
  Send->Data.FragmentTable[0].FragmentBuffer = nullptr;

  Tcp4ReceiveIo *Receive = TlsReceiveIoOf(Instance);
  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, SetDoneFlag, &Instance->TlsReceiveDone,
                            &Receive->Token.CompletionToken.Event);
  if (EFI_ERROR(Status)) {
    Receive->Token.CompletionToken.Event = nullptr;
    // This also closes the send event created above.
    CloseTlsIoEvents(Instance);
    return Status;
  }
  Receive->Token.CompletionToken.Status = EFI_NOT_READY;
  Receive->Token.Packet.RxData = &Receive->Data;
  Receive->Data.DataLength = 0;
  Receive->Data.FragmentCount = 1;
  Receive->Data.FragmentTable[0].FragmentLength = 0;
  Receive->Data.FragmentTable[0].FragmentBuffer = nullptr;
  return EFI_SUCCESS;
}

VOID CloseTlsIoEvents(HttpInstance *Instance) {
  if (Instance == nullptr) return;
  CloseEventIfSet(&TlsSendIo(Instance)->Token.CompletionToken.Event);
  CloseEventIfSet(&TlsReceiveIoOf(Instance)->Token.CompletionToken.Event);
}
