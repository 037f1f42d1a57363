// The download of an update's archive into a partial file that survives a cut attempt, so the next
// attempt asks the release server only for the rest (an open-ended Range). A 206 continues the
// file, a 416 to a resumed request takes the file on disk as complete, a 200 starts it again. No
// attempt writes more than the size cap: a body that runs past it (an endless or outsized answer)
// ends the attempt and the partial file is removed, so nothing unbounded ever reaches the disk or
// memory. A complete file is read once and its signature checked; a failed check removes it.
// Every attempt writes "update_download" events: "started" or "resumed" (with "from"), then
// "partial" (with "bytes") for a failed attempt or "done" (with "bytes").
// Thread-safety: one download at a time per folder (the update task's); file work is done through
// the blocking bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/http/http_client.h"

namespace lanternwick {

inline constexpr char kUpdateDownloadFailed[] = "Could not download the update. Lanternwick tries again within the hour.";
inline constexpr char kUpdateSignatureFailed[] =
    "The downloaded update did not pass its signature check and was discarded. Lanternwick tries again within the "
    "hour.";
inline constexpr char kSignatureFailedCode[] = "signature_failed";
// The largest archive an update may have (the unpacker's own limit).
inline constexpr uint64_t kUpdateArchiveLimit = uint64_t{512} << 20;

struct UpdateDownload {
  std::string version;
  std::string url;
  std::string signature;  // standard Base64, of the release manifest
};

struct UpdateDownloadOptions {
  std::string public_key;  // standard Base64, the build's release key
  uint64_t max_bytes = kUpdateArchiveLimit;
  std::chrono::seconds limit = std::chrono::seconds(900);
  // The bound of the task that downloads: a download cut by it writes no line of its own, the
  // task tells where it stopped.
  std::chrono::steady_clock::time_point task_deadline = std::chrono::steady_clock::time_point::max();
};

// How an attempt goes on from its answer's status and fields, with `offset` bytes already in the
// partial file: a 206 to a resumed request continues the file (its "content-range" total, when a
// decimal number, is the length it must reach), a 416 to one takes the file on disk as complete,
// a 200 starts it again (its "content-length", when a decimal number, is the length it must
// reach), and anything else fails. A length told above `max_bytes` is too large before a byte is
// written.
struct UpdateAnswerPlan {
  enum class Step { write, complete, failed, too_large };
  Step step = Step::failed;
  bool append = false;               // write: continue the partial file
  std::optional<uint64_t> expected;  // write: the length the finished file must have, when told
};
UpdateAnswerPlan plan_update_answer(int status, const HttpHeaders& headers, uint64_t offset, uint64_t max_bytes);

// The verified archive, or one of the two texts (the signature failure with the code
// "signature_failed"). `folder` is made private first; other ".part" files in it are removed.
Task<Result<std::string>> download_update_resumable(std::shared_ptr<HttpClient> client, std::filesystem::path folder,
                                                    UpdateDownload update, UpdateDownloadOptions options);

// Without a download folder: the archive fetched whole into memory (one attempt, nothing kept on
// disk), then its signature checked. Writes "update_download" "started", and "done" (with "bytes")
// on success; answers the same two texts.
Task<Result<std::string>> download_update_in_memory(std::shared_ptr<HttpClient> client, UpdateDownload update,
                                                    UpdateDownloadOptions options);

}  // namespace lanternwick
