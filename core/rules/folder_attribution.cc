#include "core/rules/folder_attribution.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/git_remote.h"
#include "base/utf8.h"
#include "core/rules/attribution_text.h"

namespace lanternwick {
namespace {

constexpr size_t kArrayLimit = 10000;
constexpr size_t kTextLimit = 4096;
constexpr size_t kIdLimit = 256;

// Character count within `limit`, counted only when the bytes exceed it.
bool within_characters(const std::string& text, size_t limit) {
  if (text.size() <= limit) return true;
  auto decoded = decode_utf8(text);
  return decoded && decoded->size() <= limit;
}

bool is_drive_root(std::string_view p) { return p.size() == 3 && p[0] >= 'A' && p[0] <= 'Z' && p[1] == ':' && p[2] == '/'; }
bool is_root(std::string_view p) { return p == "/" || is_drive_root(p); }

bool is_path(const std::string& text) {
  if (!within_characters(text, kTextLimit)) return false;
  std::string_view rest;
  if (!text.empty() && text[0] == '/') {
    rest = std::string_view(text).substr(1);
  } else if (text.size() >= 3 && is_drive_root(std::string_view(text).substr(0, 3))) {
    rest = std::string_view(text).substr(3);
  } else {
    return false;
  }
  if (rest.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = rest.find('/', start);
    const std::string_view segment = rest.substr(start, slash == std::string_view::npos ? rest.size() - start : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool path_within(std::string_view p, std::string_view q) {
  if (p == q) return true;
  if (!p.starts_with(q)) return false;
  return is_root(q) || p[q.size()] == '/';
}

std::string relative_path(std::string_view p, std::string_view q) {
  if (p == q) return "";
  if (is_root(q)) return std::string(p.substr(q.size()));
  return std::string(p.substr(q.size() + 1));
}

std::string parent_of(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  std::string parent = p.substr(0, slash);
  if (parent.size() == 2 && parent[0] >= 'A' && parent[0] <= 'Z' && parent[1] == ':') parent += '/';
  return parent;
}

struct Folder {
  std::string path;
  std::string sub;
  std::optional<std::string> common;
  std::optional<std::string> origin;
  mutable std::optional<std::optional<std::string>> remote;  // computed on first use
  const std::optional<std::string>& remote_of() const {
    if (!remote) remote = origin ? parse_git_remote(*origin) : std::nullopt;
    return *remote;
  }
};
struct Project {
  std::string id;
  std::vector<Folder> folders;
  std::vector<std::string> sources;
};
struct Work {
  std::string project;
  std::string common;
  std::optional<std::string> origin;
};
struct Git {
  std::string toplevel, common, main;
  std::optional<std::string> origin;
};
struct Input {
  std::string folder, home;
  std::vector<std::string> temp_roots;
  std::vector<Project> projects;
  std::optional<Git> git;
  std::optional<std::string> explicit_choice;
  std::vector<Work> work;
  std::vector<std::string> tombstones;
  std::unordered_set<std::string> containers;
};

// Reading: every member checked before any rule runs; false on the first broken condition.
bool read_path(const json::Value* v, std::string& out) {
  if (v == nullptr || !v->is_string() || !is_path(v->as_string())) return false;
  out = v->as_string();
  return true;
}
// Absent or null: none; otherwise a path.
bool read_optional_path(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return true;
  std::string path;
  if (!read_path(v, path)) return false;
  out = std::move(path);
  return true;
}
bool read_optional_remote(const json::Value& object, std::string_view key, std::optional<std::string>& out) {
  const json::Value* v = object.find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string() || !within_characters(v->as_string(), kTextLimit)) return false;
  out = v->as_string();
  return true;
}
const json::Value::Items* read_array(const json::Value& object, std::string_view key, bool required, bool& ok) {
  const json::Value* v = object.find(key);
  if (v == nullptr) {
    ok = ok && !required;
    return nullptr;
  }
  if (!v->is_array() || v->items().size() > kArrayLimit) {
    ok = false;
    return nullptr;
  }
  return &v->items();
}
bool read_paths(const json::Value::Items* items, std::vector<std::string>& out) {
  if (items == nullptr) return true;
  for (const json::Value& item : *items) {
    std::string path;
    if (!read_path(&item, path)) return false;
    out.push_back(std::move(path));
  }
  return true;
}
bool read_id(const json::Value* v, std::string& out) {
  if (v == nullptr || !v->is_string() || v->as_string().empty() || !within_characters(v->as_string(), kIdLimit)) {
    return false;
  }
  out = v->as_string();
  return true;
}

std::string normal_source(const std::string& source) {
  std::string out;
  for (char c : source) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool read_project(const json::Value& v, Project& out) {
  if (!v.is_object() || !read_id(v.find("id"), out.id)) return false;
  bool ok = true;
  const json::Value::Items* folders = read_array(v, "folders", true, ok);
  const json::Value::Items* sources = read_array(v, "sources", false, ok);
  if (!ok) return false;
  for (const json::Value& f : *folders) {
    if (!f.is_object()) return false;
    Folder folder;
    std::optional<std::string> toplevel;
    if (!read_path(f.find("path"), folder.path) || !read_optional_path(f, "commonDir", folder.common) ||
        !read_optional_remote(f, "origin", folder.origin) || !read_optional_path(f, "toplevel", toplevel)) {
      return false;
    }
    if (toplevel) {
      if (!path_within(folder.path, *toplevel)) return false;
      folder.sub = relative_path(folder.path, *toplevel);
    }
    out.folders.push_back(std::move(folder));
  }
  if (sources != nullptr) {
    for (const json::Value& s : *sources) {
      if (!s.is_string() || s.as_string().empty() || !within_characters(s.as_string(), kTextLimit)) return false;
      out.sources.push_back(normal_source(s.as_string()));
    }
  }
  return true;
}

std::optional<Input> read_input(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  Input in;
  if (!read_path(v.find("folder"), in.folder) || !read_path(v.find("home"), in.home)) return std::nullopt;
  bool ok = true;
  const json::Value::Items* temp = read_array(v, "tempRoots", true, ok);
  const json::Value::Items* projects = read_array(v, "projects", true, ok);
  const json::Value::Items* work = read_array(v, "work", false, ok);
  const json::Value::Items* tombstones = read_array(v, "tombstones", false, ok);
  const json::Value::Items* containers = read_array(v, "containers", false, ok);
  if (!ok || !read_paths(temp, in.temp_roots) || !read_paths(tombstones, in.tombstones)) return std::nullopt;
  std::vector<std::string> container_list;
  if (!read_paths(containers, container_list)) return std::nullopt;
  in.containers.insert(container_list.begin(), container_list.end());
  for (const json::Value& p : *projects) {
    Project project;
    if (!read_project(p, project)) return std::nullopt;
    in.projects.push_back(std::move(project));
  }
  std::unordered_set<std::string> ids;
  for (const Project& p : in.projects) ids.insert(p.id);
  if (ids.size() < in.projects.size()) return std::nullopt;

  const json::Value* git = v.find("git");
  if (git == nullptr) return std::nullopt;
  if (!git->is_null()) {
    if (!git->is_object()) return std::nullopt;
    Git g;
    if (!read_path(git->find("toplevel"), g.toplevel) || !read_path(git->find("commonDir"), g.common) ||
        !read_path(git->find("mainCheckout"), g.main) || !read_optional_remote(*git, "origin", g.origin) ||
        !path_within(in.folder, g.toplevel)) {
      return std::nullopt;
    }
    in.git = std::move(g);
  }
  if (work != nullptr) {
    for (const json::Value& w : *work) {
      if (!w.is_object()) return std::nullopt;
      Work record;
      if (!read_id(w.find("project"), record.project) || !read_path(w.find("commonDir"), record.common) ||
          !read_optional_remote(w, "origin", record.origin)) {
        return std::nullopt;
      }
      in.work.push_back(std::move(record));
    }
  }
  if (const json::Value* chosen = v.find("explicit")) {
    std::string id;
    if (!read_id(chosen, id) || !ids.contains(id)) return std::nullopt;
    in.explicit_choice = std::move(id);
  }
  return in;
}

json::Value text(const std::string& s) { return json::Value::string(s); }

class Rules {
 public:
  explicit Rules(const Input& in) : in_(in) {
    if (in.git) {
      anchor_ = in.git->main;
      if (in.git->origin) remote_ = parse_git_remote(*in.git->origin);
      sub_ = relative_path(in.folder, in.git->toplevel);
      clean_origin_ = classify_text_for_attribution(in.git->origin);
    } else {
      anchor_ = in.folder;
    }
  }

  Attribution decide() {
    const std::string& f = in_.folder;
    if (in_.explicit_choice) {
      Attribution decided = attached(*in_.explicit_choice, "explicit", 1);
      if (!is_broad(f)) decided.evidence = in_.git ? checkout_evidence(f) : folder_evidence();
      return decided;
    }
    if (auto refused = tombstone_of_folder()) return *refused;
    if (auto decided = folder_rule()) return *decided;
    for (const std::string& root : in_.temp_roots) {
      if (path_within(f, root) || path_within(anchor_, root)) return refused("transient", 4);
    }
    if (container_rule()) return refused("container", 5);
    if (in_.git) {
      const Best chosen = prefer_checkout_family();
      if (auto decided = decide_attachment(chosen.projects, chosen.family ? "worktree" : "repository",
                                           chosen.family ? 6 : 7)) {
        const std::string& top = in_.git->toplevel;
        const std::string path = best_sub_.empty() ? top : is_root(top) ? top + best_sub_ : top + "/" + best_sub_;
        if (is_attached(*decided) && !is_broad(path)) decided->evidence = checkout_evidence(path);
        return *decided;
      }
      if (auto decided = decide_attachment(containing_projects(anchor_), "worktree", 8)) {
        return with_toplevel_evidence(std::move(*decided));
      }
      if (any_folder([&](const Folder& e) { return same_repository(e); })) return refused("container", 9);
      if (remote_) {
        const size_t slash = remote_->rfind('/');
        const std::string owner = slash == std::string::npos ? *remote_ : remote_->substr(0, slash);
        std::vector<const std::string*> owners;
        for (const Project& p : in_.projects) {
          if (std::find(p.sources.begin(), p.sources.end(), owner) != p.sources.end()) owners.push_back(&p.id);
        }
        if (auto decided = decide_attachment(owners, "owner", 10)) return with_toplevel_evidence(std::move(*decided));
      }
    }
    if (is_tool_folder(f) || is_tool_folder(anchor_)) return refused("tool", 11);
    if (in_.git) {
      std::unordered_set<std::string> worked;
      for (const Work& w : in_.work) {
        const bool same_common = w.common == in_.git->common;
        const bool same_remote = remote_ && w.origin && parse_git_remote(*w.origin) == remote_;
        if (same_common || same_remote) worked.insert(w.project);
      }
      std::vector<const std::string*> listed;
      for (const Project& p : in_.projects) {
        if (worked.contains(p.id)) listed.push_back(&p.id);
      }
      if (auto decided = decide_attachment(listed, "work", 12)) return with_toplevel_evidence(std::move(*decided));
    }
    for (const std::string& t : in_.tombstones) {
      if (path_within(anchor_, t)) return refused("tombstoned", 13);
    }
    if (any_folder([&](const Folder& e) { return path_within(e.path, anchor_); })) return refused("container", 14);
    Attribution root{json::Value::object({{"outcome", text("new")}, {"root", text(anchor_)}}), std::nullopt, 15};
    if (in_.git) {
      root.evidence = evidence_of(anchor_, anchor_ == in_.git->common ? std::nullopt : std::optional(anchor_));
    } else {
      root.evidence = folder_evidence();
    }
    return root;
  }

 private:
  struct Best {
    std::vector<const std::string*> projects;
    size_t depth = 0;
    bool family = false;
  };

  static json::Value optional_text(const std::optional<std::string>& value) {
    return value ? text(*value) : json::Value::null();
  }
  // "path" as given, "commonDir" of the checkout, the clean origin, and "toplevel" as given.
  json::Value evidence_of(const std::string& path, const std::optional<std::string>& toplevel) const {
    return json::Value::object({{"path", text(path)},
                                {"commonDir", in_.git ? text(in_.git->common) : json::Value::null()},
                                {"origin", optional_text(clean_origin_)},
                                {"toplevel", optional_text(toplevel)}});
  }
  json::Value checkout_evidence(const std::string& path) const { return evidence_of(path, in_.git->toplevel); }
  // Outside git: the folder alone.
  json::Value folder_evidence() const {
    return json::Value::object({{"path", text(in_.folder)},
                                {"commonDir", json::Value::null()},
                                {"origin", json::Value::null()},
                                {"toplevel", json::Value::null()}});
  }
  static bool is_attached(const Attribution& a) {
    const json::Value* outcome = a.decision.find("outcome");
    return outcome != nullptr && outcome->is_string() && outcome->as_string() == "attached";
  }
  // An attachment that rests on the checkout's top folder, unless that folder is broad.
  Attribution with_toplevel_evidence(Attribution decided) const {
    if (is_attached(decided) && !is_broad(in_.git->toplevel)) decided.evidence = checkout_evidence(in_.git->toplevel);
    return decided;
  }

  template <class F>
  bool any_folder(F&& f) const {
    for (const Project& p : in_.projects) {
      for (const Folder& e : p.folders) {
        if (f(e)) return true;
      }
    }
    return false;
  }

  bool is_broad(const std::string& p) const {
    return is_root(p) || path_within(in_.home, p) || in_.containers.contains(p);
  }
  std::optional<std::string> deepest_container(const std::string& p) const {
    std::optional<std::string> deepest;
    for (const std::string& c : in_.containers) {
      if (path_within(p, c) && (!deepest || c.size() > deepest->size())) deepest = c;
    }
    return deepest;
  }
  bool below_container(const std::string& path, const std::optional<std::string>& container) const {
    return !container || path_within(path, *container);
  }
  bool is_home_child(const std::string& p) const {
    return parent_of(p) == in_.home && !any_folder([&](const Folder& e) { return e.path == p; });
  }
  bool is_tool_folder(const std::string& p) const {
    if (p == in_.home || !path_within(p, in_.home)) return false;
    const std::string rest = relative_path(p, in_.home);
    const std::string first = rest.substr(0, rest.find('/'));
    return first.starts_with('.') || first == "Library" || first == "AppData";
  }
  bool same_family(const Folder& e) const {
    return in_.git && !is_broad(e.path) && ((e.common && *e.common == in_.git->common) || e.path == in_.git->main);
  }
  bool same_remote(const Folder& e) const {
    return remote_ && !is_broad(e.path) && e.remote_of() && *e.remote_of() == *remote_;
  }
  bool same_repository(const Folder& e) const { return same_family(e) || same_remote(e); }

  template <class Match>
  Best best_by_subpath(Match&& match) const {
    Best best;
    std::optional<size_t> best_depth;
    for (const Project& p : in_.projects) {
      for (const Folder& e : p.folders) {
        if (!match(e)) continue;
        size_t depth = 0;
        if (e.sub.empty()) {
          depth = 0;
        } else if (e.sub == sub_) {
          depth = sub_.size();
        } else if (sub_.starts_with(e.sub + "/")) {
          depth = e.sub.size();
        } else {
          continue;
        }
        if (!best_depth || depth > *best_depth) {
          best_depth = depth;
          best.projects = {&p.id};
          best_sub_ = e.sub;
        } else if (depth == *best_depth) {
          best.projects.push_back(&p.id);
        }
      }
    }
    best.depth = best_depth.value_or(0);
    return best;
  }
  Best prefer_checkout_family() const {
    Best family = best_by_subpath([&](const Folder& e) { return same_family(e); });
    const std::string family_sub = best_sub_;
    Best remote = best_by_subpath([&](const Folder& e) { return same_remote(e); });
    if (!family.projects.empty() && !(remote.depth > family.depth)) {
      best_sub_ = family_sub;
      family.family = true;
      return family;
    }
    return remote;
  }
  std::vector<const std::string*> containing_projects(const std::string& p) const {
    const std::optional<std::string> container = deepest_container(p);
    std::vector<const std::string*> list;
    size_t longest = 0;
    for (const Project& project : in_.projects) {
      for (const Folder& e : project.folders) {
        if (!path_within(p, e.path) || is_broad(e.path) || !below_container(e.path, container)) continue;
        if (list.empty() || e.path.size() > longest) {
          list = {&project.id};
          longest = e.path.size();
        } else if (e.path.size() == longest) {
          list.push_back(&project.id);
        }
      }
    }
    return list;
  }

  std::optional<Attribution> decide_attachment(const std::vector<const std::string*>& list, const char* rule,
                                               uint8_t step) const {
    std::vector<std::string> ids;
    std::unordered_set<std::string_view> seen;
    for (const std::string* id : list) {
      if (seen.insert(*id).second) ids.push_back(*id);
    }
    if (ids.empty()) return std::nullopt;
    if (ids.size() == 1) return attached(ids[0], rule, step);
    json::Value::Items projects;
    for (const std::string& id : ids) projects.push_back(text(id));
    return Attribution{json::Value::object({{"outcome", text("ambiguous")},
                                            {"rule", text(rule)},
                                            {"projects", json::Value::array(std::move(projects))}}),
                       std::nullopt, step};
  }
  static Attribution attached(const std::string& project, const char* rule, uint8_t step) {
    return Attribution{
        json::Value::object({{"outcome", text("attached")}, {"project", text(project)}, {"rule", text(rule)}}),
        std::nullopt, step};
  }
  static Attribution refused(const char* reason, uint8_t step) {
    return Attribution{json::Value::object({{"outcome", text("refused")}, {"reason", text(reason)}}), std::nullopt, step};
  }

  std::optional<Attribution> tombstone_of_folder() const {
    const std::string& f = in_.folder;
    const std::optional<std::string> container = deepest_container(f);
    std::optional<std::string> deepest;
    for (const Project& p : in_.projects) {
      for (const Folder& e : p.folders) {
        if (path_within(f, e.path) && !is_broad(e.path) && below_container(e.path, container) &&
            (!deepest || e.path.size() > deepest->size())) {
          deepest = e.path;
        }
      }
    }
    for (const std::string& t : in_.tombstones) {
      if (path_within(f, t) && (!deepest || *deepest == t || !path_within(*deepest, t))) return refused("tombstoned", 2);
    }
    return std::nullopt;
  }
  std::optional<Attribution> folder_rule() const {
    const std::string& f = in_.folder;
    const std::optional<std::string> container = deepest_container(f);
    const bool holds = any_folder([&](const Folder& e) {
      return same_repository(e) && path_within(f, e.path) && below_container(e.path, container);
    });
    if (holds) {
      if (auto decided = decide_attachment(prefer_checkout_family().projects, "folder", 3)) return decided;
    }
    return decide_attachment(containing_projects(f), "folder", 3);
  }
  bool container_rule() const {
    const std::string& f = in_.folder;
    bool unclaimed = is_home_child(anchor_) && !any_folder([&](const Folder& e) {
      return same_repository(e) && (!in_.git || in_.git->toplevel != anchor_ || path_within(e.path, anchor_));
    });
    if (in_.git && in_.git->toplevel != anchor_) {
      unclaimed = unclaimed || is_home_child(in_.git->toplevel) || in_.containers.contains(in_.git->toplevel);
    }
    return is_broad(f) || is_broad(anchor_) || unclaimed || is_home_child(f);
  }

  const Input& in_;
  std::string anchor_;
  std::optional<std::string> remote_;
  std::string sub_;
  std::optional<std::string> clean_origin_;
  mutable std::string best_sub_;
};

}  // namespace

Attribution attribute_folder(const json::Value& input) {
  std::optional<Input> in = read_input(input);
  if (!in) return Attribution{json::Value::object({{"fault", text("input-invalid")}}), std::nullopt, 0};
  return Rules(*in).decide();
}

bool is_attribution_path(const std::string& text) { return is_path(text); }

}  // namespace lanternwick
