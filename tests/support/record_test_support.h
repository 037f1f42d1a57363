// Helpers for the record tests: run a reader over JSON text, write a record to text, and both.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/result.h"

namespace lanternwick::testing {

// Parses `text` and hands the tree to `reader`; a text that is not JSON fails the test.
template <class Reader>
auto read_text_with(Reader&& reader, std::string_view text) -> decltype(reader(json::Value{})) {
  auto tree = json::read_strict(text);
  EXPECT_TRUE(tree.ok()) << text;
  if (!tree.ok()) return Error{"test text is not JSON"};
  return reader(*tree);
}

// The compact text that `write(writer)` produces.
template <class Write>
std::string written(Write&& write) {
  json::Writer w;
  write(w);
  return std::move(w).take();
}

// The text of an entry writer (key and value), wrapped in an object so it is valid JSON.
template <class Write>
std::string written_entry(Write&& write) {
  json::Writer w;
  w.begin_object();
  write(w);
  w.end_object();
  return std::move(w).take();
}

// The text `write(writer, record)` gives for the record `reader` reads from `text`, or "error: "
// and the reader's message.
template <class Reader, class Write>
std::string rewritten_with(Reader&& reader, Write&& write, std::string_view text) {
  auto record = read_text_with(reader, text);
  if (!record.ok()) return "error: " + record.message();
  return written([&](json::Writer& w) { write(w, *record); });
}

}  // namespace lanternwick::testing
