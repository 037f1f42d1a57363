#include "async/http/http_types.h"

#include <gtest/gtest.h>

#include <vector>

namespace lanternwick {
namespace {

// A lookup skips a list none of whose names has the name's length: every name must still be
// found whatever its length, through a copy, and after fields were removed or the list cleared.
TEST(HttpHeaders, ANameIsFoundWhateverItsLengthAndAfterTheListChanged) {
  const std::string long_name(63, 'n');
  HttpHeaders headers{{"A", "1"}, {long_name, "2"}, {"Content-Length", "3"}, {"content-length", "4"}};
  EXPECT_EQ(headers.first("a"), "1");
  EXPECT_EQ(headers.first(std::string(63, 'N')), "2");
  EXPECT_EQ(headers.first(std::string(64, 'n')), std::nullopt);
  headers.add(std::string(200, 'n'), "5");
  EXPECT_EQ(headers.first(std::string(200, 'N')), "5");
  EXPECT_EQ(headers.values("CONTENT-LENGTH"), (std::vector<std::string_view>{"3", "4"}));
  headers.remove("content-length");
  EXPECT_EQ(headers.count("content-length"), 0u);
  headers.add("Content-Length", "6");
  EXPECT_EQ(headers.first("content-length"), "6");
  headers.clear();
  EXPECT_EQ(headers.first("a"), std::nullopt);
  headers.add("b", "7");
  const HttpHeaders copied = headers;
  EXPECT_EQ(copied.first("B"), "7");
  EXPECT_EQ(copied.count("a"), 0u);
}

TEST(HttpHeaders, AFieldCopiedFromTheListItselfSurvivesTheTextGrowing) {
  HttpHeaders headers;
  const std::string long_value(200, 'v');
  headers.add("Long", long_value);
  // Each copy outgrows the text's room at some point: the value read is the list's own.
  for (int i = 0; i < 8; ++i) headers.add("Copy", *headers.first("long"));
  headers.add_joined("Joined", {*headers.first("copy"), "-", headers.fields()[0].name});
  ASSERT_EQ(headers.count("copy"), 8u);
  for (std::string_view value : headers.values("copy")) EXPECT_EQ(value, long_value);
  EXPECT_EQ(headers.first("joined"), long_value + "-Long");
}

TEST(HttpHeaders, KeepsOrderAndRepeatsThroughRemoveClearAndCopy) {
  HttpHeaders headers{{"A", "1"}, {"b", "2"}, {"a", "3"}, {"C", ""}};
  headers.remove("A");
  headers.add("a", "4");
  EXPECT_EQ(headers.fields(), (std::vector<HttpField>{{"b", "2"}, {"C", ""}, {"a", "4"}}));
  HttpHeaders copy = headers;
  headers.clear();
  headers.add("d", "5");
  EXPECT_EQ(headers.fields(), (std::vector<HttpField>{{"d", "5"}}));
  EXPECT_EQ(copy.fields(), (std::vector<HttpField>{{"b", "2"}, {"C", ""}, {"a", "4"}}));
  EXPECT_EQ(copy.first("A"), "4");
  EXPECT_EQ(copy.first("c"), "");
  EXPECT_EQ(copy.first("e"), std::nullopt);
  HttpHeaders moved = std::move(copy);
  EXPECT_EQ(moved.first("b"), "2");
  copy = moved;  // a list moved from takes a copy and grows on its own
  copy.add("e", std::string(300, 'e'));
  EXPECT_EQ(moved.count("e"), 0u);
  EXPECT_EQ(copy.fields(), (std::vector<HttpField>{{"b", "2"}, {"C", ""}, {"a", "4"}, {"e", std::string(300, 'e')}}));
}

// Gives its texts as frames, then the end, or an error in place of the end.
class TextsSource : public BodySource {
 public:
  TextsSource(std::vector<std::string> texts, bool breaks_off) : texts_(std::move(texts)), breaks_off_(breaks_off) {}
  Task<Result<BodyFrame>> next() override {
    if (at_ < texts_.size()) co_return held_.lend(texts_[at_++]);
    if (breaks_off_) co_return Error{"broke off"};
    co_return BodyFrame();
  }

 private:
  std::vector<std::string> texts_;
  bool breaks_off_;
  size_t at_ = 0;
  HeldFrame held_;
};

// A whole body up to its limit is read; one byte past it, or a body that breaks off, reads as none.
TEST(ReadBodyWithin, TheWholeBodyWithinItsLimitOrNone) {
  RuntimeConfig config;
  config.worker_threads = 1;
  std::unique_ptr<AsyncRuntime> runtime = std::move(AsyncRuntime::start(config)).value();
  const struct {
    std::vector<std::string> texts;
    bool breaks_off;
    std::optional<std::string> body;
  } cases[] = {
      {{"ab", "cd"}, false, "abcd"},
      {{}, false, ""},
      {{"ab", "cde"}, false, std::nullopt},
      {{"ab"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    TextsSource source(c.texts, c.breaks_off);
    EXPECT_EQ(runtime->block_on(read_body_within(source, 4)), c.body) << c.texts.size() << c.breaks_off;
  }
}

}  // namespace
}  // namespace lanternwick
