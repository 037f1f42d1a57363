// The account inbox through the executor against a real data folder, with the fake provider
// standing in for the inbox's MCP endpoint behind its gateway.
#include "runtime/handlers/inbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json/json_writer.h"
#include "core/files/private_storage.h"
#include "runtime/executor/executor.h"
#include "tests/runtime/monitor/provider_store_test.h"

namespace lanternwick {
namespace {

using json::Value;
using testing::FakeAnswer;
namespace msg = inbox_message;

int refuse_rename(const char*, const char*) {
  errno = EIO;
  return -1;
}

// The memory storage that also tells which items it holds.
class CountingStorage : public testing::SwitchableStorage {
 public:
  Status write_secret(const std::string& item, const Credential& credential) override {
    Status written = SwitchableStorage::write_secret(item, credential);
    if (written.ok()) items.insert(item);
    return written;
  }
  Status delete_secret(const std::string& item) override {
    Status deleted = SwitchableStorage::delete_secret(item);
    if (deleted.ok()) items.erase(item);
    return deleted;
  }
  std::set<std::string> items;
};

class Inbox : public testing::ProviderStoreTest {
 protected:
  Inbox() : storage_(std::make_shared<CountingStorage>()) {
    vault_ = storage_;
    open();
  }
  std::shared_ptr<CountingStorage> storage_;
  Result<Value> run(Operation operation) {
    return runtime_->block_on(execute_operation(std::move(operation), store_, dir_.path(), nullptr, TaskContext{}));
  }
  Result<Value> set(const std::string& origin, const std::string& client_id, const std::string& secret) {
    op::InboxSet request;
    request.origin = origin;
    request.client_id = client_id;
    request.secret = secret;
    return run(Operation(request));
  }
  Result<Value> status(bool check) {
    op::InboxStatus request;
    request.check = check;
    return run(Operation(request));
  }
  std::string checked() {
    Result<Value> answer = status(true);
    return answer.ok() ? json::write_value(*answer) : "refused: " + answer.message();
  }
  std::string link_file() {
    std::ifstream in(dir_.path() / kInboxFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string refusal(const Result<Value>& r) { return r.ok() ? std::string("(none)") : r.message(); }
  static std::string call(const std::string& rows) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"accounts":)" + rows + "}}}";
  }
};

TEST(InboxOrigin, TheTwoFormsAndNothingElse) {
  const std::string long_host = "https://" + std::string(250, 'a') + ".com";
  const std::pair<const char*, const char*> cases[] = {
      {"  HTTPS://Mail.Example.com// ", "https://mail.example.com"},
      // The Kelvin sign lowers to a plain "k" under the full case mapping.
      {"https://\xE2\x84\xAAimi.example.com", "https://kimi.example.com"},
      {"https://ma\xC4\xB0l.example.com", nullptr},
      {"https://mail.example.com:8443", "https://mail.example.com:8443"},
      {"http://127.0.0.1:99999", "http://127.0.0.1:99999"},
      {"http://localhost:8080", nullptr},
      {"http://mail.example.com", nullptr},
      {"https://localhost", nullptr},
      {long_host.c_str(), nullptr},
      {"https://mail.example.com/path", nullptr},
      {"https://mail.example.com?q=1", nullptr},
      {"https://user@mail.example.com", nullptr},
      {"https://mail_box.example.com", nullptr},
      {"https://mail.example.com:", nullptr},
      {"https://mail.example.com:123456", nullptr},
      {"https://-mail.example.com", nullptr},
      {"ftp://mail.example.com", nullptr},
      {"///", nullptr},
  };
  for (const auto& [given, wanted] : cases) {
    const std::optional<std::string> normalized = normalize_inbox_origin(given);
    if (wanted == nullptr) {
      EXPECT_FALSE(normalized) << given;
    } else {
      EXPECT_EQ(normalized.value_or("(refused)"), wanted) << given;
    }
  }
}

