// What the fetcher says: progress milestones and request and response lines for -v, token and
// notification lines for --trace, -w after each URL, and failure messages that say what went
// wrong (with the exit status each one means).
#include <cstdarg>
#include <cstdio>

#include "tools/dns_probe.h"
#include "tools/fetch_exchange.h"
#include "tools/fetcher.h"
#include "tools/status_names.h"
#include "tools/write_out.h"

namespace quilvane::tools {

// Null when the platform gives no such callback or the callback has no report, so each caller
// tests the pointer. SendRequest asks the platform to forget the last handshake before a new
// request, which keeps an older report from being taken for this one.
const host::tls::HandshakeReport *Fetcher::Handshake() const {
  return Platform_.LatestHandshake ? Platform_.LatestHandshake() : nullptr;
}

// ObserverNotify calls this for the driver's events. SendRequest empties Notifications_ before
// each request, so the list describes the latest one; RequestFailed and WaitingFor read it
// afterwards to find the step that went wrong. The event is recorded even when no exchange is
// current, and only then are the exchange's times and peer filled in.
void Fetcher::OnNotify(HTTP_NOTIFY_EVENT Event, EFI_STATUS Status) {
  Notifications_.emplace_back(Event, Status);
  Trace("notify %s %s\n", NotifyEventName(Event), StatusName(Status).c_str());
  Exchange *X = Current_;
  if (X == nullptr) return;
  const double Now = SecondsSince(X->Started, Clock::now());
  const bool Failed = EFI_ERROR(Status);
  switch (Event) {
    case HttpNotifyHostLookup:
      if (!Failed) {
        X->NameLookup = Now;
        Milestone("Resolved %s", X->Url->Host.c_str());
      }
      break;
    case HttpNotifyTcpConnect:
      // The child is configured for the server now: its address is the one resolved.
      if (const std::optional<Peer> Configured = ConfiguredPeer(Bs_, ConfiguredIpv6_)) {
        X->Remote = std::make_shared<const Peer>(*Configured);
      } else {
        X->Remote = nullptr;
      }
      // Kept beyond this exchange, because a request on a reused connection brings no TCP event to
      // learn the address from. It is set to null too when the peer is unknown, so an older
      // address is not shown for the new connection.
      LastPeer_ = X->Remote;
      if (X->Remote) {
        Milestone("Trying %s port %u", X->Remote->Address.c_str(), X->Remote->Port);
      }
      break;
    case HttpNotifyTlsHandshake:
      if (const host::tls::HandshakeReport *Report = Handshake()) {
        // A default time point means the handshake never began. Otherwise its start stands for the
        // moment TCP was up: with a start at 0.030 s and this event at 0.080 s, Connect is 0.030
        // and AppConnect 0.080. A failed handshake still sets Connect but leaves AppConnect at 0.
        if (Report->Started != Clock::time_point{}) {
          X->Connect = SecondsSince(X->Started, Report->Started);
          if (X->Remote) {
            Milestone("Connected to %s port %u", X->Remote->Address.c_str(), X->Remote->Port);
          }
        }
        if (!Failed) {
          X->AppConnect = Now;
          ShowHandshake(*Report);
        }
      }
      break;
    case HttpNotifyConnectionSetup: {
      if (Failed) break;
      bool NewConnection = false;
      // The list holds only this request's events, so a TCP event in it means a new connection.
      // Without one the request reuses the last connection, and its connect times stay 0.
      for (const auto &N : Notifications_) NewConnection |= N.first == HttpNotifyTcpConnect;
      if (!NewConnection) {
        X->Remote = LastPeer_;
        if (LastPeer_) {
          Milestone("Re-using the connection to %s port %u", LastPeer_->Address.c_str(),
                    LastPeer_->Port);
        }
      } else if (X->Url->Scheme == "http") {
        // Plain HTTP has no handshake to take the time from, so the end of the set-up counts as
        // the connect time. For https it was set by the TLS event.
        X->Connect = Now;
        if (X->Remote) {
          Milestone("Connected to %s port %u", X->Remote->Address.c_str(), X->Remote->Port);
        }
      }
      break;
    }
  }
}

void Fetcher::ShowHandshake(const host::tls::HandshakeReport &Report) {
  Milestone("TLS handshake done: %s, %s", Report.Version.c_str(), Report.Cipher.c_str());
  Verbose("*   server certificate: subject %s; issuer %s; valid %s to %s\n", Report.Subject.c_str(),
          Report.Issuer.c_str(), Report.NotBefore.c_str(), Report.NotAfter.c_str());
}

void Fetcher::Verbose(const char *Format, ...) const {
  if (!Options_.Verbose) return;
  // Standard output is gathered in a buffer: flushing it first keeps body bytes and these lines in
  // order when both go to the same place.
  Stdout_.Flush();
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
}

// "* [0.012 s] Connected to ...": a milestone of the current URL, timed from its start.
void Fetcher::Milestone(const char *Format, ...) const {
  if (!Options_.Verbose) return;
  Stdout_.Flush();
  // Current_ is set only while the driver's Request call runs; Timed_ covers the rest of a try, or
  // the reading of a response in a pipeline. With neither, as between the rounds of a pipeline,
  // the line shows 0.000.
  const Exchange *Timed = Current_ != nullptr ? Current_ : Timed_;
  const double Seconds = Timed != nullptr ? SecondsSince(Timed->Started, Clock::now()) : 0.0;
  std::fprintf(stderr, "* [%.3f s] ", Seconds);
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
  std::fputc('\n', stderr);
}

void Fetcher::Trace(const char *Format, ...) const {
  if (!Options_.Trace) return;
  Stdout_.Flush();
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stderr, Format, Args);
  va_end(Args);
}

