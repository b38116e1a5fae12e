#include "tools/efi_fetch/fetch.h"

#include "common/globals.h"
#include "common/memory.h"
#include "message/body_parser.h"
#include "message/header_fields.h"
#include "message/text_conversion.h"
#include "platform/guids.h"
#include "tools/caller/resume_rules.h"
#include "tools/caller/status_text.h"
#include "tools/efi_fetch/console.h"
#include "tools/efi_fetch/output_file.h"
#include "tools/efi_fetch/progress.h"
#include "tools/efi_fetch/url_check.h"
#include "tools/version.h"

namespace quilvane::efi_fetch {

namespace {

constexpr UINTN kBodyBufferSize = 64 * 1024;
constexpr UINTN kMaxInterimResponses = 16;

// How the end of the body is told. ReadBody needs it to tell a finished body from one cut short,
// as a closed connection can mean either.
enum Framing { FramingNone, FramingLength, FramingChunked, FramingUntilClose };

struct Exchange {
  const FetchSettings *Settings;
  HttpSession *Session;
  const CHAR16 *Given;
  const CHAR16 *OutputName;
  TargetUrl Url;
  UINT8 *Buffer;  // handed to every Response
  OutputFile File;
  ConsoleText Console;
  Progress Meter;
  BOOLEAN ToConsole;  // where the body goes; neither: it is read and dropped
  MessageParser *Dechunker;
  UINT64 Received;   // body bytes as the driver handed them
  UINT64 Delivered;  // body bytes written, without the chunk framing
  EFI_STATUS WriteFailure;
  BOOLEAN Malformed;  // the chunk framing, said already
  CHAR8 RangeField[64];
  CHAR8 IfRange[128];    // the validator of the partial file's first response
  UINT64 ResumeFrom;     // -C -: the bytes of the partial file, asked for from here on
  BOOLEAN Continuing;    // a 206 from ResumeFrom: the partial file is written on
  CHAR8 Validator[128];  // of this response, kept with a partial file
  UINT32 TriesLeft;
  BOOLEAN Transient;  // a passing trouble's status came: nothing written, try again
};

VOID CopyField(CHAR8 *To, UINTN Size, const CHAR8 *From) {
  UINTN I = 0;
  for (; From[I] != 0 && I + 1 < Size; I++) To[I] = From[I];
  To[I] = 0;
}

// "QuilvaneFetch: URL: " in front of every message, a long URL cut in its middle.
Line &About(Line &L, const Exchange &X) {
  L.Text("QuilvaneFetch: ");
  UINTN Length = 0;
  while (X.Given[Length] != 0) Length++;
  // A URL of 100 characters shows as its first 40, three dots and its last 30.
  if (Length <= 80) return L.Wide(X.Given).Text(": ");
  CHAR16 Head[41], Tail[31];
  CopyMem(Head, X.Given, 40 * sizeof(CHAR16));
  Head[40] = 0;
  CopyMem(Tail, X.Given + Length - 30, 30 * sizeof(CHAR16));
  Tail[30] = 0;
  return L.Wide(Head).Text("...").Wide(Tail).Text(": ");
}

const CHAR8 *UserAgent() {
  static CHAR8 Agent[48];
  if (Agent[0] == 0) {
    const CHAR8 Prefix[] = "QuilvaneFetch/";
    UINTN At = 0;
    for (UINTN I = 0; Prefix[I] != 0; I++) Agent[At++] = Prefix[I];
    for (const CHAR8 *V = tools::kQuilvaneVersion; *V != 0 && At + 1 < sizeof(Agent); V++) {
      Agent[At++] = *V;
    }
    Agent[At] = 0;
  }
  return Agent;
}

BOOLEAN CaEnrolled() {
  CHAR16 Name[] = u"TlsCaCertificate";
  UINTN Size = 0;
  // Only existence is asked for: with a zero size, a variable that is there answers
  // EFI_BUFFER_TOO_SMALL, so anything but EFI_NOT_FOUND counts as enrolled.
  return gRT->GetVariable(Name, &gEfiTlsCaCertificateGuid, nullptr, &Size, nullptr) !=
         EFI_NOT_FOUND;
}

// The driver allocates the array and its strings and leaves them to the caller to free. Clearing
// the message makes a second call harmless.
VOID FreeFields(EFI_HTTP_MESSAGE *Message) {
  if (Message->Headers != nullptr) {
    for (UINTN I = 0; I < Message->HeaderCount; I++) {
      FreePool(Message->Headers[I].FieldName);
      FreePool(Message->Headers[I].FieldValue);
    }
    FreePool(Message->Headers);
  }
  Message->Headers = nullptr;
  Message->HeaderCount = 0;
}

// --- what -v shows ---

VOID ShowMilestone(VOID *Context, HTTP_NOTIFY_EVENT Event, EFI_STATUS Status) {
  const Exchange &X = *static_cast<const Exchange *>(Context);
  Line L;
  L.Text("* ");
  const BOOLEAN Failed = EFI_ERROR(Status);
  switch (Event) {
    case HttpNotifyHostLookup:
      L.Text(Failed ? "could not resolve " : "resolved ").Text(X.Url.Host);
      break;
    case HttpNotifyTcpConnect:
      L.Text("connecting to ").Text(X.Url.Authority);
      break;
    case HttpNotifyTlsHandshake:
      L.Text("TLS handshake with ").Text(X.Url.Authority).Text(Failed ? " failed" : " done");
      break;
    case HttpNotifyConnectionSetup: {
      // The session records an event before it calls here, and SendRequest empties the record
      // first, so a TCP connect found in it belongs to this request. Without one, the driver went
      // on with a connection it still held.
      BOOLEAN Connected = FALSE;
      const Milestones &Seen = X.Session->Seen();
      for (UINTN I = 0; I < Seen.Count; I++) Connected |= Seen.Events[I] == HttpNotifyTcpConnect;
      if (Failed) {
        L.Text("no connection to ").Text(X.Url.Authority);
      } else {
        L.Text(Connected ? "connected to " : "re-using the connection to ").Text(X.Url.Authority);
      }
      break;
    }
    default:
      L.Text(caller::NotifyEventName(Event));
      break;
  }
  if (Failed) L.Text(": ").Status(Status);
  L.Print();
}

VOID ShowRequest(const Exchange &X, const EFI_HTTP_HEADER *Fields, UINTN Count) {
  Line().Text("> GET ").Text(X.Url.Target).Text(" HTTP/1.1").Print();
  for (UINTN I = 0; I < Count; I++) {
    Line().Text("> ").Text(Fields[I].FieldName).Text(": ").Text(Fields[I].FieldValue).Print();
  }
  Line().Text(">").Print();
}

VOID ShowResponse(UINT32 Number, const EFI_HTTP_MESSAGE &Message) {
  Line().Text("< HTTP ").Number(Number).Print();
  for (UINTN I = 0; I < Message.HeaderCount; I++) {
    Line()
        .Text("< ")
        .Text(Message.Headers[I].FieldName)
        .Text(": ")
        .Text(Message.Headers[I].FieldValue)
        .Print();
  }
  Line().Text("<").Print();
}

// --- where the body goes ---

EFI_STATUS Put(Exchange &X, const VOID *Data, UINTN Length) {
  if (Length == 0) return EFI_SUCCESS;
  X.Delivered += Length;
  if (X.ToConsole) {
    X.Console.Show(static_cast<const UINT8 *>(Data), Length);
    return EFI_SUCCESS;
  }
  // An error response when a file was named: the bytes are read so that the response is finished,
  // but kept nowhere.
  if (!X.File.IsOpen()) return EFI_SUCCESS;
  const EFI_STATUS Status = X.File.Write(Data, Length);
  if (EFI_ERROR(Status)) {
    X.WriteFailure = Status;
    return Status;
  }
  X.Meter.Advance(Length);
  return EFI_SUCCESS;
}

EFI_STATUS PutDechunked(BodyEvent Event, const CHAR8 *Data, UINT64 Length, VOID *Context) {
  if (Event != BodyEventData) return EFI_SUCCESS;
  return Put(*static_cast<Exchange *>(Context), Data, static_cast<UINTN>(Length));
}

// FALSE when the framing of a chunked body is malformed.
BOOLEAN Deliver(Exchange &X, UINTN Length) {
  if (Length == 0) return TRUE;
  X.Received += Length;
  if (X.Dechunker == nullptr) {
    Put(X, X.Buffer, Length);
    return TRUE;
  }
  const EFI_STATUS Status =
      FeedBodyParser(X.Dechunker, Length, reinterpret_cast<const CHAR8 *>(X.Buffer));
  // A parse that stopped because Put could not write is not blamed on the framing; ReadBody sees
  // WriteFailure and ends.
  return !EFI_ERROR(Status) || EFI_ERROR(X.WriteFailure);
}

// The status line and fields as -i writes them, in the form the quilvane command writes.
VOID PutHead(Exchange &X, UINT32 Number, const EFI_HTTP_MESSAGE &Message) {
  CHAR8 Text[32] = "HTTP ";
  UINTN At = 5;
  CHAR8 Digits[12];
  UINTN Count = 0;
  do {
    Digits[Count++] = static_cast<CHAR8>('0' + Number % 10);
    Number /= 10;
  } while (Number != 0);
  while (Count != 0) Text[At++] = Digits[--Count];
  Text[At++] = '\r';
  Text[At++] = '\n';
  Put(X, Text, At);
  for (UINTN I = 0; I < Message.HeaderCount; I++) {
    const CHAR8 *Name = Message.Headers[I].FieldName;
    const CHAR8 *Value = Message.Headers[I].FieldValue;
    Put(X, Name, AsciiStrLen(Name));
    Put(X, ": ", 2);
    Put(X, Value, AsciiStrLen(Value));
    Put(X, "\r\n", 2);
  }
  Put(X, "\r\n", 2);
}

// The framing as the driver decides it: the toolkit's body parser over the same method, status
// and fields. Chunked bodies keep the parser, which takes their framing off.
EFI_STATUS FramingOf(Exchange &X, EFI_HTTP_STATUS_CODE Code, const EFI_HTTP_MESSAGE &Message,
                     Framing *Kind, UINT64 *Length) {
  MessageParser *Parser = nullptr;
  const EFI_STATUS Status = CreateMessageParser(HttpMethodGet, Code, Message.HeaderCount,
                                                Message.Headers, PutDechunked, &X, &Parser);
  if (EFI_ERROR(Status)) return Status;
  *Length = Parser->ContentLength;
  *Kind = Parser->NoBody       ? FramingNone
          : Parser->Chunked    ? FramingChunked
          : Parser->UntilClose ? FramingUntilClose
                               : FramingLength;
  if (*Kind == FramingChunked) {
    X.Dechunker = Parser;
  } else {
    FreePool(Parser);
  }
  return EFI_SUCCESS;
}

// --- the steps ---

EFI_STATUS RequestFailed(Exchange &X, EFI_STATUS Status) {
  // The milestones of this request tell which step failed. The message explains that step's
  // status, while the caller gets the status of the request itself.
  const Milestones &Seen = X.Session->Seen();
  Line L;
  About(L, X);
  BOOLEAN Connecting = FALSE;
  for (UINTN I = 0; I < Seen.Count; I++) {
    const EFI_STATUS Step = Seen.Statuses[I];
    Connecting |= Seen.Events[I] == HttpNotifyTcpConnect;
    if (Seen.Events[I] == HttpNotifyHostLookup && EFI_ERROR(Step)) {
      L.Text("could not resolve ").Text(X.Url.Host).Text(": ").Explained(Step).Print();
      return Status;
    }
    if (Seen.Events[I] == HttpNotifyTlsHandshake && EFI_ERROR(Step)) {
      L.Text("the TLS handshake with ").Text(X.Url.Authority).Text(" failed: ");
      L.Explained(Step).Print();
      return Status;
    }
    // A setup failure counts as a failed connection only if a TCP connect was reported before it;
    // otherwise the search goes on to the messages below.
    if (Seen.Events[I] == HttpNotifyConnectionSetup && EFI_ERROR(Step) && Connecting) {
      L.Text("could not connect to ").Text(X.Url.Authority).Text(": ").Explained(Step).Print();
      return Status;
    }
  }
  if (X.Url.Https && !CaEnrolled()) {
    L.Text("no CA certificate is enrolled for HTTPS (set the TlsCaCertificate variable): ");
    L.Status(Status).Print();
    return Status;
  }
  L.Text("the request failed: ").Explained(Status).Print();
  return Status;
}

EFI_STATUS SendRequest(Exchange &X) {
  EFI_HTTP_PROTOCOL *Http = X.Session->Http();
  EFI_HTTP_REQUEST_DATA Data = {HttpMethodGet, X.Url.Wide};
  EFI_HTTP_HEADER Fields[5] = {
      {const_cast<CHAR8 *>("Host"), X.Url.Authority},
      {const_cast<CHAR8 *>("User-Agent"), const_cast<CHAR8 *>(UserAgent())},
      {const_cast<CHAR8 *>("Accept"), const_cast<CHAR8 *>("*/*")},
  };
  UINTN Count = 3;
  if (X.RangeField[0] != 0) Fields[Count++] = {const_cast<CHAR8 *>("Range"), X.RangeField};
  if (X.IfRange[0] != 0) Fields[Count++] = {const_cast<CHAR8 *>("If-Range"), X.IfRange};
  EFI_HTTP_MESSAGE Message = {};
  Message.Data.Request = &Data;
  Message.HeaderCount = Count;
  Message.Headers = Fields;
  WaitedToken T;
  if (!X.Session->Prepare(&T, &Message)) return EFI_OUT_OF_RESOURCES;
  X.Session->ForgetMilestones();
  if (X.Settings->Verbose) {
    X.Session->OnMilestone = ShowMilestone;
    X.Session->MilestoneContext = &X;
  }
  // The driver resolves, connects and shakes hands inside Request.
  EFI_STATUS Status = Http->Request(Http, &T.Token);
  if (!EFI_ERROR(Status)) Status = X.Session->Wait(&T);
  X.Session->OnMilestone = nullptr;
  X.Session->Forget(&T);
  if (EFI_ERROR(Status)) return RequestFailed(X, Status);
  if (X.Settings->Verbose) ShowRequest(X, Fields, Message.HeaderCount);
  return EFI_SUCCESS;
}

// The header call, interim responses skipped. *Message holds the final response's fields (the
// caller frees them) and its first body piece; *FirstBodyRead the status of that piece's
// receive when it failed after the head was read.
EFI_STATUS ReadHead(Exchange &X, EFI_HTTP_MESSAGE *Message, EFI_HTTP_RESPONSE_DATA *Data,
                    EFI_STATUS *FirstBodyRead) {
  EFI_HTTP_PROTOCOL *Http = X.Session->Http();
  *FirstBodyRead = EFI_SUCCESS;
  for (UINTN Interim = 0;; Interim++) {
    // A server that sends nothing but interim responses is not answering.
    if (Interim == kMaxInterimResponses) {
      Line L;
      About(L, X).Text("no final response: ").Explained(EFI_PROTOCOL_ERROR).Print();
      return EFI_PROTOCOL_ERROR;
    }
    *Data = {};
    *Message = {};
    Message->Data.Response = Data;
    Message->Body = X.Buffer;
    Message->BodyLength = kBodyBufferSize;
    WaitedToken T;
    if (!X.Session->Prepare(&T, Message)) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS Status = Http->Response(Http, &T.Token);
    if (!EFI_ERROR(Status)) Status = X.Session->Wait(&T);
    X.Session->Forget(&T);
    // Fields with a failure: the head was read, and the body receive that followed failed.
    if (EFI_ERROR(Status) && Status != EFI_HTTP_ERROR && Message->HeaderCount != 0) {
      *FirstBodyRead = Status;
      Status = EFI_SUCCESS;
      Message->BodyLength = 0;
    }
    if (EFI_ERROR(Status) && Status != EFI_HTTP_ERROR) {
      FreeFields(Message);
      Line L;
      About(L, X);
      if (Status == EFI_PROTOCOL_ERROR) {
        L.Text("the server's reply is not HTTP (").Status(Status).Text(")").Print();
      } else {
        L.Text("the response failed: ").Explained(Status, TRUE).Print();
      }
      return Status;
    }
    const UINT32 Number = caller::StatusCodeNumber(Data->StatusCode);
    if (X.Settings->Verbose) ShowResponse(Number, *Message);
    if (Number < 100 || Number >= 200 || EFI_ERROR(*FirstBodyRead)) return Status;
    FreeFields(Message);
  }
}

EFI_STATUS BodyLost(Exchange &X, Framing Kind, UINT64 Length, EFI_STATUS Lost) {
  Line L;
  About(L, X).Text("the body ended early: ");
  if (Kind == FramingUntilClose && Lost == EFI_CONNECTION_FIN) {
    L.Number(X.Delivered).Text(" bytes came, and the connection closed without a TLS ");
    L.Text("close_notify, so the body may have been cut short on the way");
  } else if (Kind == FramingLength) {
    L.Number(X.Received).Text(" of ").Number(Length).Text(" bytes came");
  } else {
    L.Number(X.Delivered).Text(" bytes came");
    if (Kind == FramingChunked) L.Text(", and not the last chunk");
  }
  L.Text(" (").Status(Lost).Text(": ").Text(caller::ResponseStatusMeaning(Lost)).Text(")");
  if (X.File.IsOpen() && !X.Settings->Resume) L.Text("; nothing kept in ").Wide(X.OutputName);
  L.Print();
  return Lost;
}

EFI_STATUS NotWritten(Exchange &X, EFI_STATUS Status) {
  Line L;
  About(L, X).Text("cannot write ").Wide(X.OutputName).Text(": ").Explained(Status).Print();
  return Status;
}

// Reads the body to its end, after the first piece that came with the head.
EFI_STATUS ReadBody(Exchange &X, Framing Kind, UINTN FirstPiece, EFI_STATUS FirstBodyRead) {
  EFI_HTTP_PROTOCOL *Http = X.Session->Http();
  BOOLEAN Wellformed = Deliver(X, FirstPiece);
  // Without a length or chunks the close is the body's end (RFC 9112 section 6.3). Over HTTPS
  // only a close_notify ends it, which the driver reports as the end of the body: a bare FIN
  // may be anyone's cut, and an image cut short must not be kept.
  const BOOLEAN FinEnds = Kind == FramingUntilClose && !X.Url.Https;
  EFI_STATUS Lost = EFI_SUCCESS;
  if (EFI_ERROR(FirstBodyRead) && (!FinEnds || FirstBodyRead != EFI_CONNECTION_FIN)) {
    Lost = FirstBodyRead;
  }
  while (Wellformed && !EFI_ERROR(X.WriteFailure) && FirstBodyRead == EFI_SUCCESS) {
    EFI_HTTP_MESSAGE Message = {};
    Message.Body = X.Buffer;
    Message.BodyLength = kBodyBufferSize;
    WaitedToken T;
    if (!X.Session->Prepare(&T, &Message)) {
      Lost = EFI_OUT_OF_RESOURCES;
      break;
    }
    EFI_STATUS Status = Http->Response(Http, &T.Token);
    if (!EFI_ERROR(Status)) Status = X.Session->Wait(&T);
    X.Session->Forget(&T);
    FreeFields(&Message);
    if (EFI_ERROR(Status) && Status != EFI_HTTP_ERROR) {
      if (!FinEnds || Status != EFI_CONNECTION_FIN) Lost = Status;
      break;
    }
    if (Message.BodyLength == 0) break;
    Wellformed = Deliver(X, Message.BodyLength);
  }
  if (!Wellformed || (X.Dechunker != nullptr && Lost == EFI_SUCCESS && !EFI_ERROR(X.WriteFailure) &&
                      !IsBodyComplete(X.Dechunker))) {
    Line L;
    About(L, X).Text("the chunked body is malformed: ").Explained(EFI_PROTOCOL_ERROR).Print();
    X.Malformed = TRUE;
    return EFI_PROTOCOL_ERROR;
  }
  return Lost;
}

EFI_STATUS Fetch(Exchange &X) {
  const CHAR8 *Why = nullptr;
  EFI_STATUS Status = CheckUrl(X.Given, &X.Url, &Why);
  if (EFI_ERROR(Status)) {
    Line L;
    About(L, X).Text(Why).Text(" (").Status(Status).Text(")").Print();
    return Status;
  }
  Status = X.Session->UseFamily(X.Url.Ipv6);
  if (EFI_ERROR(Status)) {
    Line L;
    About(L, X).Text("Configure: ").Explained(Status).Print();
    return Status;
  }
  // A name that cannot be written is said before anything is fetched for it.
  if (X.OutputName != nullptr && !IsVolumePath(X.OutputName)) {
    Line L;
    About(L, X).Text("cannot write ").Wide(X.OutputName);
    L.Text(": a path on this volume is needed, without fsN: in front (");
    L.Status(EFI_INVALID_PARAMETER).Text(")").Print();
    return EFI_INVALID_PARAMETER;
  }
  X.Buffer = static_cast<UINT8 *>(AllocatePool(kBodyBufferSize));
  if (X.Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  if (X.Settings->Range != nullptr) {
    CHAR8 *At = X.RangeField;
    CHAR8 *const End = X.RangeField + sizeof(X.RangeField) - 1;
    for (const CHAR8 *P = "bytes="; *P != 0; P++) *At++ = *P;
    for (const CHAR16 *C = X.Settings->Range; *C != 0 && At < End; C++) {
      *At++ = static_cast<CHAR8>(*C);
    }
    *At = 0;
  }
  // -C -: the bytes of the partial file are asked for no more, on the validator they began with.
  if (X.Settings->Resume && X.OutputName != nullptr) {
    X.ResumeFrom = PartialSize(X.Settings->Image, X.OutputName);
    if (X.ResumeFrom != 0) {
      CHAR8 Digits[24];
      UINTN Count = 0;
      UINT64 N = X.ResumeFrom;
      do {
        Digits[Count++] = static_cast<CHAR8>('0' + N % 10);
        N /= 10;
      } while (N != 0);
      CHAR8 *At = X.RangeField;
      for (const CHAR8 *P = "bytes="; *P != 0; P++) *At++ = *P;
      while (Count != 0) *At++ = Digits[--Count];
      *At++ = '-';
      *At = 0;
      ReadValidator(X.Settings->Image, X.OutputName, X.IfRange, sizeof(X.IfRange));
    }
  }
  Status = SendRequest(X);
  if (EFI_ERROR(Status)) return Status;

  EFI_HTTP_MESSAGE Head;
  EFI_HTTP_RESPONSE_DATA Data;
  EFI_STATUS FirstBodyRead = EFI_SUCCESS;
  const EFI_STATUS HeadStatus = ReadHead(X, &Head, &Data, &FirstBodyRead);
  if (EFI_ERROR(HeadStatus) && HeadStatus != EFI_HTTP_ERROR) return HeadStatus;
  const UINT32 Number = caller::StatusCodeNumber(Data.StatusCode);
  // A passing trouble with tries left: its body is not wanted. The driver's enumeration has
  // no 429: an error status it cannot name that comes with Retry-After is taken as one.
  const BOOLEAN TooMany = Number == 0 && HeadStatus == EFI_HTTP_ERROR &&
                          FindHeaderField(Head.HeaderCount, Head.Headers, "Retry-After") != nullptr;
  if (X.TriesLeft > 0 && (caller::IsTransientStatus(Number) || TooMany)) {
    FreeFields(&Head);
    X.Transient = TRUE;
    Line L;
    About(L, X).Text("HTTP ");
    if (Number != 0) {
      L.Number(Number);
    } else {
      L.Text("error status asking for later");
    }
    L.Text(": a passing trouble").Print();
    return EFI_NOT_READY;
  }
  if (Number == 200 || Number == 206) {
    const EFI_HTTP_HEADER *ETag = FindHeaderField(Head.HeaderCount, Head.Headers, "ETag");
    const EFI_HTTP_HEADER *Modified =
        FindHeaderField(Head.HeaderCount, Head.Headers, "Last-Modified");
    // A weak tag may not be an If-Range validator.
    if (ETag != nullptr && !(ETag->FieldValue[0] == 'W' && ETag->FieldValue[1] == '/')) {
      CopyField(X.Validator, sizeof(X.Validator), ETag->FieldValue);
    } else if (Modified != nullptr) {
      CopyField(X.Validator, sizeof(X.Validator), Modified->FieldValue);
    }
  }
  if (X.Settings->Range != nullptr && Number == 200) {
    Line L;
    About(L, X).Text("asked for bytes ").Wide(X.Settings->Range);
    L.Text(", and the server sent the whole body (HTTP 200)").Print();
  }
  if (X.ResumeFrom != 0) {
    const EFI_HTTP_HEADER *Range = FindHeaderField(Head.HeaderCount, Head.Headers, "Content-Range");
    const caller::ResumeVerdict Verdict =
        caller::JudgeResume(Number, X.ResumeFrom, Range != nullptr ? Range->FieldValue : nullptr);
    if (Verdict == caller::ResumeRefused) {
      FreeFields(&Head);
      Line L;
      About(L, X)
          .Text("cannot resume at byte ")
          .Number(X.ResumeFrom)
          .Text(": HTTP ")
          .Number(Number);
      L.Text(" (").Status(EFI_UNSUPPORTED).Text(")").Print();
      return EFI_UNSUPPORTED;
    }
    if (Verdict == caller::ResumeStartOver) {
      Line L;
      About(L, X).Text(X.IfRange[0] != 0 ? "the file changed on the server since "
                                         : "the server sent the whole file to ");
      L.Wide(X.OutputName).Text(".part began (HTTP 200): starting over").Print();
    }
    if (Verdict == caller::ResumeComplete) {
      FreeFields(&Head);
      // Nothing is missing: the partial file takes the target's place as it is.
      Status = X.File.OpenContinuing(X.Settings->Image, X.OutputName);
      if (!EFI_ERROR(Status)) Status = X.File.Close();
      if (EFI_ERROR(Status)) return NotWritten(X, Status);
      RemoveValidator(X.Settings->Image, X.OutputName);
      if (X.Settings->Verbose) Line().Text("* the file is complete already").Print();
      return EFI_SUCCESS;
    }
    X.Continuing = Verdict == caller::ResumeContinue;
  }
  // An error status is shown, never written over a file of the name.
  const BOOLEAN Refused = HeadStatus == EFI_HTTP_ERROR;
  UINT64 Length = 0;
  Framing Kind = FramingNone;
  Status = FramingOf(X, Data.StatusCode, Head, &Kind, &Length);
  if (EFI_ERROR(Status)) {
    FreeFields(&Head);
    Line L;
    About(L, X).Text("where the body ends cannot be told from its fields: ").Explained(Status);
    L.Print();
    return Status;
  }
  X.ToConsole = X.OutputName == nullptr;
  // A response without a body leaves the file as it is, unless its head is asked for.
  if (X.OutputName != nullptr && !Refused && (Kind != FramingNone || X.Settings->IncludeHeaders)) {
    Status = X.Continuing ? X.File.OpenContinuing(X.Settings->Image, X.OutputName)
                          : X.File.Open(X.Settings->Image, X.OutputName);
    if (EFI_ERROR(Status)) {
      FreeFields(&Head);
      return NotWritten(X, Status);
    }
  }
  if (X.Settings->IncludeHeaders) PutHead(X, Number, Head);
  CHAR8 Location[160] = {};
  if (EFI_HTTP_HEADER *Field = FindHeaderField(Head.HeaderCount, Head.Headers, "Location")) {
    const UINTN Size = AsciiStrLen(Field->FieldValue);
    CopyMem(Location, Field->FieldValue, Size < sizeof(Location) - 1 ? Size : sizeof(Location) - 1);
  }
  FreeFields(&Head);
  if (X.File.IsOpen()) X.Meter.Begin(X.OutputName, Kind == FramingLength ? Length : 0);

  // A response without a body is read to its end the same way: the driver says so at once.
  const EFI_STATUS Lost = ReadBody(X, Kind, Head.BodyLength, FirstBodyRead);
  X.Meter.End();
  if (X.ToConsole) X.Console.Finish();
  if (EFI_ERROR(X.WriteFailure)) {
    X.File.Discard();
    return NotWritten(X, X.WriteFailure);
  }
  if (X.Malformed) {
    X.File.Discard();
    return Lost;
  }
  if (EFI_ERROR(Lost)) {
    BodyLost(X, Kind, Length, Lost);
    // With -C what came is kept for the next -C -, with the validator of its first response.
    if (X.Settings->Resume && X.File.IsOpen() && !Refused && !EFI_ERROR(X.File.KeepPartial())) {
      const CHAR8 *Validator = X.Continuing ? X.IfRange : X.Validator;
      WriteValidator(X.Settings->Image, X.OutputName, Validator);
      Line L;
      About(L, X).Text("kept what came in ").Wide(X.OutputName).Text(".part for -C -").Print();
    }
    X.File.Discard();
    return Lost;
  }
  if (X.File.IsOpen()) {
    Status = X.File.Close();
    if (EFI_ERROR(Status)) return NotWritten(X, Status);
    if (X.Settings->Resume) RemoveValidator(X.Settings->Image, X.OutputName);
  }
  if (Refused) {
    Line L;
    About(L, X).Text("HTTP ").Number(Number).Text(": ").Explained(EFI_HTTP_ERROR);
    if (Location[0] != 0) L.Text("; Location: ").Text(Location);
    if (X.OutputName != nullptr) L.Text("; ").Wide(X.OutputName).Text(" not written");
    L.Print();
    return EFI_HTTP_ERROR;
  }
  if (X.Settings->Verbose) {
    Line L;
    L.Text("* ").Number(X.Delivered).Text(" bytes");
    if (X.OutputName != nullptr) L.Text(" written to ").Wide(X.OutputName);
    L.Print();
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS FetchUrl(HttpSession &Session, const FetchSettings &Settings, const CHAR16 *Url,
                    const CHAR16 *OutputName) {
  for (UINT32 Try = 0;; Try++) {
    Exchange X = {};
    X.Settings = &Settings;
    X.Session = &Session;
    X.Given = Url;
    X.OutputName = OutputName;
    X.TriesLeft = Settings.Retries - (Try < Settings.Retries ? Try : Settings.Retries);
    const EFI_STATUS Status = Fetch(X);
    // A response left before its end must not reach into the next URL's.
    if ((EFI_ERROR(Status) && Status != EFI_HTTP_ERROR) || X.Transient) Session.Abandon();
    if (X.File.IsOpen()) X.File.Discard();
    FreePool(X.Dechunker);
    FreePool(X.Buffer);
    ReleaseTargetUrl(&X.Url);
    const BOOLEAN Again = X.TriesLeft > 0 && (X.Transient || caller::IsTransientFailure(Status) ||
                                              Status == EFI_CONNECTION_FIN);
    if (!Again) return Status;
    const UINT64 WaitMs =
        Settings.HasRetryDelay ? Settings.RetryDelaySeconds * 1000ull : caller::DoublingWaitMs(Try);
    Line L;
    L.Text("QuilvaneFetch: trying again in ").Number(WaitMs / 1000).Text(" s (");
    L.Number(X.TriesLeft).Text(X.TriesLeft == 1 ? " try left)" : " tries left)").Print();
    for (UINT64 Left = WaitMs; Left != 0;) {
      const UINT64 Piece = Left < 100 ? Left : 100;
      gBS->Stall(static_cast<UINTN>(Piece * 1000));
      Left -= Piece;
    }
  }
}

}  // namespace quilvane::efi_fetch
