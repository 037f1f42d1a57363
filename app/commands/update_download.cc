#include "app/commands/update_download.h"

#include <charconv>
#include <system_error>

#include "async/blocking.h"
#include "base/update_signature.h"
#include "core/files/private_storage.h"
#include "core/log/event_log.h"
#include "core/programs/release_feed.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

uint64_t length_of(const std::filesystem::path& file) {
  auto facts = platform::file_status(file.string());
  return facts.ok() ? facts->size : 0;
}

// Every other ".part" file of the folder; a name whose only full stop is its first has no
// extension. Failures are ignored.
void remove_stale_parts(const std::filesystem::path& folder, const std::filesystem::path& keep) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "part" || entry.path() == keep) continue;
    (void)platform::remove_file(entry.path().string());
  }
}

// The total after the last slash of a "content-range" of printable ASCII and tabs; none when it
// is no decimal number (an asterisk included).
std::optional<uint64_t> content_range_total(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    if (c != '\t' && (c < ' ' || c > '~')) return std::nullopt;
  }
  std::string_view total = header->substr(header->rfind('/') == std::string_view::npos ? 0 : header->rfind('/') + 1);
  if (!total.empty() && total.front() == '+') total.remove_prefix(1);
  uint64_t n = 0;
  auto [end, code] = std::from_chars(total.data(), total.data() + total.size(), n);
  if (total.empty() || code != std::errc() || end != total.data() + total.size()) return std::nullopt;
  return n;
}

