/*
 * Checks a URL from the command line, resolves references against a base, and derives the texts
 * made from a URL: what is sent, what is shown, the request target and the file name. CheckUrl is
 * strict and gives a reason for each refusal, while the other functions take any text and cannot
 * fail. Split cuts a text into components for ResolveReference, RequestTargetOf and RemoteNameOf,
 * and Recompose joins them again. Nothing is kept between calls.
 */
#include "tools/url_text.h"

#include <arpa/inet.h>

#include <cctype>

namespace quilvane::tools {

namespace {

constexpr size_t kShortUrlLength = 80;

bool IsSchemeStart(char C) { return std::isalpha(static_cast<unsigned char>(C)) != 0; }
bool IsSchemeChar(char C) {
  return std::isalnum(static_cast<unsigned char>(C)) != 0 || C == '+' || C == '-' || C == '.';
}

// The five components of RFC 3986 appendix B; a component that is absent is not "defined".
struct Components {
  bool HasScheme = false, HasAuthority = false, HasQuery = false, HasFragment = false;
  std::string Scheme, Authority, Path, Query, Fragment;
};

Components Split(std::string_view Text) {
  Components C;
  size_t Pos = 0;
  // A colon ends a scheme only when no '/', '?' or '#' comes before it: "a/b:c" is all path. The
  // scheme's characters are not checked, so "host:80/x" splits into scheme "host" and path "80/x".
  const size_t Colon = Text.find_first_of(":/?#");
  if (Colon != std::string_view::npos && Colon > 0 && Text[Colon] == ':') {
    C.HasScheme = true;
    C.Scheme = Text.substr(0, Colon);
    Pos = Colon + 1;
  }
  if (Text.substr(Pos, 2) == "//") {
    const size_t End = Text.find_first_of("/?#", Pos + 2);
    C.HasAuthority = true;
    C.Authority =
        Text.substr(Pos + 2, (End == std::string_view::npos ? Text.size() : End) - Pos - 2);
    Pos = End == std::string_view::npos ? Text.size() : End;
  }
  // find_first_of gives npos, the largest size_t, when nothing is found; min turns that into the
  // end of the text.
  const size_t PathEnd = std::min(Text.find_first_of("?#", Pos), Text.size());
  C.Path = Text.substr(Pos, PathEnd - Pos);
  Pos = PathEnd;
  if (Pos < Text.size() && Text[Pos] == '?') {
    const size_t End = std::min(Text.find('#', Pos), Text.size());
    C.HasQuery = true;
    C.Query = Text.substr(Pos + 1, End - Pos - 1);
    Pos = End;
  }
  if (Pos < Text.size() && Text[Pos] == '#') {
    C.HasFragment = true;
    C.Fragment = Text.substr(Pos + 1);
  }
  return C;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string In) {
  std::string Out;
  // Each pass shortens In, so the loop ends. "/a/b/../c" moves "/a" and "/b" to Out, then "/../c"
  // becomes "/c" and takes "/b" off again, which leaves "/a/c".
  while (!In.empty()) {
    if (In.starts_with("../")) {
      In.erase(0, 3);
    } else if (In.starts_with("./")) {
      In.erase(0, 2);
    } else if (In.starts_with("/./")) {
      In.erase(0, 2);
    } else if (In == "/.") {
      In = "/";
    } else if (In.starts_with("/../") || In == "/..") {
      In = In == "/.." ? "/" : In.substr(3);
      const size_t Slash = Out.rfind('/');
      // With Out already empty this erases nothing, so extra ".." segments stop at the root:
      // "/../x" gives "/x".
      Out.erase(Slash == std::string::npos ? 0 : Slash);
    } else if (In == "." || In == "..") {
      In.clear();
    } else {
      // The search starts at 1 so that a leading '/' moves together with its segment.
      const size_t Next = In.find('/', 1);
      const size_t Take = Next == std::string::npos ? In.size() : Next;
      Out += In.substr(0, Take);
      In.erase(0, Take);
    }
  }
  return Out;
}

// RFC 3986 section 5.2.3.
std::string Merge(const Components &Base, const std::string &Path) {
  if (Base.HasAuthority && Base.Path.empty()) return "/" + Path;
  const size_t Slash = Base.Path.rfind('/');
  return Slash == std::string::npos ? Path : Base.Path.substr(0, Slash + 1) + Path;
}

// RFC 3986 section 5.3.
std::string Recompose(const Components &C) {
  std::string Out;
  if (C.HasScheme) Out += C.Scheme + ":";
  if (C.HasAuthority) Out += "//" + C.Authority;
  Out += C.Path;
  if (C.HasQuery) Out += "?" + C.Query;
  if (C.HasFragment) Out += "#" + C.Fragment;
  return Out;
}

// Port is written only on success, so a caller's default survives a refusal. Five digits at most
// keep Value within 99999, far from overflow; leading zeros count as digits, so "00080" is 80 and
// "000080" is refused.
bool ParsePort(std::string_view Text, uint16_t *Port) {
  if (Text.empty() || Text.size() > 5) return false;
  uint32_t Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return false;
    Value = Value * 10 + static_cast<uint32_t>(C - '0');
  }
  if (Value < 1 || Value > 65535) return false;
  *Port = static_cast<uint16_t>(Value);
  return true;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); I++) {
    // A '%' without two hex digits after it is kept as it stands: "%41%4" becomes "A%4".
    if (Text[I] == '%' && I + 2 < Text.size() && HexValue(Text[I + 1]) >= 0 &&
        HexValue(Text[I + 2]) >= 0) {
      Out += static_cast<char>(HexValue(Text[I + 1]) * 16 + HexValue(Text[I + 2]));
      I += 2;
    } else {
      Out += Text[I];
    }
  }
  return Out;
}

