// libFuzzer target: what another of the person's computers hands this one. The first byte picks
// the reader: the account hand-over file with its signature, a waiting hand-over offer's record,
// the settings bundle with its signature, the sender proof of the restricted ssh entry, the
// nonce file that proof checks against, or the entry's command line ("ssh-serve").
// Checks: every record read writes back to one that reads the same and writes again the same; a
// record signed here checks as signed by its key and as invalid once a byte it covers changes;
// a proof made here holds once and its replay is refused; one holds beside a nonce file exactly
// when the file is said to take proofs, and only a damaged file is set aside, kept whole; a command
// line split into words and quoted again splits into the same words.
#include "base/base64.h"
#include "base/ed25519.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "bench/fuzz/fuzz_support.h"
#include "core/accounts/handover_record.h"
#include "core/accounts/settings_signer.h"
#include "core/programs/remote_command.h"
#include "core/remote/serve_proof.h"
#include "core/sessions/handover_records.h"
#include "runtime/handlers/settings_bundle.h"
#include "runtime/service/ssh_serve.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'800'000'000;
const ManualClock kClock(kNow);
const auto kStarted = kClock.steady_now();
const std::string kSeed(32, 's');
const std::string kKey = base64_encode(*ed25519_public_key(kSeed));
constexpr char kPool[] = "seats";

Signature sign(std::string_view bytes) {
  return {kKey, base64_encode(*ed25519_sign(kSeed, bytes))};
}

// A record signed here checks as signed by this key; the same signature over other bytes does not.
void check_signing(const std::string& unsigned_bytes) {
  const Signature signature = sign(unsigned_bytes);
  SignatureCheck check = check_signature(unsigned_bytes, signature, kKey);
  if (check.state != "signed" || check.expected != true) fuzz::fail("a record signed here does not check", unsigned_bytes);
  std::string changed = unsigned_bytes;
  changed.push_back(' ');
  if (check_signature(changed, signature, std::nullopt).state != "invalid") {
    fuzz::fail("a signature holds over bytes it does not cover", unsigned_bytes);
  }
}

void check_account_handover(std::string_view input) {
  auto value = json::read_strict(input);
  if (!value.ok()) return;
  auto record = read_handover_document(*value);
  if (!record.ok()) return;
  (void)signature_error(check_signature(handover_signed_bytes(*record), record->signature, std::nullopt));
  (void)signature_error(check_signature(handover_signed_bytes(*record), record->signature, kKey));
  const std::string text = json::write_value(handover_to_json(*record));
  auto again = read_handover_document(*json::read_strict(text));
  if (!again.ok()) fuzz::fail("a hand-over written back does not read", text);
  if (json::write_value(handover_to_json(*again)) != text) fuzz::fail("a hand-over written back reads otherwise", text);
  if (handover_signed_bytes(*again) != handover_signed_bytes(*record)) fuzz::fail("the signed bytes of a hand-over move", text);
  check_signing(handover_signed_bytes(*record));
}

void check_offer(std::string_view input) {
  std::optional<HandoverOffer> offer = parse_handover(input);
  if (offer) {
    const std::string text = handover_record_text(*offer);
    std::optional<HandoverOffer> again = parse_handover(text);
    if (!again || !(*again == *offer)) fuzz::fail("a hand-over offer written back reads otherwise", text);
    if (handover_record_text(*again) != text) fuzz::fail("writing a hand-over offer again gives another text", text);
  }
  const fs::path data = fuzz::fresh_folder("data");
  fuzz::put_file(handovers_folder(data) / "ho-0123456789ab.json", input);
  (void)list_handovers(data);
  (void)read_handover_file(data, "ho-0123456789ab");
  (void)sweep_handovers(data, kNow);
}