std::optional<uint64_t> content_length(const HttpHeaders& headers) {
  auto value = headers.first("content-length");
  if (!value) return std::nullopt;
  uint64_t n = 0;
  auto [end, code] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (value->empty() || code != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

using Attempt = UpdateAnswerPlan::Step;

struct Transfer {
  std::shared_ptr<HttpClient> client;
  std::filesystem::path part;
  const UpdateDownload& update;
  const UpdateDownloadOptions& options;
};

// Steps from the request to a file on disk that the answer calls complete.
Task<Attempt> transfer(const Transfer& t) {
  const uint64_t offset = run_blocking([&] { return length_of(t.part); });
  if (offset > t.options.max_bytes) co_return Attempt::too_large;
  ClientRequest request;
  request.url = t.update.url;
  request.headers.add("user-agent", "orvane-lanternwick-updater");
  request.headers.add("accept", "application/octet-stream");
  if (offset > 0) request.headers.add("range", "bytes=" + std::to_string(offset) + "-");
  request.deadline = std::chrono::steady_clock::now() + t.options.limit;
  auto opened = co_await t.client->open(std::move(request));
  if (!opened.ok()) co_return Attempt::failed;
  std::unique_ptr<ResponseStream> stream = std::move(*opened);

  const UpdateAnswerPlan plan = plan_update_answer(stream->status(), stream->headers(), offset, t.options.max_bytes);
  if (plan.step != Attempt::write) co_return plan.step;
  const bool append = plan.append;
  const std::optional<uint64_t> expected = plan.expected;

  platform::OpenOptions how;
  how.access = platform::Access::write;
  how.create = true;
  how.append = append;
  how.truncate = !append;
  how.follow_links = false;
  how.mode = 0666;  // the public signed archive, in the owner's own folder
  auto file = run_blocking([&] { return platform::open_file(t.part.string(), how); });
  if (!file.ok()) co_return Attempt::failed;
  uint64_t written = append ? offset : 0;
  for (;;) {
    Result<BodyFrame> frame = co_await stream->next();
    if (!frame.ok()) co_return Attempt::failed;
    if (frame->empty()) break;
    written += frame_size(*frame);
    // The cap holds whatever the answer announced: the frame that passes it is never written.
    if (written > t.options.max_bytes) co_return Attempt::too_large;
    const bool saved = run_blocking([&] {
      for (std::string_view piece : *frame) {
        if (!platform::write_all(file->get(), piece).ok()) return false;
      }
      return true;
    });
    if (!saved) co_return Attempt::failed;
  }
  const uint64_t length = run_blocking([&] { return length_of(t.part); });
  if (expected && *expected != length) co_return Attempt::failed;
  co_return Attempt::complete;
}

}  // namespace

UpdateAnswerPlan plan_update_answer(int status, const HttpHeaders& headers, uint64_t offset, uint64_t max_bytes) {
  UpdateAnswerPlan plan;
  if (status == 206 && offset > 0) {
    plan.append = true;
    plan.expected = content_range_total(headers.first("content-range"));
  } else if (status == 416 && offset > 0) {
    plan.step = Attempt::complete;
    return plan;
  } else if (status == 200) {
    plan.expected = content_length(headers);
  } else {
    plan.step = Attempt::failed;
    return plan;
  }
  plan.step = plan.expected && *plan.expected > max_bytes ? Attempt::too_large : Attempt::write;
  return plan;
}

Task<Result<std::string>> download_update_resumable(std::shared_ptr<HttpClient> client, std::filesystem::path folder,
                                                    UpdateDownload update, UpdateDownloadOptions options) {
  const std::filesystem::path part = folder / update_partial_file_name(update.version, update.url);
  const uint64_t from = run_blocking([&] {
    remove_stale_parts(folder, part);
    return length_of(part);
  });
  log_event("update_download", {{"outcome", from == 0 ? "started" : "resumed"}, {"from", from}});
  Attempt attempt = Attempt::failed;
  if (client && run_blocking([&] { return ensure_private_dir(folder.string()); }).ok()) {
    // Named, not a temporary of the await: this compiler may destroy such a temporary twice.
    const Transfer what{client, part, update, options};
    attempt = co_await transfer(what);
  }
  if (attempt != Attempt::complete) {
    const uint64_t bytes = run_blocking([&] {
      const uint64_t length = length_of(part);
      if (attempt == Attempt::too_large) (void)platform::remove_file(part.string());
      return length;
    });
    if (std::chrono::steady_clock::now() < options.task_deadline) {
      log_event("update_download", {{"outcome", "partial"}, {"bytes", bytes}});
    }
    co_return Error{kUpdateDownloadFailed};
  }
  // The file on disk is within the cap: every write above kept it there.
  co_return run_blocking([&]() -> Result<std::string> {
    const uint64_t length = length_of(part);
    if (length > options.max_bytes) {
      (void)platform::remove_file(part.string());
      log_event("update_download", {{"outcome", "partial"}, {"bytes", length}});
      return Error{kUpdateDownloadFailed};
    }
    platform::OpenOptions how;
    how.follow_links = false;
    auto file = platform::open_file(part.string(), how);
    if (!file.ok()) return Error{kUpdateDownloadFailed};
    auto bytes = platform::read_up_to(file->get(), options.max_bytes + 1);
    if (!bytes.ok() || bytes->size() > options.max_bytes) return Error{kUpdateDownloadFailed};
    if (!verify_update_signature(options.public_key, update.version, *bytes, update.signature).ok()) {
      (void)platform::remove_file(part.string());
      return Error{kUpdateSignatureFailed, kSignatureFailedCode};
    }
    (void)platform::remove_file(part.string());
    log_event("update_download", {{"outcome", "done"}, {"bytes", length}});
    return std::move(*bytes);
  });
}

Task<Result<std::string>> download_update_in_memory(std::shared_ptr<HttpClient> client, UpdateDownload update,
                                                    UpdateDownloadOptions options) {
  log_event("update_download", {{"outcome", "started"}});
  if (!client) co_return Error{kUpdateDownloadFailed};
  ClientRequest request;
  request.url = update.url;
  request.headers.add("user-agent", "orvane-lanternwick-updater");
  request.headers.add("accept", "application/octet-stream");
  request.deadline = std::chrono::steady_clock::now() + options.limit;
  request.body_limit = static_cast<size_t>(options.max_bytes);
  auto answer = co_await client->send(std::move(request));
  if (!answer.ok() || answer->status < 200 || answer->status > 299) co_return Error{kUpdateDownloadFailed};
  std::string bytes = std::move(answer->body);
  if (!verify_update_signature(options.public_key, update.version, bytes, update.signature).ok()) {
    co_return Error{kUpdateSignatureFailed, kSignatureFailedCode};
  }
  log_event("update_download", {{"outcome", "done"}});
  co_return bytes;
}

}  // namespace lanternwick