UrlVerdict Refuse(std::string *Why, std::string Reason) {
  *Why = std::move(Reason);
  return UrlVerdict::Malformed;
}

}  // namespace

// Out is written only for a usable URL and Why only for a refused one. The checks run from left to
// right, and the later ones rely on the earlier: Colon is a real position once the scheme has
// passed.
UrlVerdict CheckUrl(std::string_view Url, CheckedUrl *Out, std::string *Why) {
  CheckedUrl Checked;
  for (size_t I = 0; I < Url.size(); I++) {
    if (static_cast<unsigned char>(Url[I]) < 0x20) {
      return Refuse(Why, "a control character at position " + std::to_string(I + 1));
    }
  }
  const size_t Colon = Url.find(':');
  bool SchemeValid = Colon != std::string_view::npos && Colon > 0 && IsSchemeStart(Url[0]);
  for (size_t I = 0; SchemeValid && I < Colon; I++) SchemeValid = IsSchemeChar(Url[I]);
  if (!SchemeValid || Url.substr(Colon + 1, 2) != "//") {
    return Refuse(Why, "no scheme: a URL starts with http:// or https://");
  }
  for (size_t I = 0; I < Colon; I++) {
    Checked.Scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(Url[I]))));
  }
  if (Checked.Scheme != "http" && Checked.Scheme != "https") {
    *Why = "protocol \"" + std::string(Url.substr(0, Colon)) +
           "\" is not supported (http and https are)";
    return UrlVerdict::UnsupportedScheme;
  }

  const size_t Start = Colon + 3;
  const size_t End = std::min(Url.find_first_of("/?#", Start), Url.size());
  std::string_view HostPort = Url.substr(Start, End - Start);
  const size_t At = HostPort.find('@');
  std::string_view UserInfo;
  if (At != std::string_view::npos) {
    UserInfo = HostPort.substr(0, At);
    HostPort.remove_prefix(At + 1);
    Checked.HasUserInfo = true;
    Checked.UserInfo = PercentDecoded(UserInfo);
  }
  if (HostPort.find('@') != std::string_view::npos) {
    return Refuse(Why, "more than one '@' in the authority");
  }
  for (char C : HostPort) {
    if (C == ' ' || static_cast<unsigned char>(C) > 0x7E) {
      return Refuse(Why, "the host holds a space or a byte that is not ASCII");
    }
  }
  Checked.Authority = HostPort;
  std::string_view PortText;
  bool HasPort = false;
  if (!HostPort.empty() && HostPort[0] == '[') {
    const size_t Close = HostPort.find(']');
    if (Close == std::string_view::npos) return Refuse(Why, "an unmatched '[' in the host");
    Checked.Host = HostPort.substr(1, Close - 1);
    unsigned char Address[16];
    // inet_pton needs a terminated string, which is why Host is filled before the test; an empty
    // "[]" fails here too.
    if (inet_pton(AF_INET6, Checked.Host.c_str(), Address) != 1) {
      return Refuse(Why, "[" + Checked.Host + "] is not an IPv6 address");
    }
    Checked.HostIsIpv6 = true;
    std::string_view Rest = HostPort.substr(Close + 1);
    if (!Rest.empty()) {
      if (Rest[0] != ':') return Refuse(Why, "text after the ']' of the host");
      HasPort = true;
      PortText = Rest.substr(1);
    }
  } else {
    if (HostPort.find_first_of("[]") != std::string_view::npos) {
      return Refuse(Why, "an unmatched ']' in the host");
    }
    const size_t PortColon = HostPort.find(':');
    if (PortColon != std::string_view::npos) {
      // A second colon can only be an IPv6 address without brackets, where the port could not be
      // told from the last group.
      if (HostPort.find(':', PortColon + 1) != std::string_view::npos) {
        return Refuse(Why, "an IPv6 address in a URL is written in brackets: http://[::1]/");
      }
      HasPort = true;
      PortText = HostPort.substr(PortColon + 1);
      HostPort = HostPort.substr(0, PortColon);
    }
    Checked.Host = HostPort;
    unsigned char Address[4];
    // No refusal here: a host that is not a dotted IPv4 address is simply taken as a name.
    Checked.HostIsIpv4 = inet_pton(AF_INET, Checked.Host.c_str(), Address) == 1;
  }
  if (Checked.Host.empty()) return Refuse(Why, "no host");
  Checked.Port = Checked.Scheme == "https" ? 443 : 80;
  // "host:" with nothing after the colon keeps the scheme's port (RFC 3986 section 3.2.3).
  if (HasPort && !PortText.empty() && !ParsePort(PortText, &Checked.Port)) {
    return Refuse(Why, "port " + std::string(PortText) + " is not a number from 1 to 65535");
  }
  // The credentials go in an Authorization field: the URL the driver gets, and every message
  // made from it, has none.
  Checked.Text = SendableUrl(Checked.HasUserInfo ? std::string(Url.substr(0, Start)) +
                                                       std::string(Url.substr(Start + At + 1))
                                                 : Url);
  *Out = std::move(Checked);
  return UrlVerdict::Usable;
}

