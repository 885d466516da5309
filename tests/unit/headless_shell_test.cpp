// Standard output of the headless server: a line repeated in a burst is
// counted, not repeated, so that a client cannot flood the system log.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/HeadlessShell.h"
#include "platform/MainLoop.h"

namespace tarvina {
namespace {

class HeadlessShellTest : public ::testing::Test {
 protected:
  // The lines written so far, without their time stamps.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
    return lines;
  }
  // Runs the loop, in virtual time, until `n` lines are out.
  void WaitForLines(std::size_t n) {
    loop.WaitUntil([&] { return Lines().size() >= n; });
  }

  VirtualClock clock;
  MainLoop loop{clock};
  std::ostringstream out;
  HeadlessShell shell{out, loop};
};

TEST_F(HeadlessShellTest, ABurstOfTheSameLineIsOneLineAndItsCount) {
  for (int i = 0; i < 5; ++i) shell.AppendLog("Inchidere fortata");
  EXPECT_EQ(Lines(), std::vector<std::string>{"log: Inchidere fortata"});
  WaitForLines(2);  // a second without a repeat
  EXPECT_EQ(Lines()[1], "log: Inchidere fortata (\u00D74)");
  EXPECT_GE(clock.NowMs(), kRepeatWindowMs);

  // A second later the same line is a line of its own again.
  clock.Advance(kRepeatWindowMs);
  shell.AppendLog("Inchidere fortata");
  EXPECT_EQ(Lines().size(), 3u);
  EXPECT_EQ(Lines()[2], "log: Inchidere fortata");
}

TEST_F(HeadlessShellTest, AnotherLineTellsTheCountFirst) {
  shell.AppendLog("Inchidere fortata");
  shell.AppendLog("Inchidere fortata");
  shell.AppendLog("Inchidere fortata");
  shell.SetLogLines({"[InfoPachet]", "[InfoPachet]"});  // every kind of line is counted alike
  shell.ShowMessage("[InfoPachet]");                      // ... and told apart by its kind
  EXPECT_EQ(Lines(), (std::vector<std::string>{"log: Inchidere fortata", "log: Inchidere fortata (\u00D72)",
                                               "log: [InfoPachet]", "log: [InfoPachet] (\u00D71)",
                                               "message: [InfoPachet]"}));
}

TEST_F(HeadlessShellTest, ALongFloodIsToldOnceASecond) {
  // Ten a second for five seconds: every one is in some count.
  for (int i = 0; i < 50; ++i) {
    shell.AppendLog("Inchidere fortata");
    clock.Advance(100);
  }
  WaitForLines(6);  // the first, one count a second, and the rest once the flood is over
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  long total = 1;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto open = lines[i].find("(\u00D7");
    ASSERT_NE(open, std::string::npos) << lines[i];
    total += std::stol(lines[i].substr(open + 3));
  }
  EXPECT_EQ(total, 50);
}

}  // namespace
}  // namespace tarvina
