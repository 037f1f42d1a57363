#include "core/shell/route_fingerprint.h"

#include <cstring>

#include "base/digest.h"
#include "base/path_components.h"
#include "core/programs/repository_folders.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

template <class T>
void append_number(std::string& out, T n) {
  char raw[sizeof(T)];
  std::memcpy(raw, &n, sizeof(T));
  out.append(raw, sizeof(T));
}

std::optional<FileTime> time_of(const platform::FileStatus& st) {
  const int64_t ns = st.modified_ns;
  int64_t seconds = ns / 1'000'000'000;
  int64_t rest = ns % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return FileTime{seconds, static_cast<uint32_t>(rest)};
}

std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

void texts(Fingerprint& f, const std::vector<std::string>& list) {
  f.count(list.size());
  for (const std::string& t : list) f.text(t);
}

// What decides which accounts serve which group: the accounts (their group, provider, switch and
// the identity fields that place them in an organization), the groups' shared accounts, and the
// organizations with their memberships and isolation.
void feed_account_rules(Fingerprint& f, const Snapshot& snapshot) {
  f.count(snapshot.accounts.size());
  for (const Account& a : snapshot.accounts) {
    f.text(a.id);
    f.text(a.pool);
    f.text(provider_name(a.provider));
    f.flag(a.enabled);
    const std::optional<ExternalIdentity>& identity = a.external_identity;
    for (const std::optional<std::string>* field : {identity ? &identity->account_id : nullptr,
                                                    identity ? &identity->organization_id : nullptr}) {
      f.flag(field != nullptr && field->has_value());
      if (field != nullptr && field->has_value()) f.text(**field);
    }
  }
  for (const Project& p : snapshot.projects) texts(f, p.shared_accounts);
  texts(f, snapshot.default_shared);
  f.count(snapshot.organizations.size());
  for (const Organization& o : snapshot.organizations) {
    f.text(o.id);
    texts(f, o.provider_organizations);
  }
  f.count(snapshot.memberships.size());
  for (const auto& [account, organization] : snapshot.memberships) {
    f.text(account);
    f.text(organization);
  }
  f.count(snapshot.also_organizations.size());
  for (const auto& [account, organizations] : snapshot.also_organizations) {
    f.text(account);
    texts(f, organizations);
  }
  texts(f, snapshot.isolated_organizations);
}

}  // namespace

void Fingerprint::text(std::string_view t) {
  bytes_.append(t);
  bytes_.push_back(static_cast<char>(0xFF));
}
void Fingerprint::count(uint64_t n) { append_number(bytes_, n); }
void Fingerprint::flag(bool b) { bytes_.push_back(b ? 1 : 0); }
void Fingerprint::time(const std::optional<FileTime>& t) {
  count(t ? 1 : 0);
  if (!t) return;
  append_number(bytes_, static_cast<uint64_t>(t->seconds));
  append_number(bytes_, t->nanoseconds);
}
uint64_t Fingerprint::finish() const { return siphash(bytes_, 0, 0); }

std::optional<FileTime> file_time(const std::string& path, bool follow_links) {
  platform::OsResult<platform::FileStatus> st = follow_links ? platform::file_status(path) : platform::link_status(path);
  if (!st.ok()) return std::nullopt;
  return time_of(*st);
}

uint64_t folder_route_fingerprint(const Snapshot& snapshot, std::string_view proxy_address, FolderGitCache& cache) {
  Fingerprint f;
  f.text(proxy_address);
  for (const Project& p : snapshot.projects) {
    f.text(p.pool);
    f.count(p.folders.size());
    for (const std::string& folder : p.folders) f.text(folder);
    f.count(p.organizations.size());
    for (const std::string& id : p.organizations) f.text(id);
    f.flag(p.off);
    f.flag(p.tokens);
    for (const std::string& folder : p.folders) {
      std::optional<FileTime> entry_time;
      uint64_t entry_size = 0;
      if (auto st = platform::link_status(joined(folder, ".git")); st.ok()) {
        entry_time = time_of(*st);
        entry_size = st->size;
      }
      FolderGitEntry& entry = cache[path_components(folder)];
      const bool fresh = entry.git_entry_time == entry_time && (!entry_time || entry.git_entry_size == entry_size);
      if (!fresh) {
        entry.git_entry_time = entry_time;
        entry.git_entry_size = entry_size;
        entry.git_dir.reset();
        if (std::optional<GitLocation> git = resolve_git_dir(folder)) entry.git_dir = git->common_dir;
      }
      std::optional<FileTime> worktrees;
      if (entry.git_dir) worktrees = file_time(joined(entry.git_dir->string(), "worktrees"), true);
      f.time(worktrees);
      auto st = platform::file_status(folder);
      f.flag(st.ok() && st->is_directory());
    }
  }
  feed_account_rules(f, snapshot);
  return f.finish();
}

}  // namespace lanternwick
