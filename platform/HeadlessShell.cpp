/*
 * Turns the shell's captions, messages and log lines into stamped output lines, holding back
 * repeats. Emit compares each line with the last one and, within kRepeatWindowMs of it, only
 * counts it. TellRepeats writes the count as one line and resets it. It runs when a different line
 * comes, from Emit once a second of repeats has gone by, from repeats_timer_, and from the
 * destructor. Write is the only place that touches the stream, under mu_.
 */
#include "platform/HeadlessShell.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/Clock.h"
#include "platform/MainLoop.h"

namespace tarvina {

std::string TimeStamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // to_time_t drops the milliseconds, so they are taken as the epoch count modulo 1000.
  const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

HeadlessShell::HeadlessShell(std::ostream& out, MainLoop& loop)
    : out_(out), loop_(loop), repeats_timer_(std::make_unique<Timer>(loop, kRepeatWindowMs)) {
  repeats_timer_->OnTimer = [this] { TellRepeats(); };
}

HeadlessShell::~HeadlessShell() { TellRepeats(); }

void HeadlessShell::Write(const std::string& line) {
  // One write per line, flushed, so that a reader sees whole lines at once.
  const std::string stamped = TimeStamp() + " " + line + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  out_ << stamped << std::flush;
}

void HeadlessShell::TellRepeats() {
  if (repeats_ == 0) return;
  Write(last_ + " (\u00D7" + std::to_string(repeats_) + ")");
  repeats_ = 0;
  told_at_ = loop_.clock().NowMs();
  repeats_timer_->SetEnabled(false);
}

void HeadlessShell::Emit(const char* what, const std::string& text) {
  const std::string line = what + Printable(text);
  const Millis now = loop_.clock().NowMs();
  // Example: a line at 0 ms and its repeat at 400 ms gives repeats_ 1. A further repeat at 1100 ms
  // is still within 1000 ms of 400, and 1100 − told_at_ 0 ≥ 1000, so "(×2)" is written.
  if (line == last_ && now - last_at_ < kRepeatWindowMs) {
    ++repeats_;
    last_at_ = now;
    if (now - told_at_ >= kRepeatWindowMs) {
      TellRepeats();
    } else {
      repeats_timer_->SetEnabled(false);
      repeats_timer_->SetEnabled(true);
    }
    return;
  }
  // The held count goes out before the new line, so it follows the line it counts.
  TellRepeats();
  Write(line);
  last_ = line;
  last_at_ = told_at_ = now;
}

void HeadlessShell::SetLogLines(const std::vector<std::string>& lines) {
  for (const auto& l : lines) Emit("log: ", l);
}

void HeadlessShell::AddTrayIcon(const std::string& tip) {
  tray_ = true;
  // Tips longer than kTrayTipMax are cut to it.
  tray_tip_ = tip.substr(0, kTrayTipMax);
}

}  // namespace tarvina
