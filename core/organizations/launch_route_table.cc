#include "core/organizations/launch_route_table.h"

#include <optional>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/path_components.h"
#include "base/utf8.h"
#include "core/files/private_storage.h"
#include "platform/files.h"

namespace lanternwick {
namespace {

constexpr uint64_t kLaunchRouteLimit = 1024 * 1024;

bool only_keys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (json::has_repeated_key(object)) return false;
  for (const json::Member& m : object.members()) {
    bool known = false;
    for (std::string_view k : keys) known = known || m.key == k;
    if (!known) return false;
  }
  return true;
}

std::optional<LaunchRouteChoice> parse_choice(std::string_view text) {
  auto tree = json::read_strict(text);
  if (!tree.ok() || !tree->is_object() || !only_keys(*tree, {"version", "all", "folders"})) return std::nullopt;
  LaunchRouteChoice choice;
  const json::Value* version = tree->find("version");
  uint64_t v = 0;
  if (version == nullptr || !version->get_u64(v) || v > UINT32_MAX) return std::nullopt;
  choice.version = static_cast<uint32_t>(v);
  if (const json::Value* all = tree->find("all")) {
    if (!all->is_bool()) return std::nullopt;
    choice.all = all->as_bool();
  }
  if (const json::Value* folders = tree->find("folders")) {
    if (!folders->is_array()) return std::nullopt;
    for (const json::Value& item : folders->items()) {
      if (!item.is_object() || !only_keys(item, {"folder", "at"})) return std::nullopt;
      const json::Value* folder = item.find("folder");
      const json::Value* at = item.find("at");
      MovedFolder moved;
      if (folder == nullptr || !folder->is_string() || at == nullptr || !at->get_i64(moved.at)) return std::nullopt;
      moved.folder = folder->as_string();
      choice.folders.push_back(std::move(moved));
    }
  }
  return choice;
}

std::string choice_text(const LaunchRouteChoice& choice) {
  json::Writer w;
  w.begin_object().key("version").unsigned_integer(choice.version).key("all").boolean(choice.all);
  w.key("folders").begin_array();
  for (const MovedFolder& m : choice.folders) {
    w.begin_object().key("folder").string(m.folder).key("at").integer(m.at).end_object();
  }
  w.end_array().end_object();
  return std::move(w).take();
}

}  // namespace

LaunchRouteChoice load_launch_routes(const std::filesystem::path& data_folder) {
  Result<std::string> text = read_private_file((data_folder / kLaunchRouteFile).string(), kLaunchRouteLimit);
  if (!text.ok()) return {};
  std::optional<LaunchRouteChoice> choice = parse_choice(*text);
  if (!choice || choice->version != 1) return {};
  return *choice;
}

Status save_launch_routes(const std::filesystem::path& data_folder, const LaunchRouteChoice& choice) {
  const std::string path = (data_folder / kLaunchRouteFile).string();
  if (choice.all || !choice.folders.empty()) return write_private_file(path, choice_text(choice));
  auto removed = platform::remove_file(path);
  if (!removed.ok() && !removed.error().not_found()) return Error{launch_route_message::kUnsaved};
  return {};
}

Result<LaunchRouteChoice> add_launch_route_folders(const std::filesystem::path& data_folder,
                                                   const std::vector<std::string>& folders, bool all, int64_t now) {
  LaunchRouteChoice choice = load_launch_routes(data_folder);
  choice.version = 1;
  if (all) choice.all = true;
  for (const std::string& folder : folders) {
    bool listed = false;
    for (const MovedFolder& m : choice.folders) listed = listed || m.folder == folder;
    if (!listed) choice.folders.push_back(MovedFolder{folder, now});
  }
  if (choice.folders.size() > kMostLaunchRouteFolders) return Error{launch_route_message::kTooMany};
  if (Status saved = save_launch_routes(data_folder, choice); !saved.ok()) return saved.error();
  return choice;
}

Result<LaunchRouteChoice> remove_launch_route_folders(const std::filesystem::path& data_folder,
                                                      const std::vector<std::string>& folders, bool all) {
  LaunchRouteChoice choice = load_launch_routes(data_folder);
  choice.version = 1;
  if (all) {
    choice.folders.clear();
    choice.all = false;
  } else {
    std::erase_if(choice.folders, [&](const MovedFolder& m) {
      for (const std::string& f : folders) {
        if (m.folder == f) return true;
      }
      return false;
    });
  }
  if (Status saved = save_launch_routes(data_folder, choice); !saved.ok()) return saved.error();
  return choice;
}

json::Value launch_route_choice_json(const LaunchRouteChoice& choice) {
  json::Value::Items folders;
  for (const MovedFolder& m : choice.folders) {
    folders.push_back(json::Value::object(
        {{"at", json::Value::signed_integer(m.at)}, {"folder", json::Value::string(m.folder)}}));
  }
  return json::Value::object(
      {{"all", json::Value::boolean(choice.all)}, {"folders", json::Value::array(std::move(folders))}});
}

bool folder_filter_accepts(const LaunchRouteChoice& choice, std::string_view folder) {
  if (choice.all) return true;
  for (const MovedFolder& m : choice.folders) {
    if (path_lies_under(folder, m.folder)) return true;
  }
  return false;
}

std::vector<std::string> folders_under_choice(const std::vector<std::pair<std::string, std::string>>& pairs,
                                              const LaunchRouteChoice& choice) {
  std::vector<std::string> out;
  for (const auto& [folder, group] : pairs) {
    if (is_valid_utf8(folder) && folder_filter_accepts(choice, folder)) out.push_back(folder);
  }
  return out;
}

}  // namespace lanternwick
