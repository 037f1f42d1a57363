#include "runtime/operations/reply.h"
#include "runtime/control/control_file.h"

#include <gtest/gtest.h>

#include "base/json/json_reader.h"

namespace lanternwick {
namespace {

TEST(Reply, WritesTheTagFirstAndReadsBackEqual) {
  Reply ok = Reply::answer(*json::read_strict(R"({"a":[1,null],"b":"x"})"));
  EXPECT_EQ(write_reply(ok), R"({"status":"ok","value":{"a":[1,null],"b":"x"}})");
  Reply error = Reply::failure("Snapshot unavailable.");
  EXPECT_EQ(write_reply(error), R"({"status":"error","message":"Snapshot unavailable."})");
  for (const Reply& reply : {ok, error, Reply::answer(json::Value())}) {
    auto back = read_reply(write_reply(reply));
    ASSERT_TRUE(back.ok()) << write_reply(reply);
    EXPECT_EQ(*back, reply);
  }
}

TEST(Reply, RefusesAnythingButTheTwoForms) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"value":1,"status":"ok"})", ""},
      {R"({"status":"ok","value":null})", ""},
      {R"({"status":"ok"})", "missing field `value`"},
      {R"({"status":"error","message":"m","code":1})", "unknown field `code`, expected `message`"},
      {R"({"status":"error","message":5})", "invalid type: integer `5`, expected a string"},
      {R"({"status":"ok","value":1,"value":2})", "duplicate field `value`"},
      {R"({"status":1,"value":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"status":"OK","value":1})", "unknown variant `OK`, expected `ok` or `error`"},
      {R"({"status":"ok","status":"ok","value":1})", "duplicate field `status`"},
      {R"({"value":1})", "missing field `status`"},
      {R"(["ok",1])", "invalid type: sequence, expected internally tagged enum Reply"},
  };
  for (const auto& [text, refusal] : cases) {
    auto read = read_reply(text);
    if (refusal.empty()) {
      EXPECT_TRUE(read.ok()) << text;
    } else {
      ASSERT_FALSE(read.ok()) << text;
      EXPECT_EQ(read.message(), refusal) << text;
    }
  }
}

TEST(ControlDescriptorReader, ReadsTheFourKeysStrictly) {
  const std::string token(64, 'a');
  auto full = read_descriptor(R"({"protocol":1,"address":"127.0.0.1:4100","token":")" +
                                      token + R"(","pid":42})");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(full->protocol, 1);
  EXPECT_EQ(full->address, "127.0.0.1:4100");
  EXPECT_EQ(full->pid, 42);
  auto items = read_descriptor(R"([1,"127.0.0.1:4100",")" + token + R"(",42])");
  ASSERT_TRUE(items.ok()) << items.message();
  EXPECT_EQ(*items, *full);
  auto short_form = read_descriptor(R"([1,"127.0.0.1:4100",")" + token + R"("])");
  ASSERT_TRUE(short_form.ok()) << short_form.message();
  EXPECT_EQ(short_form->pid, std::nullopt);

  const std::pair<std::string, std::string> cases[] = {
      {R"({"protocol":1,"address":"127.0.0.1:1","token":"t"})", ""},
      {R"({"protocol":1,"address":"127.0.0.1:1","token":"t","pid":null})", ""},
      // The array form: the fields in their order, the process id may be left off the end.
      {R"([1,"[::1]:80","t"])", ""},
      {R"([1,"127.0.0.1:1","t",null])", ""},
      {R"([1,"127.0.0.1:1"])", "invalid length 2, expected struct Descriptor with 4 elements at line 1 column 17"},
      {R"([1,"127.0.0.1:1","t",1,2])", "invalid length 5, expected 4 elements in sequence at line 1 column 25"},
      {R"([1,"localhost:1","t"])", "invalid socket address syntax at line 1 column 16"},
      // The protocol is a byte; whether it is this channel's is the acceptance's to judge.
      {R"({"protocol":255,"address":"127.0.0.1:1","token":"t"})", ""},
      {R"({"protocol":256,"address":"127.0.0.1:1","token":"t"})",
       "invalid value: integer `256`, expected u8 at line 1 column 15"},
      {R"({"protocol":-1,"address":"127.0.0.1:1","token":"t"})",
       "invalid value: integer `-1`, expected u8 at line 1 column 14"},
      {R"([256,"127.0.0.1:1","t"])", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {R"({"protocol":"1","address":"127.0.0.1:1","token":"t"})",
       "invalid type: string \"1\", expected u8 at line 1 column 15"},
      {R"({"protocol":1,"address":"127.0.0.1:1","token":"t","pid":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 58"},
      {R"({"protocol":1,"address":"localhost:1","token":"t"})", "invalid socket address syntax at line 1 column 37"},
      {R"({"protocol":1,"address":"127.0.0.1","token":"t"})", "invalid socket address syntax at line 1 column 35"},
      {R"({"protocol":1,"address":"127.0.0.1:65536","token":"t"})", "invalid socket address syntax at line 1 column 41"},
      {R"({"protocol":1,"address":"127.0.0.1:1","token":"t","note":""})",
       "unknown field `note`, expected one of `protocol`, `address`, `token`, `pid` at line 1 column 56"},
      {R"({"protocol":1,"token":"t"})", "missing field `address` at line 1 column 26"},
      {R"("control")", "invalid type: string \"control\", expected struct Descriptor at line 1 column 9"},
  };
  for (const auto& [text, refusal] : cases) {
    auto read = read_descriptor(text);
    if (refusal.empty()) {
      EXPECT_TRUE(read.ok()) << text << "\n" << (read.ok() ? "" : read.message());
    } else {
      ASSERT_FALSE(read.ok()) << text;
      EXPECT_EQ(read.message(), refusal) << text;
    }
  }
  // The text's own rules: a member judged before the text after it, nothing after the value, and
  // at most 127 levels.
  const std::string valid = R"({"protocol":1,"address":"127.0.0.1:1","token":"t"})";
  EXPECT_EQ(read_descriptor(valid + " x").message(), "trailing characters at line 1 column 52");
  EXPECT_EQ(read_descriptor(R"({"protocol":1,"protocol":)").message(),
            "duplicate field `protocol` at line 1 column 24");
  EXPECT_EQ(read_descriptor("{\"pid\":" + std::string(127, '[')).message(),
            "recursion limit exceeded at line 1 column 134");
}

}  // namespace
}  // namespace lanternwick