// Returns Code unchanged whether or not the text is shown, so callers can end with "return
// Say(...)" and silence never alters the exit status.
int Fetcher::Say(const std::string &Url, const std::string &Text, int Code) {
  if (!Options_.ShowsErrors()) return Code;
  Stdout_.Flush();
  std::fprintf(stderr, "quilvane: %s: %s\n", ShortUrl(Url).c_str(), Text.c_str());
  return Code;
}

void Fetcher::Warn(const std::string &Url, const std::string &Text) {
  if (!Options_.ShowsErrors()) return;
  Stdout_.Flush();
  std::fprintf(stderr, "quilvane: %s: warning: %s\n", ShortUrl(Url).c_str(), Text.c_str());
}

int Fetcher::Fail(const Exchange &X, Phase Where, EFI_STATUS Status, int Code) {
  // The same status means different things on the way out and on the way back.
  const char *Meaning =
      Where == Phase::Request ? StatusMeaning(Status) : ResponseStatusMeaning(Status);
  // The URL text is empty until a checked URL is in place; the one from the command line is named
  // then. After a redirect this names the target, not the URL as given.
  return Say(X.Url->Text.empty() ? GivenUrl(X) : X.Url->Text,
             StatusName(Status) + " (" + Meaning + ")", Code);
}

// Where the current request was when its bound passed.
std::string Fetcher::WaitingFor(const Exchange &X) const {
  // The tests below run from the latest step back to the earliest, since the events of earlier
  // steps stay in the list once later ones are reached.
  bool Resolved = false, Tried = false, SetUp = false;
  for (const auto &[Event, Status] : Notifications_) {
    Resolved |= Event == HttpNotifyHostLookup && !EFI_ERROR(Status);
    Tried |= Event == HttpNotifyTcpConnect;
    SetUp |= Event == HttpNotifyConnectionSetup && !EFI_ERROR(Status);
  }
  // ReceiveResponse stores the byte count before it reports a time-out, so the number here is what
  // really came.
  if (X.InBody) {
    return "waiting for the body (" + std::to_string(X.Result.Bytes) + " bytes came)";
  }
  if (SetUp || Notifications_.empty()) return "waiting for the response header";
  const host::tls::HandshakeReport *Report = Handshake();
  if (Tried && X.Url->Scheme == "https" && Report != nullptr &&
      Report->Started != Clock::time_point{}) {
    return "during the TLS handshake with " + X.Url->Authority;
  }
  if (Tried && X.Remote) {
    return "connecting to " + X.Remote->Address + " port " + std::to_string(X.Remote->Port);
  }
  // A host given as an address needs no lookup, so a missing lookup event says nothing about it
  // and the wait is for the connection.
  if (!Resolved && !X.Url->HostIsIpv4 && !X.Url->HostIsIpv6) return "resolving " + X.Url->Host;
  return "connecting to " + X.Url->Authority;
}

int Fetcher::TimedOut(Exchange &X) {
  // ArmDeadline sets ByConnectTimeout only when --connect-timeout is given, which makes the
  // dereference valid. A bound of 1500 ms is shown as "1.5 s".
  const double Bound =
      (X.ByConnectTimeout ? *Options_.ConnectTimeoutMs : Options_.MaxTimeMs.value_or(0)) / 1000.0;
  // Longer text, from a long host name for instance, is cut to 159 characters by snprintf.
  char Text[160];
  std::snprintf(Text, sizeof Text, "timed out after %g s (%s) %s", Bound,
                X.ByConnectTimeout ? "--connect-timeout" : "--max-time", WaitingFor(X).c_str());
  return Say(X.Url->Text, Text, kExitTimeout);
}