// Drops the fragment and escapes spaces and bytes above 0x7E: "/a b#c" becomes "/a%20b". A '%'
// stays as it is, so escapes already in the URL are not escaped twice.
std::string SendableUrl(std::string_view Url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string Out;
  for (char C : Url.substr(0, Url.find('#'))) {
    // A plain char may be negative, and its shifted value would then index outside kHex.
    const auto Byte = static_cast<unsigned char>(C);
    if (Byte == ' ' || Byte > 0x7E) {
      Out += '%';
      Out += kHex[Byte >> 4];
      Out += kHex[Byte & 15];
    } else {
      Out += C;
    }
  }
  return Out;
}

std::string ResolveReference(std::string_view BaseText, std::string_view Reference) {
  const Components Base = Split(BaseText);
  const Components R = Split(Reference);
  Components T;
  if (R.HasScheme) {
    T = R;
    T.Path = RemoveDotSegments(R.Path);
  } else {
    T.HasScheme = Base.HasScheme;
    T.Scheme = Base.Scheme;
    if (R.HasAuthority) {
      T.HasAuthority = true;
      T.Authority = R.Authority;
      T.Path = RemoveDotSegments(R.Path);
      T.HasQuery = R.HasQuery;
      T.Query = R.Query;
    } else {
      T.HasAuthority = Base.HasAuthority;
      T.Authority = Base.Authority;
      // Only a reference with no path may inherit the base's query; any path of its own drops it.
      if (R.Path.empty()) {
        T.Path = Base.Path;
        T.HasQuery = R.HasQuery ? true : Base.HasQuery;
        T.Query = R.HasQuery ? R.Query : Base.Query;
      } else {
        T.Path = RemoveDotSegments(R.Path[0] == '/' ? R.Path : Merge(Base, R.Path));
        T.HasQuery = R.HasQuery;
        T.Query = R.Query;
      }
    }
  }
  // The base's fragment is never carried over.
  T.HasFragment = R.HasFragment;
  T.Fragment = R.Fragment;
  return Recompose(T);
}

std::string MaskedUrl(std::string_view Url) {
  const size_t Scheme = Url.find("://");
  if (Scheme == std::string_view::npos) return std::string(Url);
  const size_t Start = Scheme + 3;
  const size_t End = std::min(Url.find_first_of("/?#", Start), Url.size());
  const size_t At = Url.substr(Start, End - Start).rfind('@');
  if (At == std::string_view::npos) return std::string(Url);
  const std::string_view UserInfo = Url.substr(Start, At);
  const size_t Colon = UserInfo.find(':');
  const std::string User(UserInfo.substr(0, Colon));
  return std::string(Url.substr(0, Start)) + User +
         (Colon == std::string_view::npos ? "" : ":***") + std::string(Url.substr(Start + At));
}

std::string ShortUrl(std::string_view Given) {
  // Masking comes first, so the cut cannot split the user information before it is hidden, and the
  // length is that of the masked text.
  const std::string Url = MaskedUrl(Given);
  if (Url.size() <= kShortUrlLength) return Url;
  constexpr size_t kHead = 50;
  // 80 - 50 - 3 = 27, so a shortened URL is exactly 80 characters long with its dots.
  constexpr size_t kTail = kShortUrlLength - kHead - 3;
  return Url.substr(0, kHead) + "..." + Url.substr(Url.size() - kTail);
}

std::string RequestTargetOf(std::string_view Url) {
  const Components C = Split(Url);
  std::string Target = C.Path.empty() ? "/" : C.Path;
  if (C.HasQuery) Target += "?" + C.Query;
  return Target;
}

// Empty when the path is empty or ends in '/', so the caller must handle a URL without a file
// name. Query and fragment are not part of the name, and escapes stay undecoded: "/d/a%20b?v=2"
// gives "a%20b".
std::string RemoteNameOf(std::string_view Url) {
  const Components C = Split(Url);
  const size_t Slash = C.Path.rfind('/');
  return Slash == std::string::npos ? C.Path : C.Path.substr(Slash + 1);
}

}  // namespace quilvane::tools
