/*
 * Stores an HTTP instance's settings and reads them back. Configure copies the caller's data into
 * the instance and sets up its TCP session, or resets the instance when given no data; GetModeData
 * answers from those copies. New settings are taken only in HttpStateUnconfigured, so changing
 * them needs a reset first.
 */
#include "common/http_instance.h"
#include "common/memory.h"
#include "common/raised_tpl.h"
#include "http/connection.h"
#include "http/http_protocol.h"
#include "transport/tcp_session.h"

EFI_STATUS EFIAPI GetModeData(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *HttpConfigData) {
  // AccessPoint is a union of two pointers, so testing IPv4Node covers IPv6Node too.
  if (This == nullptr || HttpConfigData == nullptr ||
      HttpConfigData->AccessPoint.IPv4Node == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HttpInstance *Instance = HTTP_INSTANCE_FROM_PROTOCOL(This);
  if (Instance->State < HttpStateConfigured) return EFI_NOT_STARTED;

  HttpConfigData->HttpVersion = Instance->HttpVersion;
  HttpConfigData->TimeOutMillisec = Instance->TimeOutMillisec;
  HttpConfigData->LocalAddressIsIPv6 = Instance->LocalAddressIsIPv6;
  // The instance, not the caller's flag, picks the family: the caller's node must have room for
  // that one.
  if (Instance->LocalAddressIsIPv6) {
    CopyMem(HttpConfigData->AccessPoint.IPv6Node, &Instance->IPv6Node, sizeof(Instance->IPv6Node));
  } else {
    CopyMem(HttpConfigData->AccessPoint.IPv4Node, &Instance->IPv4Node, sizeof(Instance->IPv4Node));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Configure(EFI_HTTP_PROTOCOL *This, EFI_HTTP_CONFIG_DATA *HttpConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  HttpInstance *Instance = HTTP_INSTANCE_FROM_PROTOCOL(This);
  // Cleaning the instance frees what pending completion work would otherwise still reach.
  RaisedTpl Raised;

  if (HttpConfigData == nullptr) {
    // CleanInstance leaves State alone, so it is set here; otherwise the next Configure would get
    // EFI_ALREADY_STARTED.
    CleanInstance(Instance);
    Instance->State = HttpStateUnconfigured;
    return EFI_SUCCESS;
  }

  if (HttpConfigData->AccessPoint.IPv4Node == nullptr) return EFI_INVALID_PARAMETER;
  if (HttpConfigData->HttpVersion != HttpVersion10 &&
      HttpConfigData->HttpVersion != HttpVersion11) {
    return EFI_UNSUPPORTED;
  }
  if (Instance->State != HttpStateUnconfigured) return EFI_ALREADY_STARTED;

  Instance->HttpVersion = HttpConfigData->HttpVersion;
  Instance->TimeOutMillisec = HttpConfigData->TimeOutMillisec;
  Instance->LocalAddressIsIPv6 = HttpConfigData->LocalAddressIsIPv6;
  // A mark left from an earlier configuration must not carry over.
  Instance->CloseAfterResponse = FALSE;
  if (Instance->LocalAddressIsIPv6) {
    CopyMem(&Instance->IPv6Node, HttpConfigData->AccessPoint.IPv6Node, sizeof(Instance->IPv6Node));
  } else {
    CopyMem(&Instance->IPv4Node, HttpConfigData->AccessPoint.IPv4Node, sizeof(Instance->IPv4Node));
  }

  EFI_STATUS Status = InitTcpSession(Instance, Instance->LocalAddressIsIPv6);
  if (EFI_ERROR(Status)) return Status;
  // Set only after success: a failed setup leaves HttpStateUnconfigured, so Configure can be
  // called again.
  Instance->State = HttpStateConfigured;
  return EFI_SUCCESS;
}
