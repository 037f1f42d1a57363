// What an operation command builds from the page's arguments, as the operation's JSON form, or
// the argument error's text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/commands/command_table.h"
#include "base/json/json_reader.h"
#include "runtime/operations/operation_json.h"

namespace lanternwick::testing {

inline std::string built(std::string_view command, const std::string& args) {
  const CommandRow* row = find_command(command);
  EXPECT_NE(row, nullptr) << command;
  if (row == nullptr || row->kind != CommandKind::operation) return "not an operation command";
  auto parsed = json::read_strict(args);
  EXPECT_TRUE(parsed.ok()) << args;
  auto operation = row->build(CommandArgs(command, *parsed));
  if (!operation.ok()) return operation.message();
  std::string text;
  EXPECT_TRUE(write_operation_json(*operation, text).ok());
  return text;
}

struct BuildCase {
  const char* command;
  const char* args;
  const char* expected;
};

}  // namespace lanternwick::testing
