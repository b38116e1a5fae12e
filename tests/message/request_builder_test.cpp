/*
 * Checks how BuildRequestMessage turns an EFI_HTTP_MESSAGE into request bytes, which input it
 * refuses, and what it leaves in its outputs on failure. The first fixture swaps the
 * LocateProtocol entry of the boot services table for one that hands out a fake, so the header
 * block comes from a Build function that also records its calls. Tests steer the fake through its
 * status fields and vary one prepared GET message. The last fixture runs the same builder against
 * the host platform's own utilities protocol. Both fixtures patch a shared table, so each puts the
 * saved pointer back in TearDown.
 */
#include "message/request_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/memory.h"
#include "host/services/services.h"
#include "tests/support/host_test.h"

namespace quilvane::test {
namespace {

// A utilities protocol of the test's own, reached through a LocateProtocol of the test's own,
// so that the bytes around the header block are checked against a block the test knows.
struct FakeUtilities {
  // Must stay the first member: FakeLocateProtocol hands out its address, and FakeBuild casts that
  // address back to the whole FakeUtilities.
  EFI_HTTP_UTILITIES_PROTOCOL Protocol;
  EFI_STATUS BuildStatus = EFI_SUCCESS;
  // Makes FakeBuild return BuildStatus without writing either output, the case of a protocol that
  // reports success yet delivers no block.
  bool ReturnNoMessage = false;
  int BuildCalls = 0;
  // Keeps the pointers themselves, not copies of the headers, so a test can tell whether the
  // caller's own entries were passed on.
  std::vector<EFI_HTTP_HEADER *> SeenAppendList;
};

// The functions in the boot services table get no test context, so the fixture publishes its fake
// here from SetUp until TearDown.
FakeUtilities *gFake = nullptr;
EFI_STATUS gLocateStatus = EFI_SUCCESS;

// Joins each entry as name, colon, space, value and CR LF, then adds an empty line: Host with
// value h gives "Host: h\r\n\r\n", 11 bytes. The seed and delete arguments have to be empty, since
// the block is to come from the append list alone.
EFI_STATUS EFIAPI FakeBuild(EFI_HTTP_UTILITIES_PROTOCOL *This, UINTN SeedMessageSize,
                            VOID *SeedMessage, UINTN DeleteCount, CHAR8 *DeleteList[],
                            UINTN AppendCount, EFI_HTTP_HEADER *AppendList[], UINTN *NewMessageSize,
                            VOID **NewMessage) {
  FakeUtilities *Fake = reinterpret_cast<FakeUtilities *>(This);
  Fake->BuildCalls++;
  EXPECT_EQ(SeedMessageSize, 0u);
  EXPECT_EQ(SeedMessage, nullptr);
  EXPECT_EQ(DeleteCount, 0u);
  EXPECT_EQ(DeleteList, nullptr);
  // Recorded before the status checks, so the list is known even for a call that is set to fail.
  Fake->SeenAppendList.assign(AppendList, AppendList + AppendCount);
  if (EFI_ERROR(Fake->BuildStatus)) return Fake->BuildStatus;
  if (Fake->ReturnNoMessage) return Fake->BuildStatus;
  std::string Block;
  for (UINTN I = 0; I < AppendCount; I++) {
    Block += std::string(AppendList[I]->FieldName) + ": " + AppendList[I]->FieldValue + "\r\n";
  }
  Block += "\r\n";
  VOID *Out = nullptr;
  // The fake never frees this buffer; that falls to the caller of Build. In the test that refuses
  // allocations one by one, this is the second of three.
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Block.size(), &Out);
  if (EFI_ERROR(Status)) return Status;
  std::memcpy(Out, Block.data(), Block.size());
  *NewMessage = Out;
  *NewMessageSize = Block.size();
  return Fake->BuildStatus;
}

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  // Checked ahead of the GUID, so a test can make the lookup itself fail whatever is asked for.
  if (EFI_ERROR(gLocateStatus)) return gLocateStatus;
  if (!GuidEquals(*Protocol, gEfiHttpUtilitiesProtocolGuid)) return EFI_NOT_FOUND;
  *Interface = &gFake->Protocol;
  return EFI_SUCCESS;
}

class RequestBuilderTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Fake_.Protocol.Build = FakeBuild;
    gFake = &Fake_;
    gLocateStatus = EFI_SUCCESS;
    SavedLocate_ = gBS->LocateProtocol;
    gBS->LocateProtocol = FakeLocateProtocol;
  }
  void TearDown() override {
    gBS->LocateProtocol = SavedLocate_;
    gFake = nullptr;
    HostTest::TearDown();
  }

  // Builds and returns the bytes; the status goes to Status.
  std::string Build(EFI_HTTP_MESSAGE &Message, const CHAR8 *Target, EFI_STATUS &Status) {
    CHAR8 *Out = nullptr;
    UINTN Size = 0;
    Status = BuildRequestMessage(&Message, Target, &Out, &Size);
    // A missing message and an empty one both come back as "", so the tests look at Status as
    // well.
    if (Out == nullptr) return "";
    std::string Bytes(Out, Size);
    FreePool(Out);
    return Bytes;
  }

  EFI_HTTP_HEADER Headers_[2] = {{const_cast<CHAR8 *>("Host"), const_cast<CHAR8 *>("h")},
                                 {const_cast<CHAR8 *>("Accept"), const_cast<CHAR8 *>("*/*")}};
  EFI_HTTP_REQUEST_DATA Request_{HttpMethodGet, const_cast<CHAR16 *>(u"http://h/index.html")};
  // Points into Request_ and Headers_, so a change to either shows in the next build. The count of
  // 1 sends Host alone; tests that want the second header raise it to 2.
  EFI_HTTP_MESSAGE Message_{{&Request_}, 1, Headers_, 0, nullptr};
  FakeUtilities Fake_;
  EFI_LOCATE_PROTOCOL SavedLocate_ = nullptr;
};

TEST_F(RequestBuilderTest, WritesRequestLineThenTheBuiltHeaderBlock) {
  EFI_STATUS Status;
  std::string Bytes = Build(Message_, "/index.html", Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  const std::string Block = "Host: h\r\n\r\n";
  EXPECT_EQ(Bytes, "GET /index.html HTTP/1.1\r\n" + Block);
  // The request line takes 26 bytes: 3 for GET, a space, 11 for the target, a space, 8 for the
  // version and 2 for CR LF.
  EXPECT_EQ(Bytes.size(), 26 + Block.size());
  ASSERT_EQ(Fake_.SeenAppendList.size(), 1u);
  EXPECT_EQ(Fake_.SeenAppendList[0], &Headers_[0]) << "the caller's entries, in order";
}

TEST_F(RequestBuilderTest, PicksTheMethodWordOrRefusesTheMethod) {
  struct Case {
    UINT32 Method;
    const char *Word;  // nullptr: refused
  };
  const Case kCases[] = {
      {HttpMethodGet, "GET"},       {HttpMethodPost, "POST"},     {HttpMethodPatch, "PATCH"},
      {HttpMethodHead, "HEAD"},     {HttpMethodPut, "PUT"},       {HttpMethodDelete, "DELETE"},
      {HttpMethodOptions, nullptr}, {HttpMethodConnect, nullptr}, {HttpMethodTrace, nullptr},
      {HttpMethodMax, nullptr},     {0xFFFFFFFFu, nullptr}};
  Message_.HeaderCount = 2;
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Method);
    std::memcpy(&Request_.Method, &C.Method, sizeof(UINT32));  // as a C caller stores it
    // A non-null value that is never followed; it makes visible whether the builder clears the
    // pointer.
    CHAR8 *Out = reinterpret_cast<CHAR8 *>(1);
    UINTN Size = 77;
    EFI_STATUS Status = BuildRequestMessage(&Message_, "*", &Out, &Size);
    if (C.Word == nullptr) {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
      // Unlike the refusals in RefusalsLeaveTheOutputsAlone, an unsupported method clears the
      // message pointer while the size keeps its old value.
      EXPECT_EQ(Out, nullptr) << "the message pointer is null afterwards";
      EXPECT_EQ(Size, 77u);
      continue;
    }
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(std::string(Out, Size),
              std::string(C.Word) + " * HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n");
    FreePool(Out);
  }
}

TEST_F(RequestBuilderTest, AppendsTheBodyWhenThereIsOne) {
  char Body[] = "a=1&b=\x00\xFF";
  Message_.Body = Body;
  // Six characters, a NUL and 0xFF. The count leaves out the literal's own terminator, and a copy
  // that stopped at a NUL would lose the last two bytes.
  Message_.BodyLength = 8;
  Request_.Method = HttpMethodPost;
  EFI_STATUS Status;
  std::string Bytes = Build(Message_, "/f", Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Bytes, "POST /f HTTP/1.1\r\nHost: h\r\n\r\n" + std::string(Body, 8));

  Message_.Body = nullptr;  // the body follows later in body-only messages
  // A length of 1 GiB beside a null body has to be ignored; counted in, it would make the build
  // fail or push the high-water mark far beyond the 1 MiB checked below.
  Message_.BodyLength = 1u << 30;
  Bytes = Build(Message_, "/f", Status);
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Bytes, "POST /f HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_LT(HostPool().HighWaterBytes(), 1u << 20) << "no room is reserved for an absent body";
}

