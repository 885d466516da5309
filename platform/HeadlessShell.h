#pragma once
// The shell without a desktop: caption changes, message boxes and log lines
// become time-stamped lines on a stream (standard output for `tarvina
// --headless`). The window and the tray icon exist only as state.
//
// A line the same as the one before it, within a second of it, is held back
// and counted: a client sending STOP after STOP must not fill the system log.
// The count comes as one line, the repeated one with " (×N)" after it, when
// another line comes, when a second has passed without a repeat, and once a
// second while the repeats go on. The desktop window's log keeps every line.
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "platform/Shell.h"

namespace tarvina {

class MainLoop;
class Timer;

class HeadlessShell final : public Shell {
 public:
  // On the loop's thread, which then runs every call.
  HeadlessShell(std::ostream& out, MainLoop& loop);
  ~HeadlessShell() override;  // tells the repeats still held back
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  void SetCaption(const std::string& text) override { Emit("caption: ", text); }
  void ShowMessage(const std::string& text) override { Emit("message: ", text); }
  void SetLogLines(const std::vector<std::string>& lines) override;
  void AppendLog(const std::string& line) override { Emit("log: ", line); }

  bool WindowVisible() const override { return visible_; }
  void ShowWindow() override { visible_ = true; }
  void HideWindow() override { visible_ = false; }

  void AddTrayIcon(const std::string& tip) override;
  void RemoveTrayIcon() override { tray_tip_.clear(); tray_ = false; }
  bool HasTrayIcon() const { return tray_; }
  const std::string& TrayTip() const { return tray_tip_; }

  void SetCursorBusy(bool) override {}
  void Beep() override {}

 private:
  void Emit(const char* what, const std::string& text);
  void Write(const std::string& line);
  // Tells the repeats held back, if any.
  void TellRepeats();

  std::ostream& out_;
  MainLoop& loop_;  // and its clock
  std::unique_ptr<Timer> repeats_timer_;  // a second without a repeat: the count is told
  std::string last_;          // the last line, without its time stamp
  std::int64_t last_at_ = 0;  // ms: when it came, or its last repeat
  std::int64_t told_at_ = 0;  // ms: when it, or its count, was last written
  std::int64_t repeats_ = 0;  // held back since
  std::mutex mu_;
  bool visible_ = false;
  bool tray_ = false;
  std::string tray_tip_;
};

// How close a line must follow the same line to be held back and counted.
constexpr std::int64_t kRepeatWindowMs = 1000;

// "YYYY-MM-DD HH:MM:SS.mmm" of the local wall clock, now.
std::string TimeStamp();

// The text with CR, LF and the other control characters written as "\r",
// "\n" or "\xNN", so that one log line stays one output line.
std::string Printable(const std::string& text);

}  // namespace tarvina
