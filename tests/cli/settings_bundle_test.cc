// Settings bundles through the real tool: a signed export imported from a file, and the push to
// another machine (this one again on a loopback sshd, with a data folder and `serve` of its own),
// which proves its key, then previews and applies; a bundle larger than a running service takes
// is refused by the tool there before it is sent.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "tests/cli/tool_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/sshd_fixture.h"

namespace lanternwick::testing {
namespace {

namespace fs = std::filesystem;

class SettingsBundles : public Tool {
 protected:
  std::string key_of(const std::string& folder) {
    ChildResult r = run_child({kToolPath, "--data-dir", folder, "--json", "settings", "signer"}, env());
    auto v = json::read_strict(r.out);
    return v.ok() && v->find("public_key") ? v->find("public_key")->as_string() : std::string();
  }
  std::string group_operation(const std::string& name, const std::vector<std::string>& folders) {
    json::Value::Items list;
    for (const std::string& f : folders) list.push_back(json::Value::string(f));
    return json::write_value(json::Value::object({{"operation", json::Value::string("save_project")},
                                                  {"name", json::Value::string(name)},
                                                  {"folders", json::Value::array(std::move(list))},
                                                  {"account_ids", json::Value::array()}}));
  }
  std::string folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return fs::canonical(dir_ / name).string();
  }
};

TEST_F(SettingsBundles, SignedExportImportsWhileARenamedGroupBreaksTheSignature) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  op(R"({"operation":"organization_add","name":"Acme","domains":["acme.io"]})");
  op(group_operation("Web", {folder("web")}));
  json::Value exported = op(R"({"operation":"settings_export","sign":true})");
  ASSERT_TRUE(exported.is_object());
  EXPECT_EQ(exported.find("signature")->find("key")->as_string(), key_of(data()));
  EXPECT_EQ(json::write_value(*exported.find("organizations")), R"([{"domains":["acme.io"],"name":"Acme"}])");
  // The pay-per-token group stays here.
  const json::Value snapshot = op(R"({"operation":"snapshot"})");
  size_t carried = 0;
  for (const json::Value& g : snapshot.find("projects")->items()) {
    if (!g.find("tokens")) ++carried;
  }
  EXPECT_EQ(exported.find("groups")->items().size(), carried);
  EXPECT_GE(carried, 1u);
  const std::string text = json::write_value(exported);
  for (const json::Value& p : exported.find("policies")->items()) EXPECT_TRUE(p.find("last_switched_at")->is_null());

  const fs::path file = dir_ / "settings.json";
  std::ofstream(file) << text;
  json::Value preview = answer(tool({"--json", "settings", "import", file.string(), "--signer", key_of(data()),
                                     "--under", folder("roots")}));
  EXPECT_EQ(json::write_value(*preview.find("signature")->find("state")), "\"signed\"");
  EXPECT_EQ(json::write_value(*preview.find("signature")->find("expected")), "true");
  EXPECT_EQ(json::write_value(*preview.find("applied")), "false");

  std::string renamed = text;
  renamed.replace(renamed.find("\"name\":\"Web\""), 12, "\"name\":\"Web2\"");
  ChildResult refused = tool({"--json", "settings", "import", "/dev/stdin", "--apply", "--under", folder("roots")},
                             renamed);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "{\"ok\":false,\"error\":\"Settings file signature invalid\"}\n");
  ChildResult not_json = tool({"--json", "settings", "import", "/dev/stdin"}, "{");
  EXPECT_NE(not_json.out.find("This is not a Lanternwick settings file"), std::string::npos) << not_json.out;
}

