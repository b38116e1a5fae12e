/*
 * Turns a URL typed by the user into the texts a request needs, or into a status with a reason.
 * CheckUrl first checks the characters and copies the URL without its fragment, then has the
 * parser split the 8-bit copy, and checks scheme, host and port before it fills the remaining
 * texts. The field helpers return pointers into that copy, not texts of their own. Whatever fails,
 * the texts made so far are released and the record is left zeroed.
 */
#include "tools/efi_fetch/url_check.h"

#include "common/memory.h"
#include "common/scope_exit.h"
#include "message/header_fields.h"
#include "message/url_parser.h"

namespace quilvane::efi_fetch {

namespace {

// Length bytes of From and a NUL, in pool.
CHAR8 *CopyText(const CHAR8 *From, UINTN Length) {
  CHAR8 *Copy = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (Copy == nullptr) return nullptr;
  CopyMem(Copy, From, Length);
  Copy[Length] = 0;
  return Copy;
}

// The result points into Url and has no NUL of its own, so it is only good together with Length.
// NULL means the field is absent, which differs from a field that is present with length 0.
const CHAR8 *FieldText(const CHAR8 *Url, const UrlParser *Parser, UrlField Field, UINTN *Length) {
  if (!UrlHasField(Parser, Field)) {
    *Length = 0;
    return nullptr;
  }
  *Length = Parser->FieldData[Field].FieldLength;
  return Url + Parser->FieldData[Field].FieldOffset;
}

// Name must be in lower case, since only Scheme is folded. Both texts must end together: "http"
// against "https" stops at I = 4 with an 's' left in Name and gives FALSE.
BOOLEAN SchemeIs(const CHAR8 *Scheme, UINTN Length, const CHAR8 *Name) {
  UINTN I = 0;
  for (; I < Length && Name[I] != 0; I++) {
    CHAR8 C = Scheme[I];
    if (C >= 'A' && C <= 'Z') C = static_cast<CHAR8>(C - 'A' + 'a');
    if (C != Name[I]) return FALSE;
  }
  return I == Length && Name[I] == 0;
}

// The authority without "user@".
const CHAR8 *AuthorityText(const CHAR8 *Url, const UrlParser *Parser, UINTN *Length) {
  const CHAR8 *Text = FieldText(Url, Parser, UrlFieldAuthority, Length);
  // Searches backwards, so the last '@' is the one that counts. In "user:pw@host:8080" it is found
  // with I = 8, which leaves the 9 characters "host:8080".
  for (UINTN I = *Length; Text != nullptr && I != 0; I--) {
    if (Text[I - 1] == '@') {
      *Length -= I;
      return Text + I;
    }
  }
  return Text;
}

EFI_STATUS FillTarget(const CHAR8 *Url, const UrlParser *Parser, TargetUrl *Out) {
  UINTN PathLength = 0, QueryLength = 0;
  const CHAR8 *Path = FieldText(Url, Parser, UrlFieldPath, &PathLength);
  const CHAR8 *Query = FieldText(Url, Parser, UrlFieldQuery, &QueryLength);
  // An absent path counts as one character for the '/' put in its place, and a query brings its
  // '?' along. No path and the query "x=1" make 1 + 1 + 3 = 5 characters, "/?x=1".
  const UINTN Length =
      (PathLength != 0 ? PathLength : 1) + (Query != nullptr ? 1 + QueryLength : 0);
  Out->Target = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  if (Out->Target == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN At = 0;
  if (PathLength != 0) {
    CopyMem(Out->Target, Path, PathLength);
    At = PathLength;
  } else {
    Out->Target[At++] = '/';
  }
  if (Query != nullptr) {
    Out->Target[At++] = '?';
    CopyMem(Out->Target + At, Query, QueryLength);
    At += QueryLength;
  }
  Out->Target[At] = 0;
  return EFI_SUCCESS;
}

}  // namespace

// Out is overwritten without being read, so texts it still holds from an earlier call must be
// released first.
EFI_STATUS CheckUrl(const CHAR16 *Url, TargetUrl *Out, const CHAR8 **Why) {
  *Out = TargetUrl{};
  *Why = nullptr;
  // Frees the 8-bit copy as well, so no field pointer may be used after it. Reason is handed on as
  // a bare pointer and has to be a literal; it is empty when memory ran out.
  auto Refuse = [&](EFI_STATUS Status, const CHAR8 *Reason) {
    *Why = Reason;
    ReleaseTargetUrl(Out);
    return Status;
  };
  UINTN Length = 0;
  while (Url[Length] != 0 && Url[Length] != u'#') {
    // This range is also what makes the narrowing to CHAR8 below lossless. The loop ends at '#',
    // so characters of the fragment are not checked.
    if (Url[Length] <= 0x20 || Url[Length] >= 0x7F) {
      return Refuse(EFI_INVALID_PARAMETER,
                    "a URL holds printable ASCII only (percent-encode the rest)");
    }
    Length++;
  }
  if (Length == 0) return Refuse(EFI_INVALID_PARAMETER, "the URL is empty");
  if (Length > 0xFFFF) return Refuse(EFI_INVALID_PARAMETER, "the URL is too long");

  Out->Text = static_cast<CHAR8 *>(AllocatePool(Length + 1));
  Out->Wide = static_cast<CHAR16 *>(AllocatePool((Length + 1) * sizeof(CHAR16)));
  if (Out->Text == nullptr || Out->Wide == nullptr) return Refuse(EFI_OUT_OF_RESOURCES, "");
  for (UINTN I = 0; I < Length; I++) {
    Out->Text[I] = static_cast<CHAR8>(Url[I]);
    Out->Wide[I] = Url[I];
  }
  Out->Text[Length] = 0;
  Out->Wide[Length] = 0;

  UrlParser *Parser = nullptr;
  if (EFI_ERROR(ParseUrl(Out->Text, static_cast<UINT32>(Length), &Parser))) {
    return Refuse(EFI_INVALID_PARAMETER, "the URL is malformed");
  }
  auto FreeParser = ScopeExit([&] { FreePool(Parser); });
  UINTN SchemeLength = 0;
  const CHAR8 *Scheme = FieldText(Out->Text, Parser, UrlFieldScheme, &SchemeLength);
  if (Scheme == nullptr || FindText(Out->Text, "://") == nullptr) {
    return Refuse(EFI_INVALID_PARAMETER, "the URL has no scheme:// before its host");
  }
  if (!UrlHasField(Parser, UrlFieldAuthority)) {
    return Refuse(EFI_INVALID_PARAMETER, "the URL has no host");
  }
  Out->Https = SchemeIs(Scheme, SchemeLength, "https");
  if (!Out->Https && !SchemeIs(Scheme, SchemeLength, "http")) {
    return Refuse(EFI_UNSUPPORTED, "the scheme is not http or https");
  }

  UINTN HostLength = 0;
  const CHAR8 *Host = FieldText(Out->Text, Parser, UrlFieldHost, &HostLength);
  if (Host == nullptr) return Refuse(EFI_INVALID_PARAMETER, "the URL has no host");
  Out->Ipv6 = Host[0] == '[';
  for (UINTN I = 0; I < HostLength; I++) {
    const BOOLEAN Bracket = Host[I] == '[' || Host[I] == ']';
    // Brackets may stand only at the two ends of a host that begins with one. "[::1" passes this
    // loop and is caught by the check of the last character below.
    if (Bracket && !(Out->Ipv6 && (I == 0 || I + 1 == HostLength))) {
      return Refuse(EFI_INVALID_PARAMETER, "a bracket of the host has no pair");
    }
  }
  if (Out->Ipv6) {
    EFI_IPv6_ADDRESS Address;
    if (HostLength < 2 || Host[HostLength - 1] != ']') {
      return Refuse(EFI_INVALID_PARAMETER, "a bracket of the host has no pair");
    }
    // Address is only a test of the literal; the text is what is kept. "[::1]" has HostLength 5,
    // and 3 characters are copied from behind the bracket.
    if (EFI_ERROR(GetIpv6FromUrl(Out->Text, Parser, &Address))) {
      return Refuse(EFI_INVALID_PARAMETER, "the host is not an IPv6 address");
    }
    Out->Host = CopyText(Host + 1, HostLength - 2);
  } else {
    CHAR8 *Decoded = nullptr;
    EFI_STATUS Status = GetHostFromUrl(Out->Text, Parser, &Decoded);
    if (Status == EFI_OUT_OF_RESOURCES) return Refuse(Status, "");
    if (EFI_ERROR(Status)) return Refuse(EFI_INVALID_PARAMETER, "the host is malformed");
    // The decoded host is pool that Out now owns, and ReleaseTargetUrl frees it.
    Out->Host = Decoded;
  }
  if (Out->Host == nullptr) return Refuse(EFI_OUT_OF_RESOURCES, "");

  // The number is checked and then dropped, because Authority carries the port as it was written.
  UINT16 Port = 0;
  if (UrlHasField(Parser, UrlFieldPort) &&
      (EFI_ERROR(GetPortFromUrl(Out->Text, Parser, &Port)) || Port == 0)) {
    return Refuse(EFI_INVALID_PARAMETER, "the port is not a number from 1 to 65535");
  }

  UINTN AuthorityLength = 0;
  const CHAR8 *Authority = AuthorityText(Out->Text, Parser, &AuthorityLength);
  Out->Authority = CopyText(Authority, AuthorityLength);
  if (Out->Authority == nullptr || EFI_ERROR(FillTarget(Out->Text, Parser, Out))) {
    return Refuse(EFI_OUT_OF_RESOURCES, "");
  }
  return EFI_SUCCESS;
}

// Refuse can come here before every text is allocated, so this relies on FreePool accepting NULL.
// Clearing the record afterwards keeps a second release from freeing the same texts again.
VOID ReleaseTargetUrl(TargetUrl *Url) {
  FreePool(Url->Wide);
  FreePool(Url->Text);
  FreePool(Url->Host);
  FreePool(Url->Authority);
  FreePool(Url->Target);
  *Url = TargetUrl{};
}

}  // namespace quilvane::efi_fetch