int Fetcher::NameFailed(Exchange &X, EFI_STATUS Status) {
  const bool Ipv6 = ConfiguredIpv6_;
  const std::vector<std::string> Servers = DnsServerAddresses(Bs_, Ipv6);
  // Servers were given but the IPv4 instance has none, so they must be of the other family. This
  // has to come before the general case below, which would advise giving --dns again.
  if (Servers.empty() && !Ipv6 && !Options_.DnsServers.empty()) {
    return Say(X.Url->Text,
               "could not resolve " + X.Url->Host +
                   ": the --dns servers given are IPv6, and an IPv4 instance asks IPv4 servers "
                   "(add -6)",
               kExitNoName);
  }
  if (Servers.empty()) {
    return Say(X.Url->Text,
               "could not resolve " + X.Url->Host + ": no IPv" + (Ipv6 ? "6" : "4") +
                   " DNS server is known" +
                   (Ipv6 ? " (-6 resolves through one: give it with --dns [ADDR]:PORT)"
                         : " (give one with --dns ADDR:PORT)"),
               kExitNoName);
  }
  std::string Asked;
  for (const std::string &Server : Servers) {
    if (!Asked.empty()) Asked += ", ";
    // An IPv6 address gets brackets so that its own colons stay apart from the one before the
    // port.
    Asked += (Ipv6 ? "[" + Server + "]" : Server) + ":" + std::to_string(Platform_.DnsPort);
  }
  std::string Why = Status == EFI_NOT_FOUND    ? "no such name"
                    : Status == EFI_TIMEOUT    ? "no answer"
                    : Status == EFI_NO_MAPPING ? "no DNS server is known"
                                               : StatusMeaning(Status);
  // The platform says "device error" for a refusal, a server failure or a bad answer alike:
  // the first server, asked again here, tells which one it was.
  if (Status == EFI_DEVICE_ERROR) {
    // The list is not empty here, as both empty cases returned above. When the probe brings no
    // answer, the general meaning of the status stays.
    if (const auto Rcode =
            ProbeDnsRcode(Servers.front(), Platform_.DnsPort, X.Url->Host, Ipv6, 1000)) {
      Why = "the server answered " + RcodeText(*Rcode);
    }
  }
  return Say(X.Url->Text,
             "could not resolve " + X.Url->Host + " (DNS " + Asked + ": " + Why + "; " +
                 StatusName(Status) + ")",
             kExitNoName);
}

int Fetcher::TlsFailed(Exchange &X, EFI_STATUS Status) {
  using Report = host::tls::HandshakeReport;
  const Report *R = Handshake();
  const std::string Server = X.Url->Authority;
  // Tested before the report is looked at, so that a slow handshake exits with the time-out status
  // and not the TLS one.
  if (Status == EFI_TIMEOUT) {
    return Say(X.Url->Text, "the TLS handshake with " + Server + " did not finish in time",
               kExitTimeout);
  }
  // Without a finished result there is no reason to quote, and the driver's status is all that can
  // be told.
  if (R == nullptr || R->Result == Report::Outcome::None) {
    return Say(X.Url->Text,
               "the TLS handshake with " + Server + " failed: " + StatusName(Status) + " (" +
                   ResponseStatusMeaning(Status) + ")",
               kExitTls);
  }
  std::string Text;
  switch (R->Why) {
    case Report::Failure::NotVerified:
      Text = "the certificate of " + Server + " does not verify: " + R->VerifyError + " (subject " +
             R->Subject + "; issuer " + R->Issuer + "; valid " + R->NotBefore + " to " +
             R->NotAfter + "; checked for " +
             (R->CheckedName.empty() ? std::string("no name") : R->CheckedName) + ")";
      break;
    case Report::Failure::NoSharedVersion:
      Text = Server + " and the driver share no TLS version (" + R->Detail + ")";
      break;
    case Report::Failure::NoSharedCipher:
      Text = Server + " and the driver share no cipher suite (" + R->Detail +
             "; see --ciphers, or the HttpTlsCipherList variable on firmware)";
      break;
    default:
      Text = "the TLS handshake with " + Server + " failed: " + R->Detail;
      break;
  }
  return Say(X.Url->Text, Text, kExitTls);
}

