// The page host (tests/support/page_host) on a test's data folder, carrying the page's calls to
// the window's command table as the window would: one child process, its address read from its
// first line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "base/json/json_reader.h"
#include "tests/support/build_paths.h"
#include "tests/support/child_process.h"

namespace lanternwick::testing {

class PageHostClient {
 public:
  PageHostClient(const std::string& data_folder, const std::map<std::string, std::string>& env)
      : host_({kPageHostPath, data_folder}, env) {
    const std::string marker = "page host ";
    while (host_.out_so_far().find("/\n") == std::string::npos) {
      if (host_.wait(std::chrono::milliseconds(10))) {
        ADD_FAILURE() << "the page host ended: " << host_.err_so_far();
        return;
      }
    }
    const std::string out = host_.out_so_far();
    url_ = out.substr(out.find(marker) + marker.size());
    url_ = url_.substr(0, url_.find('\n'));
  }

  // The host's answer line to one call: {"ok":true,"value":…} or {"ok":false,"error":…}.
  std::string call_line(const std::string& command, const std::string& args) {
    const std::string body = R"({"command":")" + command + R"(","args":)" + args + "}";
    const ChildResult posted = run_child(
        {"/usr/bin/python3", "-c",
         "import sys, urllib.request\n"
         "request = urllib.request.Request(sys.argv[1] + 'call', data=sys.argv[2].encode(),\n"
         "                                 headers={'content-type': 'application/json'})\n"
         "print(urllib.request.urlopen(request).read().decode())\n",
         url_, body},
        {});
    EXPECT_EQ(posted.exit_code, 0) << posted.err;
    return posted.out;
  }
  json::Value call(const std::string& command, const std::string& args) {
    auto parsed = json::read_strict(call_line(command, args));
    return parsed.ok() ? *parsed : json::Value();
  }

  // Ends the host as the window's closing does, and waits until it ended.
  void close() {
    host_.close_stdin();
    host_.wait();
  }

 private:
  ChildProcess host_;
  std::string url_;
};

}  // namespace lanternwick::testing
