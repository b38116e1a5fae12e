// URLs as the command takes them: checked before the driver sees them, made sendable (fragment
// dropped, bytes the driver refuses percent-encoded), redirect targets resolved against the URL
// they answered, and shortened for messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quilvane::tools {

struct CheckedUrl {
  std::string Text;         // what the driver gets: encoded, without the fragment
  std::string Scheme;       // "http" or "https", in lower case
  std::string Host;         // without the brackets of an IPv6 literal
  uint16_t Port = 0;        // the given port, or the scheme's
  bool HostIsIpv4 = false;  // an IPv4 address literal
  bool HostIsIpv6 = false;  // a bracketed IPv6 address literal
  std::string Authority;    // host and port as written, without user information
  // "user:password" of the URL, percent-decoded; never part of Text.
  std::string UserInfo;
  bool HasUserInfo = false;
};

enum class UrlVerdict {
  Usable,
  UnsupportedScheme,  // a scheme other than http or https (exit 1, as curl's)
  Malformed,          // no scheme, no host, a bad port or bracket, a control character (exit 3)
};

// Checks Url and fills *Out; for a verdict other than Usable, *Why says what is wrong.
UrlVerdict CheckUrl(std::string_view Url, CheckedUrl *Out, std::string *Why);

// Url without its fragment, with spaces and bytes above 0x7E percent-encoded.
std::string SendableUrl(std::string_view Url);

// RFC 3986 section 5.2: Reference resolved against the absolute URL Base.
std::string ResolveReference(std::string_view Base, std::string_view Reference);

// Url with the password of its user information masked, for anything that shows it.
std::string MaskedUrl(std::string_view Url);

// Url as a message shows it: whole when short, else its start and end around "...".
std::string ShortUrl(std::string_view Url);

// What the request line of Url names: its path and query ("/" for an empty path).
std::string RequestTargetOf(std::string_view Url);

// The last segment of Url's path (what -O names the file), without query or fragment.
std::string RemoteNameOf(std::string_view Url);

}  // namespace quilvane::tools