// `settings export`: unsigned to standard output, one group by its id, or signed into a private
// file that `settings import` on another computer takes with this one's key.
TEST_F(SettingsBundles, TheToolExportsToStandardOutputOrAFile) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  op(group_operation("Web", {folder("web")}));
  op(group_operation("Docs", {folder("docs")}));
  std::string web;
  const json::Value snapshot = op(R"(["snapshot"])");
  for (const json::Value& g : snapshot.find("projects")->items()) {
    if (g.find("name")->as_string() == "Web") web = g.find("pool")->as_string();
  }
  ASSERT_FALSE(web.empty());

  const ChildResult plain = tool({"settings", "export"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  auto bundle = json::read_strict(plain.out);
  ASSERT_TRUE(bundle.ok()) << plain.out;
  EXPECT_EQ(bundle->find("signature"), nullptr);
  EXPECT_GE(bundle->find("groups")->items().size(), 2u);
  const json::Value one = answer(tool({"settings", "export", "--pool", web}));
  ASSERT_EQ(one.find("groups")->items().size(), 1u) << json::write_value(one);
  EXPECT_EQ(one.find("groups")->items()[0].find("name")->as_string(), "Web");

  const fs::path file = dir_ / "out" / "settings.json";
  fs::create_directories(file.parent_path());
  const ChildResult written = tool({"settings", "export", "--sign", file.string()});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  const std::string key = key_of(data());
  EXPECT_EQ(written.out, "Wrote the settings (" + std::to_string(bundle->find("groups")->items().size()) +
                             " groups, signed by " + key + ") to " + file.string() + ".\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const json::Value preview = answer(tool({"--json", "settings", "import", file.string(), "--signer", key}));
  EXPECT_EQ(json::write_value(*preview.find("signature")->find("expected")), "true") << json::write_value(preview);

  const ChildResult unknown = tool({"settings", "export", "--pool", "nope"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "Group not found.\n");
  const ChildResult nowhere = tool({"settings", "export", (dir_ / "missing" / "s.json").string()});
  EXPECT_EQ(nowhere.exit_code, 1);
  EXPECT_EQ(nowhere.err, "The settings file could not be written: " + (dir_ / "missing" / "s.json").string() + "\n");
}

// The preview's ceilings read in dollars; the JSON keeps the cents.
TEST_F(SettingsBundles, TheImportPreviewShowsCeilingsInDollars) {
  const std::string bundle = R"({"format":"lanternwick-settings/1","exported_at":1800000000,"groups":[],)"
                             R"("organizations":[],"agents":{},"policies":[],"ceilings":[{"group":null,"cents":1250}]})";
  const ChildResult text = tool({"settings", "import", "/dev/stdin"}, bundle);
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("preview.ceilings:\naction  amount  group\nset     $12.50  -\n"), std::string::npos) << text.out;
  const json::Value preview = answer(tool({"--json", "settings", "import", "/dev/stdin"}, bundle));
  EXPECT_EQ(json::write_value(*preview.find("preview")->find("ceilings")), R"([{"action":"set","cents":1250,"group":null}])");
}

// Only a regular file, or standard input as /dev/stdin, is read as a settings file: a folder, a
// named pipe (never opened, so nothing waits for a writer), a file the person may not read and one
// past the most a settings file holds are each refused with a sentence of their own, in the text and
// in --json alike, and nothing is imported.
TEST_F(SettingsBundles, OnlyARegularFileWithinItsSizeIsRead) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const fs::path pipe = dir_ / "settings.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const fs::path large = dir_ / "large.json";
  std::ofstream(large).close();
  fs::resize_file(large, (size_t{64} << 20) + 1);
  const fs::path locked = dir_ / "locked.json";
  std::ofstream(locked) << "{}";
  fs::permissions(locked, fs::perms::none);
  const bool root = ::geteuid() == 0;  // reads every file whatever its mode
  struct Case {
    fs::path path;
    std::string message;
    bool skip = false;
  };
  const std::vector<Case> cases = {
      {dir_ / "missing.json", "There is no settings file at " + (dir_ / "missing.json").string() + "."},
      {dir_.path(), dir_.path().string() + " is a folder: give the settings file in it."},
      {pipe, pipe.string() + " is not a regular file: give the settings file itself, or /dev/stdin with the settings on "
                             "standard input."},
      {large, "The settings file at " + large.string() + " is larger than a settings file may be (67108864 bytes)."},
      {locked, "The settings file at " + locked.string() + " could not be read: Permission denied.", root},
  };
  const std::string before = json::write_value(op(R"({"operation":"snapshot"})"));
  for (const Case& c : cases) {
    if (c.skip) continue;
    const ChildResult text = tool({"settings", "import", c.path.string(), "--apply"});
    EXPECT_EQ(text.exit_code, 1) << c.path;
    EXPECT_EQ(text.err, c.message + "\n");
    const ChildResult as_json = tool({"--json", "settings", "import", c.path.string(), "--apply"});
    EXPECT_EQ(as_json.exit_code, 1) << c.path;
    EXPECT_EQ(as_json.out, json::write_value(json::Value::object({{"ok", json::Value::boolean(false)},
                                                                  {"error", json::Value::string(c.message)}})) +
                               "\n");
  }
  EXPECT_EQ(json::write_value(op(R"({"operation":"snapshot"})")), before);
  // Standard input past the most is refused in the same words.
  const ChildResult piped = tool({"settings", "import", "/dev/stdin"}, std::string((size_t{64} << 20) + 1, ' '));
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err, "The settings on standard input are larger than a settings file may be (67108864 bytes).\n");
}

