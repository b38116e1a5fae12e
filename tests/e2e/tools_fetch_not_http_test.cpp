// Both callers meet a reply that is not HTTP the same way: the driver's header call fails with
// EFI_PROTOCOL_ERROR, and each says so in those words, writes nothing and fails (the command
// with curl 7.88's exit 1 for "HTTP/1.1 OK", "ICY 200 OK", "XTTP/1.1 200 OK" and "hello\n").
#include "tests/e2e/efi_fetch_fixture.h"
#include "tests/e2e/fetch_command_fixture.h"
#include "tests/e2e/header_failure_service.h"
#include "tools/fetcher.h"

namespace quilvane::test {
namespace {

class NotHttpFetcherTest : public HostTest {
 protected:
  void TearDown() override {
    Service.reset();
    HostTest::TearDown();
    if (!Dir.empty()) fs::remove_all(Dir);
  }
  fs::path Dir = fs::temp_directory_path() / ("quilvane-not-http-" + std::to_string(getpid()));
  std::unique_ptr<HeaderFailureService> Service;
};

TEST_F(NotHttpFetcherTest, TheCommandSaysTheReplyIsNotHttpAndExits1) {
  Service = std::make_unique<HeaderFailureService>(EFI_PROTOCOL_ERROR);
  fs::create_directories(Dir);
  { std::ofstream(Dir / "kept") << "old"; }
  tools::FetchOptions Options;
  Options.Urls = {"http://127.0.0.1:8080/x"};
  Options.OutputFiles = {(Dir / "kept").string()};
  Options.Silent = true;
  Options.ShowError = true;
  testing::internal::CaptureStderr();
  int Exit = -1;
  {
    tools::Fetcher Fetcher(Options, gBS, Service->NewChild());
    Exit = Fetcher.Run();
  }
  const std::string Err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Exit, 1) << Err;
  EXPECT_EQ(Err,
            "quilvane: http://127.0.0.1:8080/x: the server's reply is not HTTP "
            "(EFI_PROTOCOL_ERROR)\n");
  EXPECT_EQ(Service->HeaderCalls(), 1u) << "no retry";
  std::ifstream In(Dir / "kept");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(In), {}), "old");
}

TEST_F(EfiFetchTest, SaysTheReplyIsNotHttpAndKeepsNoFile) {
  // The driver's service goes, and one that fails every header call takes its place.
  ASSERT_EQ(Driver->Unload(), EFI_SUCCESS);
  Driver.reset();
  Connected = false;
  HeaderFailureService Service(EFI_PROTOCOL_ERROR);
  std::ofstream(Dir / "volume" / "kept.img") << "the good image";
  const AppRun R =
      Run("QuilvaneFetch.efi -o kept.img -o new.img http://127.0.0.1:8080/a "
          "http://127.0.0.1:8080/b");
  EXPECT_EQ(R.Status, EFI_PROTOCOL_ERROR) << R.Console;
  EXPECT_TRUE(Contains(R.Console,
                       "QuilvaneFetch: http://127.0.0.1:8080/a: the server's reply is not HTTP "
                       "(EFI_PROTOCOL_ERROR)"))
      << R.Console;
  EXPECT_EQ(Read("kept.img"), "the good image");
  EXPECT_FALSE(Exists("new.img"));
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir / "volume"), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace quilvane::test