// Which step of the connection set-up failed tells the exit status and the words apart.
int Fetcher::RequestFailed(Exchange &X, EFI_STATUS Status) {
  // Comes first because a passed deadline cancels the wait, and the status left by that would read
  // as some other failure.
  if (Deadline_.Passed()) return TimedOut(X);
  bool Tried = false;
  EFI_STATUS SetUp = EFI_SUCCESS;
  // A failed lookup or handshake decides at once. A failed set-up is only noted, so that a more
  // exact event anywhere in the list still wins.
  for (const auto &[Event, EventStatus] : Notifications_) {
    if (Event == HttpNotifyHostLookup && EFI_ERROR(EventStatus)) return NameFailed(X, EventStatus);
    if (Event == HttpNotifyTlsHandshake && EFI_ERROR(EventStatus)) {
      return TlsFailed(X, EventStatus);
    }
    if (Event == HttpNotifyTcpConnect) Tried = true;
    if (Event == HttpNotifyConnectionSetup && EFI_ERROR(EventStatus)) SetUp = EventStatus;
  }
  const bool Https = X.Url->Scheme == "https";
  if (EFI_ERROR(SetUp)) {
    if (Tried) {
      const std::string Where = X.Remote
                                    ? X.Remote->Address + " port " + std::to_string(X.Remote->Port)
                                    : X.Url->Authority;
      return Say(X.Url->Text,
                 "could not connect to " + Where + ": " + StatusName(SetUp) + " (" +
                     StatusMeaning(SetUp) + ")",
                 kExitNoConnection);
    }
    // Set-up failed before any TCP attempt: over https a missing CA is the first cause to rule
    // out, ahead of the general TLS message.
    if (Https && !Platform_.CaConfigured) {
      return Say(X.Url->Text,
                 "no CA certificate is configured for HTTPS: give --cacert FILE (on firmware, "
                 "enroll the TlsCaCertificate variable)",
                 kExitTls);
    }
    if (Https) return TlsFailed(X, SetUp);
    return Fail(X, Phase::Request, SetUp, kExitNoConnection);
  }
  if (Status == EFI_TIMEOUT) return Fail(X, Phase::Request, Status, kExitTimeout);
  if (IsConnectionLoss(Status)) return Fail(X, Phase::Request, Status, kExitConnectionLost);
  // With no event at all the driver turned the request down before any connection step; with some,
  // the failure came later and has no status of its own.
  return Fail(X, Phase::Request, Status, Notifications_.empty() ? kExitRefused : kExitOther);
}

// Code is a copy, so the exit code printed is the one from before this write, even when Result
// points at the caller's same variable.
void Fetcher::WriteOut(const Exchange &X, int Code, int *Result) {
  TransferFacts Facts;
  Facts.HttpCode = X.Result.Status;
  Facts.SizeDownload = X.Result.Bytes;
  Facts.TimeNameLookup = X.NameLookup;
  Facts.TimeConnect = X.Connect;
  Facts.TimeAppConnect = X.AppConnect;
  Facts.TimeStartTransfer = X.StartTransfer;
  Facts.TimeTotal = SecondsSince(X.Started, Clock::now());
  Facts.Url = GivenUrl(X);
  Facts.UrlEffective = X.Url->Text.empty() ? GivenUrl(X) : X.Url->Text;
  Facts.ExitCode = Code;
  Facts.NumRedirects = X.Redirects;
  if (X.Remote) {
    Facts.RemoteIp = X.Remote->Address;
    Facts.RemotePort = X.Remote->Port;
  }
  std::vector<std::string> Unknown;
  const std::string Text = ExpandWriteOut(*Options_.WriteOut, Facts, &Unknown);
  // An unknown name is reported for the first URL only, since the same format is expanded for each
  // one; the text is still written.
  if (!Unknown.empty() && !WarnedWriteOut_) {
    WarnedWriteOut_ = true;
    Stdout_.Flush();
    for (const std::string &Name : Unknown) {
      std::fprintf(stderr, "quilvane: -w: unknown variable %%{%s}\n", Name.c_str());
    }
  }
  // After the body, on the same standard output: the two keep their order.
  if (!Stdout_.IsOpen()) Stdout_.Open("-");
  // Bytes gathered here may fail only when Run closes standard output, and that message names this
  // URL.
  StdoutUrl_ = X.Url->Text.empty() ? GivenUrl(X) : X.Url->Text;
  if (!Stdout_.Write(Text.data(), Text.size())) {
    const int Failed = Say(StdoutUrl_, Stdout_.Failure(), kExitWrite);
    // An earlier failure keeps its status: a transfer that timed out still exits as a time-out
    // when this write fails too.
    if (*Result == kExitOk) *Result = Failed;
  }
}

}  // namespace quilvane::tools