TEST(InboxAnswer, OutcomeWordsOfTheToolCall) {
  const std::string rows = R"([{"accountId":"a","email":" A@Example.com ","catchAll":"yes"},)"
                           R"({"accountId":"b","email":"b@example.org"},{"accountId":"","email":"c@example.org"},)"
                           R"({"accountId":"d","email":"no-at-sign"},{"accountId":"e","email":"x@nodot"},7])";
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"accounts":)" + rows + "}}}";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string word;
    std::optional<size_t> mailboxes;
  };
  const Case cases[] = {
      {"structured content", 200, ok, "ok", 2},
      {"event stream, first data line", 200, ": hi\nevent: message\r\ndata: " + ok + "\r\n\ndata: {}\n", "ok", 2},
      {"event stream, empty first data line", 200, "data:\ndata: " + ok + "\n", "unreachable", std::nullopt},
      // A brace after any white space, a no-break space included, makes the whole body the JSON text.
      {"brace after a no-break space", 200, "\xC2\xA0{}\ndata: " + ok + "\n", "unreachable", std::nullopt},
      {"text content", 200, R"({"result":{"content":[{"type":"text","text":"{\"accounts\":[]}"}]}})", "ok", 0},
      {"text content under a member named 0", 200,
       R"({"result":{"content":{"0":{"text":"{\"accounts\":[]}"}}}})", "ok", 0},
      {"text that is no JSON", 200, R"({"result":{"content":[{"type":"text","text":"hello"}]}})", "unreachable",
       std::nullopt},
      {"JSON-RPC error", 200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601}})", "failed", std::nullopt},
      {"tool error", 200, R"({"result":{"isError":true}})", "failed", std::nullopt},
      {"no result", 200, R"({"jsonrpc":"2.0","id":1})", "unreachable", std::nullopt},
      {"redirect to a sign-in page", 302, "", "refused", std::nullopt},
      {"unauthorized", 401, "", "refused", std::nullopt},
      {"forbidden", 403, "", "refused", std::nullopt},
      {"not found", 404, "", "unreachable", std::nullopt},
      {"server error", 500, "", "unreachable", std::nullopt},
      {"no answer", 0, "", "unreachable", std::nullopt},
  };
  for (const Case& c : cases) {
    const InboxAnswer answer = classify_inbox_answer(c.status, c.body);
    EXPECT_EQ(answer.word, c.word) << c.name;
    EXPECT_EQ(answer.mailboxes, c.mailboxes) << c.name;
  }
}

TEST(InboxAddress, TrimmedLoweredAndPlainAscii) {
  const std::pair<const char*, const char*> cases[] = {
      {" Ann@Example.COM ", "ann@example.com"},
      // The Kelvin sign lowers to a plain "k" under the full case mapping.
      {"\xE2\x84\xAA" "ate@example.com", "kate@example.com"},
      {"ann.example.com", nullptr},
      {".ann@example.com", nullptr},
      {"ann@example.com.", nullptr},
      {"ann@localhost", nullptr},
      {"ann@b@example.com", nullptr},
      {"an n@example.com", nullptr},
      {"ann;x@example.com", nullptr},
      {"\xC3\xA4nn@example.com", nullptr},
  };
  for (const auto& [given, wanted] : cases) {
    const std::optional<std::string> normalized = normalize_mailbox_address(given);
    if (wanted == nullptr) {
      EXPECT_FALSE(normalized) << given;
    } else {
      EXPECT_EQ(normalized.value_or("(refused)"), wanted) << given;
    }
  }
  const std::string longest = std::string(64, 'a') + "@" + std::string(185, 'b') + ".com";
  EXPECT_EQ(longest.size(), 254u);
  EXPECT_TRUE(normalize_mailbox_address(longest));
  EXPECT_FALSE(normalize_mailbox_address("a" + longest));
}

TEST_F(Inbox, SavesChecksAndRemovesWithTheSecretOnlyInTheStorage) {
  EXPECT_EQ(checked(), R"({"origin":null,"saved":false,"saved_at":null})");
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(refusal(set("http://localhost:1", "c", "s")), msg::kOriginInvalid);
  EXPECT_EQ(refusal(set(fake_->base_url(), "c d", "s")), msg::kKeyInvalid);
  EXPECT_EQ(refusal(set(fake_->base_url(), "c", "\x01")), msg::kKeyInvalid);

  const std::string origin = "HTTP://127.0.0.1:" + std::to_string(fake_->port()) + "/";
  Result<Value> saved = set(origin, " client-1 ", "secret-one\n");
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_EQ(json::write_value(*saved),
            R"({"origin":")" + fake_->base_url() + R"(","saved":true,"saved_at":1700000000})");
  EXPECT_EQ(link_file().find("secret-one"), std::string::npos);
  EXPECT_NE(link_file().find(R"("client_id":"client-1")"), std::string::npos);

  fake_->enqueue("POST", "/mcp", FakeAnswer::json(200, call(R"([{"accountId":"a","email":"a@example.com"},)"
                                                             R"({"accountId":"b","email":"b@example.com"},{"email":"x"}])")));
  fake_->enqueue("POST", "/mcp", FakeAnswer::json(302, ""));
  fake_->enqueue("POST", "/mcp", FakeAnswer::json(500, ""));
  fake_->enqueue("POST", "/mcp", FakeAnswer::json(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})"));
  const std::string prefix = R"({"answer":")";
  const std::string rest = R"(,"origin":")" + fake_->base_url() + R"(","saved":true,"saved_at":1700000000})";
  EXPECT_EQ(checked(), prefix + R"(ok","mailboxes":2)" + rest);
  EXPECT_EQ(checked(), prefix + R"(refused","mailboxes":null)" + rest);
  EXPECT_EQ(checked(), prefix + R"(unreachable","mailboxes":null)" + rest);
  EXPECT_EQ(checked(), prefix + R"(failed","mailboxes":null)" + rest);

  const std::vector<testing::ReceivedRequest> requests = fake_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].headers.first("CF-Access-Client-Id"), "client-1");
  EXPECT_EQ(requests[0].headers.first("CF-Access-Client-Secret"), "secret-one");
  EXPECT_EQ(requests[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"list_accounts"}})");

  EXPECT_EQ(json::write_value(run(Operation(op::InboxRemove{})).value()), R"({"removed":true})");
  EXPECT_EQ(json::write_value(run(Operation(op::InboxRemove{})).value()), R"({"removed":false})");
  EXPECT_EQ(storage_->items.size(), 0u);
}

