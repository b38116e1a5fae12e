// The record behind every EFI_HTTP_PROTOCOL a caller holds: one per HTTP child.
#pragma once

#include "common/list.h"
#include "common/signature.h"
#include "common/tcp_io.h"
#include "common/token_map.h"
#include "platform/uefi.h"

struct HttpService;
struct HttpInstance;
struct TokenEnvelope;
struct MessageParser;  // the body parser, message/body_parser.h

constexpr UINT32 HTTP_INSTANCE_SIGNATURE = MakeSignature32('H', 't', 't', 'P');

// Values of HttpInstance.State.
typedef enum {
  HttpStateUnconfigured = 0,   // created or reset
  HttpStateConfigured = 1,     // the TCP child exists, not configured
  HttpStateTcpConfigured = 2,  // the TCP child is configured for the current remote end
  HttpStateTcpReset = 3,       // the TCP configuration was just removed, to be given again
  HttpStateTcpConnected = 4,   // connected (and for HTTPS the TLS session is up)
  HttpStateTcpClosed = 5       // the connection was closed
} HttpState;

// What the body parser's callback needs: the buffer being parsed and the response it is for.
typedef struct {
  UINT64 BufferLength;
  VOID *Buffer;
  TokenEnvelope *Envelope;
} HttpBodyCallbackContext;

// The values whose addresses are handed to the TLS protocol's SetSessionData.
typedef struct {
  EFI_TLS_VERSION Version;  // never set; copied into the plaintext records handed for encryption
  EFI_TLS_CONNECTION_END ConnectionEnd;
  EFI_TLS_VERIFY VerifyMethod;
  EFI_TLS_VERIFY_HOST VerifyHost;  // packed, 12 bytes; HostName is ServerHost, not a copy
  EFI_TLS_SESSION_STATE SessionState;
} TlsSessionSettings;
static_assert(offsetof(TlsSessionSettings, VerifyHost) == 12);
static_assert(sizeof(TlsSessionSettings) == 28);

// How a connection's requests go out: as they are, or as TLS records. Takes the message (pool
// memory) on success; on failure the caller keeps it.
using MessageSender = EFI_STATUS (*)(HttpInstance *Instance, TokenEnvelope *Envelope, VOID *Message,
                                     UINTN MessageLength);

struct HttpInstance {
  UINT32 Signature;               // HTTP_INSTANCE_SIGNATURE
  EFI_HTTP_PROTOCOL Http;         // installed on Handle; This of every operation points here
  EFI_HANDLE Handle;              // the child handle
  HttpService *Service;           // the owning service
  LIST_ENTRY Link;                // entry in Service->Children
  BOOLEAN Destroying;             // a DestroyChild of this child is under way
  INT64 State;                    // HttpState
  EFI_HTTP_METHOD RequestMethod;  // of the latest request with request data; HttpMethodMax before
  UINT64 StatusNumber;            // of the latest status line; all ones when unreadable
  EFI_EVENT TimeoutTimer;         // EVT_TIMER at TPL_CALLBACK, created on first need

  // TCP4.
  EFI_HANDLE Tcp4Child;
  EFI_TCP4_PROTOCOL *Tcp4Protocol;  // opened with Handle as controller
  EFI_TCP4_CONFIG_DATA Tcp4ConfigData;
  EFI_TCP4_OPTION Tcp4Option;
  EFI_TCP4_CONNECTION_TOKEN Tcp4ConnectToken;
  BOOLEAN Tcp4ConnectDone;
  EFI_TCP4_CLOSE_TOKEN Tcp4CloseToken;
  BOOLEAN Tcp4CloseDone;

  CHAR8 *ServerHost;  // owned; host of the current connection, NULL when there is none
  UINT16 ServerPort;  // host order; 0 when there is no connection
  EFI_IPv4_ADDRESS ServerAddress4;