void check_bundle(std::string_view input) {
  auto bundle = read_settings_bundle(input);
  if (!bundle.ok()) return;
  (void)signature_error(check_signature(unsigned_bundle_bytes(*bundle), bundle->signature, std::nullopt));
  (void)settings_bundle_value(*bundle);
  const std::string text = serialize_settings_bundle(*bundle);
  auto again = read_settings_bundle(text);
  if (!again.ok()) fuzz::fail("a settings bundle written back does not read", text);
  if (serialize_settings_bundle(*again) != text) fuzz::fail("a settings bundle written back reads otherwise", text);
  if (unsigned_bundle_bytes(*again) != unsigned_bundle_bytes(*bundle)) fuzz::fail("the signed bytes of a bundle move", text);
  (void)bundle_groups(*bundle, {});
  check_signing(unsigned_bundle_bytes(*bundle));
}

// The input's lines: the proof, the inner command line, and the rest as its standard input.
void check_proof(std::string_view input) {
  const size_t first = input.find('\n');
  const std::string_view proof = input.substr(0, first);
  const std::string_view rest = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
  const size_t second = rest.find('\n');
  const std::string_view line = rest.substr(0, second);
  const std::string_view stdin_text = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);
  const fs::path data = fuzz::fresh_folder("data");
  (void)verify_serve_proof(data, kKey, kPool, proof, line, stdin_text, kClock, kStarted);
  auto made = make_serve_proof(kSeed, kKey, kPool, kNow, line, stdin_text);
  if (!made.ok()) fuzz::fail("no proof can be made", made.message());
  if (!verify_serve_proof(data, kKey, kPool, *made, line, stdin_text, kClock, kStarted).ok()) fuzz::fail("a proof made here fails", *made);
  if (verify_serve_proof(data, kKey, kPool, *made, line, stdin_text, kClock, kStarted).ok()) fuzz::fail("a proof holds twice", *made);
}

void check_nonce_file(std::string_view input) {
  const fs::path data = fuzz::fresh_folder("data");
  fuzz::put_file(data / kServeNoncesFile, input);
  auto made = make_serve_proof(kSeed, kKey, kPool, kNow, "'lw' 'accounts' 'list'", "");
  if (!made.ok()) fuzz::fail("no proof can be made", made.message());
  const ServeNoncesView view = serve_nonces_view(data, kClock, kStarted);
  const bool refusing = view.state != ServeNoncesView::State::usable;
  const bool held = verify_serve_proof(data, kKey, kPool, *made, "'lw' 'accounts' 'list'", "", kClock, kStarted).ok();
  if (held && refusing) fuzz::fail("a proof holds beside a nonce file said to refuse every proof");
  if (!held && !refusing) fuzz::fail("a fresh proof is refused beside a nonce file said to take proofs");
  if (held && verify_serve_proof(data, kKey, kPool, *made, "'lw' 'accounts' 'list'", "", kClock, kStarted).ok()) {
    fuzz::fail("a proof holds twice beside this nonce file");
  }
  // Only a damaged file is set aside, whole, and the fresh memory in its place takes no proof yet.
  auto reset = reset_serve_nonces(data, kClock);
  if (reset.ok() != (view.state == ServeNoncesView::State::damaged)) fuzz::fail("the reset misjudges this nonce file");
  if (!reset.ok()) return;
  fuzz::expect_unchanged(reset->aside, input, "a damaged nonce file was not set aside as it was");
  if (serve_nonces_view(data, kClock, kStarted).state != ServeNoncesView::State::fresh) {
    fuzz::fail("the memory after a reset is not a fresh one");
  }
}

void check_command_line(std::string_view input) {
  std::optional<std::vector<std::string>> words = split_remote_command_line(input);
  if (words) {
    std::string line;
    for (const std::string& word : *words) {
      if (!line.empty()) line += ' ';
      line += quote_remote_word(word);
    }
    std::optional<std::vector<std::string>> again = split_remote_command_line(line);
    if (!again || *again != *words) fuzz::fail("a command line quoted again splits otherwise", line);
  }
  const fs::path data = fuzz::fresh_folder("data");
  ServeRequest request{kKey, kPool, std::string(input), ""};
  (void)read_served_command(request, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 6);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0: check_account_handover(picked->input); break;
    case 1: check_offer(picked->input); break;
    case 2: check_bundle(picked->input); break;
    case 3: check_proof(picked->input); break;
    case 4: check_nonce_file(picked->input); break;
    default: check_command_line(picked->input); break;
  }
  return 0;
}