TEST_F(Inbox, ARefusalStandsOnItsStatusWhateverItsBody) {
  ASSERT_TRUE(set(fake_->base_url(), "client-1", "s").ok());
  const std::string too_long(4'194'305, 'x');
  fake_->enqueue("POST", "/mcp", FakeAnswer::json(302, too_long));
  fake_->enqueue("POST", "/mcp", FakeAnswer::json(401, too_long));
  fake_->enqueue("POST", "/mcp", FakeAnswer::json(200, too_long));
  EXPECT_NE(checked().find(R"("answer":"refused","mailboxes":null)"), std::string::npos);
  EXPECT_NE(checked().find(R"("answer":"refused","mailboxes":null)"), std::string::npos);
  EXPECT_NE(checked().find(R"("answer":"unreachable","mailboxes":null)"), std::string::npos);
}

TEST_F(Inbox, AFailedLinkWriteLeavesTheOldOriginWithItsOwnSecret) {
  ASSERT_TRUE(set(fake_->base_url(), "client-1", "old-secret").ok());
  const RenameHook previous = set_rename_hook_for_testing(refuse_rename);
  const Result<Value> failed = set("https://elsewhere.example.com", "client-2", "new-secret");
  set_rename_hook_for_testing(previous);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(storage_->items.size(), 1u);  // the new item went again

  fake_->enqueue("POST", "/mcp", FakeAnswer::json(200, call("[]")));
  EXPECT_NE(checked().find(R"("answer":"ok","mailboxes":0)"), std::string::npos);
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].headers.first("CF-Access-Client-Secret"), "old-secret");

  // A second save replaces the item: the storage holds one secret, the new one.
  ASSERT_TRUE(set(fake_->base_url(), "client-1", "newer-secret").ok());
  EXPECT_EQ(storage_->items.size(), 1u);
}

// An edited link fails the status; a save replaces it and a removal removes it, and the item it
// named stays in the credential storage.
TEST_F(Inbox, AnEditedLinkFailsTheStatusAndGivesWayToASaveOrARemoval) {
  ASSERT_TRUE(set(fake_->base_url(), "client-1", "s").ok());
  const auto edit = [&] {
    std::string text = link_file();
    text.insert(text.size() - 1, R"(,"extra":1)");
    ASSERT_TRUE(write_private_file((dir_.path() / kInboxFile).string(), text).ok());
  };
  edit();
  EXPECT_EQ(refusal(status(false)), msg::kKeyUnreadable);
  ASSERT_TRUE(set(fake_->base_url(), "client-2", "t").ok());
  EXPECT_NE(link_file().find(R"("client_id":"client-2")"), std::string::npos) << link_file();
  EXPECT_EQ(storage_->items.size(), 2u);  // the unread link's item stays

  edit();
  Result<Value> removed = run(Operation(op::InboxRemove{}));
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_EQ(json::write_value(*removed), R"({"removed":true})");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kInboxFile));
  EXPECT_EQ(storage_->items.size(), 2u);
}

TEST_F(Inbox, ALinkWhoseItemIsNoStorageNameIsAnInvalidSecret) {
  const std::string text = R"({"item":"not-a-uuid","origin":")" + fake_->base_url() +
                           R"(","client_id":"client-1","saved_at":1})";
  ASSERT_TRUE(write_private_file((dir_.path() / kInboxFile).string(), text).ok());
  EXPECT_TRUE(status(false).ok());
  EXPECT_EQ(checked(), "refused: Invalid secret");
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_EQ(refusal(run(Operation(op::InboxRemove{}))), "Invalid secret");
  EXPECT_EQ(link_file(), text);
}

}  // namespace
}  // namespace lanternwick
