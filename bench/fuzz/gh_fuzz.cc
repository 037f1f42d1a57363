// libFuzzer target: what `gh` prints for the listings this program asks it for, handed straight to
// the readers of that output (no `gh` runs). The first byte picks what the input is: the signed-in
// login or the organisations (beside a plain other half), an owner's repositories as JSON, or an
// organisation's public repositories, one full name a line. Whatever gh prints, the owners and
// repositories listed are names GitHub allows, each owner once, and a repository's local clone is
// the one found for it.
#include <optional>
#include <set>

#include "base/json/json_writer.h"
#include "bench/fuzz/fuzz_support.h"
#include "runtime/handlers/github.h"

using namespace lanternwick;

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

void check_owners(std::string_view user, std::string_view orgs) {
  auto owners = read_gh_owners(user, orgs);
  if (!owners.ok()) return;
  const json::Value* list = owners->find("owners");
  if (list == nullptr || !list->is_array()) fuzz::fail("owners without a list", json::write_value(*owners));
  // An organization is listed once for each spelling; one that is the person's own login, in
  // any case, is not listed beside it.
  std::set<std::string> seen;
  std::optional<std::string> own;
  for (const json::Value& owner : list->items()) {
    const std::string& login = owner.find("login")->as_string();
    if (!is_github_owner_name(login)) fuzz::fail("an owner GitHub does not allow", login);
    if (!seen.insert(login).second) fuzz::fail("an owner listed twice", json::write_value(*owners));
    if (owner.find("kind")->as_string() == "user") {
      own = lowered(login);
    } else if (own && lowered(login) == *own) {
      fuzz::fail("the person's own login listed as an organization", json::write_value(*owners));
    }
  }
}

void check_repositories(std::string_view listed) {
  const std::map<std::string, std::string> clones = {{"tools", "/home/octo/code/tools"}, {"site", "/srv/site"}};
  auto answer = read_gh_repositories(listed, "octo", clones, "/home/octo");
  if (!answer.ok()) return;
  for (const json::Value& repository : answer->find("repositories")->items()) {
    const std::string& name = repository.find("name")->as_string();
    if (!is_github_repository_name(name)) fuzz::fail("a repository name GitHub does not allow", name);
    const json::Value* folder = repository.find("folder");
    const auto clone = clones.find(lowered(name));
    if (folder->is_string() != (clone != clones.end()) || (folder->is_string() && folder->as_string() != clone->second)) {
      fuzz::fail("a repository shown with another clone than its own", name);
    }
  }
}

void check_public(std::string_view listed) {
  for (const std::string& full : read_gh_repository_names(listed)) {
    const size_t slash = full.find('/');
    if (slash == std::string::npos || full != lowered(full) || !is_github_owner_name(full.substr(0, slash)) ||
        !is_github_repository_name(full.substr(slash + 1))) {
      fuzz::fail("a public repository that is no full name GitHub allows", full);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 4);
  if (!picked) return 0;
  switch (picked->reader) {
    case 0: check_owners(picked->input, "acme\nOcto\n"); break;
    case 1: check_owners("octo\n", picked->input); break;
    case 2: check_repositories(picked->input); break;
    default: check_public(picked->input); break;
  }
  return 0;
}