// A path that looks like it holds a key is never repeated in a refusal, in the text or in --json:
// the sentence says what happened and that the path is not shown.
TEST_F(SettingsBundles, APathThatLooksLikeAKeyIsNotShown) {
  ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
  const std::vector<std::string> keys = {
      "sk-ant-api03-Xq7bT2mK9vLp4Rw8Zs1Nc6Hd3Jf5Gy0AaBbCcDdEeFf",
      "sk-proj-4fGh8JkL2mNp6QrS0tUv3WxY7zAb1CdE",
      "ghp_R8mK2pLq9XzT4vWc7NbY1sHd6Jf3Ga5Ue0Io",
      "xoxb-1234567890-0987654321-AbCdEfGhIjKlMnOpQrStUvWx",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJwZXJzb24tMTIzNDU2Nzg5MCJ9.Qk3nR7vT2xZ8mL4pW9sY1cB6dF0hJ5gK",
      "AKIAIOSFODNN7EXAMPLE",
      "glpat-abcdefghijklmnopqrst",
      "xoxp-1234567890",
  };
  for (const std::string& key : keys) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
        {{"settings", "import", (dir_ / key).string()},
         "There is no settings file at the path given (not shown: it looks like a key)."},
        {{"settings", "export", (dir_ / key / "settings.json").string()},
         "The settings file could not be written: the path given (not shown: it looks like a key)"},
    };
    for (const auto& [command, sentence] : refusals) {
      for (const bool as_json : {false, true}) {
        std::vector<std::string> words = command;
        if (as_json) words.insert(words.begin(), "--json");
        const ChildResult refused = tool(words);
        const std::string said = refused.out + refused.err;
        EXPECT_EQ(refused.exit_code, 1);
        EXPECT_EQ(said.find(key), std::string::npos) << key;
        EXPECT_NE(said.find(sentence), std::string::npos) << said;
      }
    }
  }
}

class SettingsSync : public SettingsBundles {
 protected:
  void SetUp() override {
    if (!SshdFixture::available()) GTEST_SKIP() << "no ssh client and server here";
    sshd_ = std::make_unique<SshdFixture>();
    extra_env_["PATH"] = sshd_->path_env();
    fs::create_directories(there());
    ASSERT_EQ(tool({"vault", "use", "file"}).exit_code, 0);
    ASSERT_EQ(run_child({kToolPath, "--data-dir", there().string(), "vault", "use", "file"}, env()).exit_code, 0);
    const fs::path wrapper = sshd_->folder() / "lw-there";
    std::ofstream(wrapper) << "#!/bin/sh\necho \"$*\" >> '" << asked().string() << "'\nexport LANTERNWICK_LOG_DIR='"
                           << (dir_ / "there-log").string() << "'\nexec '" << kToolPath << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    program_ = wrapper.string();
  }
  fs::path there() const { return dir_ / "there"; }
  fs::path asked() const { return dir_ / "asked"; }
  std::string sync(bool apply) const {
    return R"({"operation":"settings_sync","target":"peer","program":")" + program_ + R"(","remote_data_dir":")" +
           there().string() + R"(","apply":)" + (apply ? "true" : "false") + "}";
  }
  json::Value there_op(const std::string& operation) {
    ChildResult r = run_child({kToolPath, "--data-dir", there().string(), "op", operation}, env());
    auto v = json::read_strict(r.out);
    return v.ok() ? *v : json::Value();
  }
  static std::vector<std::string> group_names(const json::Value& snapshot) {
    std::vector<std::string> names;
    for (const json::Value& g : snapshot.find("projects")->items()) names.push_back(g.find("name")->as_string());
    return names;
  }

  std::unique_ptr<SshdFixture> sshd_;
  std::string program_;
};