  // TCP6.
  EFI_HANDLE Tcp6Child;
  EFI_TCP6_PROTOCOL *Tcp6Protocol;
  EFI_TCP6_CONFIG_DATA Tcp6ConfigData;
  EFI_TCP6_OPTION Tcp6Option;
  EFI_TCP6_CONNECTION_TOKEN Tcp6ConnectToken;
  BOOLEAN Tcp6ConnectDone;
  EFI_TCP6_CLOSE_TOKEN Tcp6CloseToken;
  BOOLEAN Tcp6CloseDone;

  EFI_IPv6_ADDRESS ServerAddress6;

  // Header block receive.
  Tcp4ReceiveIo HeaderReceiveToken4;
  Tcp6ReceiveIo HeaderReceiveToken6;
  BOOLEAN HeaderReceiveDone;  // shared by both families

  // Response cache.
  CHAR8 *CacheBuffer;         // owned; NULL when empty
  CHAR8 *NextMessage;         // where the next message begins in the buffer last parsed, or NULL
  UINT64 CacheLength;         // bytes in CacheBuffer
  UINT64 CacheConsumed;       // CacheBuffer bytes already handed out
  MessageParser *BodyParser;  // owned; freed with FreePool
  HttpBodyCallbackContext BodyCallbackContext;
  // Owned; the envelope of a finished response, kept for the next Response call so that a
  // call does not cost a pool allocation. NULL when none is kept.
  TokenEnvelope *SpareEnvelope;

  // Configuration.
  EFI_HTTP_VERSION HttpVersion;  // reported only; requests go out as HTTP/1.1
  UINT32 TimeOutMillisec;        // reported only; waits use the platform setting
  BOOLEAN LocalAddressIsIPv6;
  EFI_HTTPv4_ACCESS_POINT IPv4Node;
  EFI_HTTPv6_ACCESS_POINT IPv6Node;  // a separate field, not overlaid on IPv4Node

  TokenMap PendingRequests;   // oldest first
  TokenMap PendingResponses;  // oldest first
  CHAR8 *UrlBuffer;           // owned; 8-bit copy of the latest request URL
  BOOLEAN IsHttps;            // the latest request URL begins with "https://"
  MessageSender SendMessage;  // how requests go out, chosen with the scheme

  // TLS.
  EFI_SERVICE_BINDING_PROTOCOL *TlsServiceBinding;
  EFI_HANDLE TlsChild;
  TlsSessionSettings TlsSettings;
  EFI_TLS_PROTOCOL *TlsProtocol;
  EFI_TLS_CONFIGURATION_PROTOCOL *TlsConfigProtocol;
  EFI_TLS_SESSION_STATE TlsState;
  Tcp4TransmitIo TlsSendToken4;
  Tcp6TransmitIo TlsSendToken6;
  BOOLEAN TlsSendDone;
  Tcp4ReceiveIo TlsReceiveToken4;
  Tcp6ReceiveIo TlsReceiveToken6;
  BOOLEAN TlsReceiveDone;

  BOOLEAN CloseAfterResponse;  // the server will close; the next request opens a new connection
  BOOLEAN ConnectionIsHttps;   // scheme of the current connection; reuse needs the same scheme
  // EFI_SUCCESS, or why a response on the current connection failed part-way: what follows on
  // it can no longer be told from the next response, so every later response call on it fails
  // with this status. A new connection starts with EFI_SUCCESS.
  EFI_STATUS ConnectionFailure;
  UINT32 ConnectionNumber;  // counts the connections made; stamps the body receives posted
};
static_assert(offsetof(HttpInstance, Http) == 8);
static_assert(sizeof(HttpInstance::IPv4Node) == 12 && sizeof(HttpInstance::IPv6Node) == 18);

// The instance behind the EFI_HTTP_PROTOCOL interface installed on its child handle.
inline HttpInstance *HttpInstanceFromProtocol(EFI_HTTP_PROTOCOL *Protocol) {
  return BASE_CR(Protocol, HttpInstance, Http);
}
#define HTTP_INSTANCE_FROM_PROTOCOL(Protocol) HttpInstanceFromProtocol(Protocol)

// The instance that owns a list entry of HttpService.Children.
inline HttpInstance *HttpInstanceFromLink(LIST_ENTRY *Link) {
  return BASE_CR(Link, HttpInstance, Link);
}
