// Where this build keeps what the tests run: the stand-in programs, the provider stand-in script,
// the fixture page, and the built programs. The values come from one source the build writes into
// its own tree, so that no other test source names the clone's folders and a clone in another
// folder compiles every test exactly as the compiler cache has it. Constant text, any thread.
#pragma once

namespace lanternwick::testing {

extern const char kStandInsDir[];          // stand-ins for the providers' own programs
extern const char kFakeProviderScript[];   // the provider stand-in that runs as its own process
extern const char kFixturePageDir[];       // the page the window's tests serve
extern const char kToolPath[];             // the `lanternwick` tool as built
extern const char kPageHostPath[];         // the page host (tests/support/page_host)
extern const char kAgentStandInPath[];     // the compiled Claude Code stand-in (copy it as "claude")
extern const char kFixtureAppPath[];       // the desktop application with the fixture page
extern const char kScreenshotPath[];       // where the window test leaves its screenshot
extern const char kSourceDir[];            // the checkout the build was made from

}  // namespace lanternwick::testing