TEST_F(SettingsSync, OtherMachineProvesItselfThenAppliesWhatItsFoldersAllow) {
  op(R"({"operation":"organization_add","name":"Acme","domains":["acme.io"]})");
  op(group_operation("Web", {folder("web")}));
  const std::string gone = folder("gone");
  op(group_operation("Gone", {gone}));
  fs::remove(gone);

  json::Value previewed = op(sync(false));
  ASSERT_TRUE(previewed.is_object()) << TempDir::read(asked());
  EXPECT_EQ(json::write_value(*previewed.find("applied")), "false");
  EXPECT_EQ(json::write_value(*previewed.find("signature")->find("expected")), "true");
  const std::string sent = TempDir::read(asked());
  EXPECT_NE(sent.find("machines prove --nonce"), std::string::npos) << sent;
  EXPECT_NE(sent.find("settings import /dev/stdin --signer " + key_of(data())), std::string::npos) << sent;
  EXPECT_TRUE(there_op(R"({"operation":"organizations"})").find("organizations")->items().empty());

  json::Value applied = op(sync(true));
  ASSERT_TRUE(applied.is_object());
  EXPECT_EQ(json::write_value(*applied.find("result")->find("groups")), "1") << json::write_value(applied);
  const json::Value after = there_op(R"({"operation":"snapshot"})");
  const std::vector<std::string> names = group_names(after);
  EXPECT_NE(std::find(names.begin(), names.end(), "Web"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "Gone"), names.end());
  ASSERT_EQ(after.find("organizations")->items().size(), 1u);
  EXPECT_EQ(after.find("organizations")->items()[0].find("name")->as_string(), "Acme");

  // With the service running there, its tool refuses a bundle beyond the control channel's
  // cap before sending it, and the push answers that refusal.
  std::vector<std::string> folders;
  const std::string deep = "big/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/" + std::string(250, 'c');
  for (int i = 0; i < 200; ++i) folders.push_back(folder(deep + "/" + std::to_string(i)));
  ASSERT_EQ(tool({"op", "-"}, group_operation("Large", folders)).exit_code, 0);
  auto serve = std::make_unique<ChildProcess>(
      std::vector<std::string>{kToolPath, "--data-dir", there().string(), "serve"}, env());
  while (find_control_owner(there().string()).kind != OwnerLookup::Kind::found) {
    ASSERT_FALSE(serve->wait(std::chrono::milliseconds(0))) << serve->err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ChildResult large = tool({"--json", "op", sync(true)});
  EXPECT_EQ(large.exit_code, 1);
  auto refusal = json::read_strict(large.out);
  ASSERT_TRUE(refusal.ok()) << large.out;
  const std::string message = refusal->find("error")->as_string();
  EXPECT_TRUE(message.starts_with("This is not a Lanternwick settings file (lanternwick-settings/1). At "))
      << message;
  EXPECT_NE(message.find("131072 bytes"), std::string::npos) << message;
  const json::Value exported = op(R"({"operation":"settings_export","sign":true})");
  const std::string size = std::to_string(json::write_value(exported).size());
  EXPECT_NE(message.find("At " + size + " bytes"), std::string::npos) << message << " " << size;
  EXPECT_EQ(group_names(there_op(R"({"operation":"snapshot"})")), names);
  serve->signal(SIGTERM);
  serve->wait();
}

}  // namespace
}  // namespace lanternwick::testing