TEST_F(RequestBuilderTest, BodyOnlyMessagesAreTheBodyAlone) {
  char Body[] = "more";
  // No request data, no headers and a body that is present make a body-only message; the target
  // may then be null.
  EFI_HTTP_MESSAGE Message{{nullptr}, 0, nullptr, 4, Body};
  EFI_STATUS Status;
  EXPECT_EQ(Build(Message, nullptr, Status), "more");
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Fake_.BuildCalls, 0);

  // Each step breaks one condition and mends it before the next: no length, then a header without
  // request data, then no body pointer.
  Message.BodyLength = 0;
  EXPECT_EQ(Build(Message, nullptr, Status), "");
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  Message.BodyLength = 4;
  Message.HeaderCount = 1;
  Message.Headers = Headers_;
  EXPECT_EQ(Build(Message, nullptr, Status), "");
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  Message.HeaderCount = 0;
  Message.Body = nullptr;
  EXPECT_EQ(Build(Message, nullptr, Status), "");
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << "nothing to send";
}

TEST_F(RequestBuilderTest, RefusalsLeaveTheOutputsAlone) {
  CHAR8 Sentinel = 0;
  CHAR8 *Out = &Sentinel;
  UINTN Size = 77;
  auto Expect = [&](EFI_HTTP_MESSAGE *Message, const CHAR8 *Target, EFI_STATUS Want) {
    EXPECT_EQ(BuildRequestMessage(Message, Target, &Out, &Size), Want);
    EXPECT_EQ(Out, &Sentinel);
    EXPECT_EQ(Size, 77u);
  };
  EXPECT_EQ(BuildRequestMessage(nullptr, "/", &Out, &Size), EFI_INVALID_PARAMETER);
  // Null outputs cannot go through Expect, which always passes &Out and &Size.
  EXPECT_EQ(BuildRequestMessage(&Message_, "/", nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BuildRequestMessage(&Message_, "/", &Out, nullptr), EFI_INVALID_PARAMETER);
  Expect(&Message_, nullptr, EFI_INVALID_PARAMETER);
  Message_.HeaderCount = 0;
  Expect(&Message_, "/", EFI_INVALID_PARAMETER);
  Message_.HeaderCount = 1;
  Message_.Headers = nullptr;
  Expect(&Message_, "/", EFI_INVALID_PARAMETER);
  Message_.Headers = Headers_;
  // So far the arguments alone decide, so Build must not have been reached.
  EXPECT_EQ(Fake_.BuildCalls, 0);

  gLocateStatus = EFI_NOT_FOUND;
  Expect(&Message_, "/", EFI_NOT_FOUND);
  gLocateStatus = EFI_SUCCESS;

  Fake_.BuildStatus = EFI_DEVICE_ERROR;
  Expect(&Message_, "/", EFI_DEVICE_ERROR);
  Fake_.BuildStatus = EFI_SUCCESS;
  Fake_.ReturnNoMessage = true;
  // The outputs stay untouched despite the success, so only a caller that set Out to null
  // beforehand can tell that no message was made.
  Expect(&Message_, "/", EFI_SUCCESS);  // Build's own status, and nothing to send
}

// The builder checks the fields itself: a platform's Build that lets a CR LF through must not
// get the chance to.
TEST_F(RequestBuilderTest, FieldsThatAreNoHeaderLineAreRefusedBeforeBuild) {
  const struct {
    const char *Name;
    const char *Value;
  } kRefused[] = {
      {"X-A", "1\r\nX-Forged: 2"},
      {"X-A", "1\n"},
      {"X-A", "\x7F"},
      {"", "1"},
      {"X A", "1"},
      {"X:A", "1"},
      {"X\r\n", "1"},
      {nullptr, "1"},
      {"X-A", nullptr},
  };
  for (const auto &Case : kRefused) {
    SCOPED_TRACE(Case.Name != nullptr ? Case.Name : "(null)");
    // Entry 0 stays valid, so checking only the first header would not be enough to pass.
    Headers_[1] = {const_cast<CHAR8 *>(Case.Name), const_cast<CHAR8 *>(Case.Value)};
    Message_.HeaderCount = 2;
    EFI_STATUS Status;
    EXPECT_EQ(Build(Message_, "/", Status), "");
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(Fake_.BuildCalls, 0);
  // A tab and bytes from 0x80 up are allowed in a value and arrive unchanged; C3 A9 is one
  // accented letter in UTF-8.
  Headers_[1] = {const_cast<CHAR8 *>("X-Tab"), const_cast<CHAR8 *>("a\tb \xC3\xA9")};
  EFI_STATUS Status;
  EXPECT_EQ(Build(Message_, "/", Status),
            "GET / HTTP/1.1\r\nHost: h\r\nX-Tab: a\tb \xC3\xA9\r\n\r\n");
  EXPECT_EQ(Status, EFI_SUCCESS);
}

TEST_F(RequestBuilderTest, EveryRefusedAllocationIsReportedAndLeavesNothingBehind) {
  // Refuses the first allocation, then the second, and so on until a build gets through. With
  // three allocations that is at N = 4; a change in their number or order also moves the N == 3
  // case below.
  for (uint64_t N = 1;; N++) {
    SCOPED_TRACE(N);
    HostPool().FailNthAllocation(N);
    CHAR8 Sentinel = 0;
    CHAR8 *Out = &Sentinel;
    UINTN Size = 77;
    EFI_STATUS Status = BuildRequestMessage(&Message_, "/", &Out, &Size);
    HostPool().FailNthAllocation(0);
    if (Status == EFI_SUCCESS) {
      FreePool(Out);
      EXPECT_GE(N, 4u) << "pointer array, header block and message were all refused once";
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    // At N = 2 the pointer array already exists, and at N = 3 the header block too, so a count of
    // zero shows that the builder released them.
    EXPECT_EQ(HostPool().OutstandingCount(), 0u);
    // Only the message buffer's refusal touches the output.
    if (N == 3) {
      EXPECT_EQ(Out, nullptr);
    } else {
      EXPECT_EQ(Out, &Sentinel);
    }
  }
}

TEST_F(RequestBuilderTest, ABodyLengthThatCannotBeAllocatedIsRefusedBeforeAnyCopy) {
  char Body[4] = "abc";
  Message_.Body = Body;
  // The length fits in a UINTN, but 16 bytes of request line and 11 of header block do not fit on
  // top: a plain sum would wrap round to 18, a size the pool could grant, before a huge copy.
  Message_.BodyLength = ~static_cast<UINTN>(0) - 8;
  CHAR8 *Out = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(BuildRequestMessage(&Message_, "/", &Out, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Out, nullptr);
}

// The host platform's own utilities protocol: through the protocol database once the platform
// has one, else handed out by a LocateProtocol of the test's own.
EFI_STATUS EFIAPI LocateHostUtilities(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (!GuidEquals(*Protocol, gEfiHttpUtilitiesProtocolGuid)) return EFI_NOT_FOUND;
  *Interface = host::services::HttpUtilities();
  return EFI_SUCCESS;
}

class HostUtilitiesTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    SavedLocate_ = gBS->LocateProtocol;
    // A filled table entry means the services can be installed behind it. Otherwise the local
    // function takes the empty place and Services_ stays null.
    if (gBS->LocateProtocol != nullptr) {
      ASSERT_EQ(host::services::Install(Host(), Services_), EFI_SUCCESS);
    } else {
      gBS->LocateProtocol = LocateHostUtilities;
    }
  }
  void TearDown() override {
    // Runs on both paths, so success is expected even where SetUp installed nothing.
    EXPECT_EQ(host::services::Uninstall(Services_), EFI_SUCCESS);
    gBS->LocateProtocol = SavedLocate_;
    HostTest::TearDown();
  }

  std::unique_ptr<host::services::Services> Services_;
  EFI_LOCATE_PROTOCOL SavedLocate_ = nullptr;
};

TEST_F(HostUtilitiesTest, BuildsAWholeRequestWithThePlatformsHeaderBlock) {
  EFI_HTTP_HEADER Headers[] = {{const_cast<CHAR8 *>("Host"), const_cast<CHAR8 *>("h")},
                               {const_cast<CHAR8 *>("Content-Length"), const_cast<CHAR8 *>("2")}};
  EFI_HTTP_REQUEST_DATA Request{HttpMethodPut, const_cast<CHAR16 *>(u"http://h/f")};
  char Body[] = "ok";
  EFI_HTTP_MESSAGE Message{{&Request}, 2, Headers, 2, Body};
  CHAR8 *Out = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(BuildRequestMessage(&Message, "/f", &Out, &Size), EFI_SUCCESS);
  EXPECT_EQ(std::string(Out, Size), "PUT /f HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok");
  FreePool(Out);

  // A value that would forge a header line is refused by the platform, and nothing leaks.
  Headers[0].FieldValue = const_cast<CHAR8 *>("h\r\nX-Evil: 1");
  // Out still holds the address just freed; clearing it lets the null check below show that no
  // message came back.
  Out = nullptr;
  EFI_STATUS Status = BuildRequestMessage(&Message, "/f", &Out, &Size);
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Out, nullptr);
}

}  // namespace
}  // namespace quilvane::test
