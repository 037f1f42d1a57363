// The update's resumable download against a loopback release server: resuming with Range, a server
// that ignores it, a 416 that hands the file on disk over, a cut body, an endless body stopped at
// the cap, and a changed byte that fails the signature check.
#include "app/commands/update_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/programs/release_feed.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_signing_key.h"

namespace lanternwick {
namespace {

using testing::FakeAnswer;
using testing::FakeFrame;

constexpr char kVersion[] = "0.7.174";

class UpdateDownloadTest : public ::testing::Test {
 protected:
  UpdateDownloadTest() {
    runtime_ = std::move(AsyncRuntime::start({.worker_threads = 1})).value();
    fake_ = std::make_unique<testing::FakeProvider>(*runtime_);
    client_ = *HttpClient::create();
    update_ = UpdateDownload{kVersion, fake_->base_url() + "/orvane-lanternwick-0.7.174.tar.gz",
                             key_.sign(kVersion, archive_)};
    part_ = folder_ / update_partial_file_name(kVersion, update_.url);
  }

  Result<std::string> download(uint64_t cap = kUpdateArchiveLimit) {
    UpdateDownloadOptions options{key_.public_base64(), cap};
    return runtime_->block_on(download_update_resumable(client_, folder_, update_, options));
  }

  static FakeAnswer body(int status, std::string bytes, HttpHeaders headers = {}) {
    FakeAnswer answer;
    answer.status = status;
    answer.headers = std::move(headers);
    answer.frames.push_back(FakeFrame{std::move(bytes)});
    answer.content_length = true;
    return answer;
  }

  void write_part(const std::string& bytes) {
    std::filesystem::create_directories(folder_);
    std::ofstream(part_, std::ios::binary) << bytes;
  }

  testing::TempDir dir_;
  std::filesystem::path folder_ = dir_.path() / "updates";
  std::unique_ptr<AsyncRuntime> runtime_;
  std::unique_ptr<testing::FakeProvider> fake_;
  std::shared_ptr<HttpClient> client_;
  testing::UpdateSigningKey key_;
  std::string archive_ = std::string(3000, 'a') + "the archive";
  UpdateDownload update_;
  std::filesystem::path part_;
};

TEST_F(UpdateDownloadTest, ACutAttemptKeepsItsPartAndTheNextResumesWithRange) {
  // What a cut attempt left: the first 1000 bytes.
  write_part(archive_.substr(0, 1000));
  fake_->enqueue(body(206, archive_.substr(1000), {{"content-range", "bytes 1000-3010/3011"}}));
  auto done = download();
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(*done, archive_);
  EXPECT_FALSE(std::filesystem::exists(part_));
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.first("range").value_or(""), "bytes=1000-");
}

TEST_F(UpdateDownloadTest, ServerAnswersDecideHowThePartialFileGoesOn) {
  // A server that ignores Range starts the file again.
  write_part("stale bytes");
  fake_->enqueue(body(200, archive_));
  ASSERT_TRUE(download().ok());

  // A body shorter than its announced total is a failed attempt that keeps what came.
  fake_->enqueue(body(206, archive_.substr(5, 100), {{"content-range", "bytes 5-3010/3011"}}));
  write_part(archive_.substr(0, 5));
  EXPECT_EQ(download().message(), kUpdateDownloadFailed);
  EXPECT_EQ(std::filesystem::file_size(part_), 105u);

  // A file already whole: 416 hands it over without a body.
  write_part(archive_);
  fake_->enqueue(body(416, ""));
  ASSERT_TRUE(download().ok());

  // A 206 to a request without Range is refused.
  fake_->enqueue(body(206, archive_));
  EXPECT_EQ(download().message(), kUpdateDownloadFailed);
}

TEST_F(UpdateDownloadTest, AnEndlessBodyStopsAtTheCapAndLeavesNoPartialFile) {
  FakeAnswer endless;
  endless.generate = [] { return std::optional<std::string>(std::string(4096, 'x')); };
  fake_->enqueue(std::move(endless));
  EXPECT_EQ(download(/*cap=*/64 * 1024).message(), kUpdateDownloadFailed);
  EXPECT_FALSE(std::filesystem::exists(part_));
  // An announced length past the cap is refused before a byte is written.
  fake_->enqueue(body(200, std::string(70 * 1024, 'y')));
  EXPECT_EQ(download(/*cap=*/64 * 1024).message(), kUpdateDownloadFailed);
  EXPECT_FALSE(std::filesystem::exists(part_));
}

// The partial file is an ordinary file of the process: 0666 less the umask, seen while it is written.
TEST_F(UpdateDownloadTest, ThePartialFileIsCreatedWithTheUsualMode) {
  const mode_t old_mask = ::umask(022);
  std::optional<std::filesystem::perms> seen;
  FakeAnswer slow;
  slow.generate = [&]() -> std::optional<std::string> {
    std::error_code ec;
    if (std::filesystem::file_size(part_, ec) > 0 && !ec) {
      seen = std::filesystem::status(part_).permissions();
      return std::nullopt;
    }
    return std::string(4096, 'x');
  };
  fake_->enqueue(std::move(slow));
  EXPECT_FALSE(download().ok());  // a body made up on the spot fails the signature check
  ::umask(old_mask);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, static_cast<std::filesystem::perms>(0644));
}

TEST_F(UpdateDownloadTest, OneChangedByteFailsTheSignatureAndTheFileIsDiscarded) {
  std::string changed = archive_;
  changed[10] ^= 1;
  fake_->enqueue(body(200, changed));
  auto failed = download();
  EXPECT_EQ(failed.message(), kUpdateSignatureFailed);
  EXPECT_EQ(failed.code(), kSignatureFailedCode);
  EXPECT_FALSE(std::filesystem::exists(part_));
}

TEST_F(UpdateDownloadTest, OtherPartialFilesOfTheFolderAreRemoved) {
  std::filesystem::create_directories(folder_);
  for (const char* name : {"0.7.170-0000000000000000.part", "...part", ".part", "notes.txt"}) {
    std::ofstream(folder_ / name) << "x";
  }
  fake_->enqueue(body(200, archive_));
  ASSERT_TRUE(download().ok());
  EXPECT_FALSE(std::filesystem::exists(folder_ / "0.7.170-0000000000000000.part"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "...part"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / ".part"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "notes.txt"));
}

}  // namespace
}  // namespace lanternwick
