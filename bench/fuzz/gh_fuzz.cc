// libFuzzer target: what `gh` prints for the listings this program asks it for. A stand-in `gh`
// in a scratch folder prints a prepared answer for each question; the first byte picks the answer
// the input becomes (the signed-in login, the organisations, an owner's repositories as JSON, an
// organisation's public repositories), the others are plain ones. Whatever gh prints, the owners
// and repositories listed are names GitHub allows, each owner once.
#include <set>

#include "base/json/json_writer.h"
#include "bench/fuzz/fuzz_support.h"
#include "runtime/handlers/github.h"

using namespace lanternwick;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAnswers[] = {"user", "orgs", "repos", "public"};
constexpr const char* kPlain[] = {"octo\n", "acme\nOcto\n",
                                  R"([{"name":"tools","url":"https://github.com/octo/tools","isArchived":false,"isFork":true}])",
                                  "acme/tools\nacme/site\n"};

struct Stand {
  fs::path bin;
  fs::path answers;
  fs::path home;
};

const Stand& stand() {
  static const Stand made = [] {
    Stand s{fuzz::scratch() / "bin", fuzz::scratch() / "answers", fuzz::scratch() / "home"};
    fs::create_directories(s.home);
    const std::string a = s.answers.string();
    fuzz::put_file(s.bin / "gh", "#!/bin/sh\ncase \"$1 $2\" in\n"
                                 "  'api user') exec /bin/cat '" + a + "/user' ;;\n"
                                 "  'api user/orgs') exec /bin/cat '" + a + "/orgs' ;;\n"
                                 "  'repo list') exec /bin/cat '" + a + "/repos' ;;\n"
                                 "  'api --paginate') exec /bin/cat '" + a + "/public' ;;\n"
                                 "  *) exit 0 ;;\nesac\n");
    fs::permissions(s.bin / "gh", fs::perms::owner_all);
    return s;
  }();
  return made;
}

std::optional<std::string> environment(const char* name) {
  const std::string_view n(name);
  if (n == "PATH") return stand().bin.string();
  if (n == "HOME") return stand().home.string();
  return std::nullopt;
}

void check_owners() {
  auto owners = list_github_owners(environment);
  if (!owners.ok()) return;
  const json::Value* list = owners->find("owners");
  if (list == nullptr || !list->is_array()) fuzz::fail("owners without a list", json::write_value(*owners));
  std::set<std::string> seen;
  for (const json::Value& owner : list->items()) {
    const std::string& login = owner.find("login")->as_string();
    if (!is_github_owner_name(login)) fuzz::fail("an owner GitHub does not allow", login);
    std::string lowered;
    for (char c : login) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!seen.insert(lowered).second) fuzz::fail("an owner listed twice", json::write_value(*owners));
  }
}

void check_repositories() {
  auto listed = list_github_repositories("octo", Snapshot{}, environment);
  if (!listed.ok()) return;
  for (const json::Value& repository : listed->find("repositories")->items()) {
    const std::string& name = repository.find("name")->as_string();
    if (!is_github_repository_name(name)) fuzz::fail("a repository name GitHub does not allow", name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto picked = fuzz::pick(fuzz::text_of(data, size), 4);
  if (!picked) return 0;
  for (size_t i = 0; i < 4; ++i) {
    fuzz::put_file(stand().answers / kAnswers[i], i == picked->reader ? picked->input : std::string_view(kPlain[i]));
  }
  switch (picked->reader) {
    case 0:
    case 1: check_owners(); break;
    case 2: check_repositories(); break;
    default: (void)list_public_repositories("acme", environment); break;
  }
  return 0;
}
