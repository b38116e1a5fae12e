/*
 * Turns address text into fixed 16-byte arrays and reads the two system text files that hold such
 * text. Both readers split a line into words, pass the address word to ParseAddress and skip lines
 * that do not fit, so malformed lines or addresses of the other family are no error.
 */
#include "host/dns/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace quilvane::host::dns {

namespace {

bool EqualNoCase(const std::string &A, const std::string &B) {
  // The casts matter: std::tolower is undefined for negative char values.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) ==
                  std::tolower(static_cast<unsigned char>(Y));
         });
}

std::string WithoutTrailingDot(std::string Name) {
  if (!Name.empty() && Name.back() == '.') Name.pop_back();
  return Name;
}

// The whitespace-separated words of a line, up to a '#' comment.
std::vector<std::string> Words(const std::string &Line) {
  // Without a '#', find gives npos and substr keeps the whole line.
  std::istringstream In(Line.substr(0, Line.find('#')));
  std::vector<std::string> Out;
  for (std::string Word; In >> Word;) Out.push_back(Word);
  return Out;
}

}  // namespace

std::optional<AddressBytes> ParseAddress(int Family, const std::string &Text) {
  // The zone has to go first, since inet_pton rejects it.
  std::string Plain = Text.substr(0, Text.find('%'));
  // Zero-filled, so the 12 bytes that IPv4 leaves unused do not upset whole-array comparisons.
  AddressBytes Bytes{};
  if (inet_pton(Family, Plain.c_str(), Bytes.data()) != 1) return std::nullopt;
  return Bytes;
}

std::vector<AddressBytes> ReadResolvConf(const std::string &Path, int Family) {
  std::vector<AddressBytes> Servers;
  std::ifstream In(Path);
  for (std::string Line; std::getline(In, Line);) {
    // Here ';' starts a comment too, besides the '#' that Words handles.
    auto W = Words(Line.substr(0, Line.find(';')));
    if (W.size() < 2 || W[0] != "nameserver") continue;
    if (auto Address = ParseAddress(Family, W[1])) Servers.push_back(*Address);
  }
  return Servers;
}

std::vector<AddressBytes> LookupHostsFile(const std::string &Path, const std::string &Name,
                                          int Family) {
  std::vector<AddressBytes> Found;
  const std::string Wanted = WithoutTrailingDot(Name);
  // An empty name, or a lone dot, matches nothing.
  if (Wanted.empty()) return Found;
  std::ifstream In(Path);
  for (std::string Line; std::getline(In, Line);) {
    auto W = Words(Line);
    if (W.size() < 2) continue;
    auto Address = ParseAddress(Family, W[0]);
    if (!Address) continue;
    // Every word after the address is a name for it, so each is compared.
    bool Named = std::any_of(W.begin() + 1, W.end(), [&](const std::string &Alias) {
      return EqualNoCase(WithoutTrailingDot(Alias), Wanted);
    });
    if (Named && std::find(Found.begin(), Found.end(), *Address) == Found.end()) {
      Found.push_back(*Address);
    }
  }
  return Found;
}

}  // namespace quilvane::host::dns
