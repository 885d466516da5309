#pragma once
// A line-behaviour table for the BRD kinds through the built programs: one
// `tarvina-sim` terminal per row, each on a pseudo-terminal of its own COM
// port (COM1 to COM9, as BRD's line knows no more, so rows go in batches of
// nine), one `tarvina --headless` per batch with them in its [Serial] section,
// and a billing client over loopback TCP. A row whose reply does not come within
// its wait is ended by a STOP, so a stuck sale shows as the reply the STOP
// brings and the time it took.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/RequestClient.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"

namespace tarvina {

const std::string kLineOk = "PROCESAREOK\r\n[ENDPACHET]\r\n";

// A sale of 12.34 on a terminal of kind `tipPos` on COM`port`.
inline std::string LineSale(const std::string& tipPos, int port) {
  RequestFields f;
  f.Operatie = "0";
  f.TipPos = tipPos;
  f.PortSerial = std::to_string(port);
  f.Suma = "12.34";
  return RequestBytes(f);
}

// A row's options: `base` with `more` behind it.
inline std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

struct LineRow {
  std::string what;
  std::vector<std::string> sim;  // the terminal's options
  std::string reply;             // the reply packet expected
};

class LineTable {
 public:
  struct Outcome {
    std::string reply;
    long long ms = 0;
    bool stopped = false;  // no reply within the wait: a STOP ended the sale
  };

  explicit LineTable(std::string kind) : kind_(std::move(kind)) {
    char tmpl[] = "/tmp/tarvina-line-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~LineTable() {
    StopAll();
    ::rmdir(dir_.c_str());
  }

  void StopAll() {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait();
      server_.reset();
    }
    for (auto& [port, sim] : sims_) {
      sim->Signal(SIGTERM);  // lets it remove its link
      sim->Wait();
    }
    sims_.clear();
    links_.clear();
    if (!config_.empty()) std::remove(config_.c_str());
  }

  // A terminal with `options` on COM`port`.
  void Terminal(int port, const std::vector<std::string>& options) {
    const std::string link = dir_ + "/pos" + std::to_string(port);
    std::vector<std::string> args = {kind_, "--link", link};
    args.insert(args.end(), options.begin(), options.end());
    auto sim = std::make_unique<ServerProcess>();
    sim->Start(BinPath("tarvina-sim"), args);
    ASSERT_GE(sim->WaitForLine("ready " + link, 10000), 0) << "tarvina-sim " << kind_ << " did not start";
    links_[port] = link;
    sims_[port] = std::move(sim);
  }

  void StartServer() {
    config_ = dir_ + "/Tarvina.ini";
    std::ofstream ini(config_);
    ini << "[Config]\r\nPort=8090\r\n[Serial]\r\n";
    for (const auto& [port, link] : links_) ini << "COM" << port << "=" << link << "\r\n";
    ini.close();
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->StartServer(BinPath("tarvina"), {"--config", config_})) << "the server did not start";
  }

  // Sends `request` and waits `wait_ms` for its reply; then a STOP, and up to
  // 5 s for the reply it brings.
  Outcome Run(const std::string& request, int wait_ms) {
    using Clock = std::chrono::steady_clock;
    Outcome o;
    const auto t0 = Clock::now();
    auto sale = ConnectToServer(server_->port());
    sale->Send(request);
    if (sale->ReadReply(o.reply, wait_ms) != RequestClient::Result::kReply) {
      o.stopped = true;
      ConnectToServer(server_->port())->Send("STOP\r\n[ENDPACHET]\r\n");
      o.reply.clear();
      sale->ReadReply(o.reply, 5000);
    }
    o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    return o;
  }

  // Every row on a terminal of its own, each request sent in turn; every
  // reply must be the row's, within `wait_ms`. Each outcome is printed as
  // the billing client saw it.
  void Play(const std::vector<LineRow>& rows, const std::function<std::string(int port)>& request, int wait_ms) {
    constexpr std::size_t kPorts = 9;
    for (std::size_t first = 0; first < rows.size(); first += kPorts) {
      const std::size_t end = std::min(rows.size(), first + kPorts);
      for (std::size_t i = first; i < end; ++i)
        ASSERT_NO_FATAL_FAILURE(Terminal(static_cast<int>(i - first + 1), rows[i].sim));
      ASSERT_NO_FATAL_FAILURE(StartServer());
      for (std::size_t i = first; i < end; ++i) PlayRow(rows[i], request(static_cast<int>(i - first + 1)), wait_ms);
      StopAll();
    }
  }

 private:
  void PlayRow(const LineRow& row, const std::string& request, int wait_ms) {
    {
      SCOPED_TRACE(row.what);
      const Outcome o = Run(request, wait_ms);
      std::string shown;
      for (char c : o.reply) shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
      std::printf("[line %s] %-55s %6lld ms %s%s\n", kind_.c_str(), row.what.c_str(), o.ms,
                  o.stopped ? "(after STOP) " : "", shown.c_str());
      EXPECT_EQ(o.reply, row.reply);
      EXPECT_FALSE(o.stopped) << "no reply until a STOP";
    }
  }

  std::string kind_;
  std::string dir_;
  std::string config_;
  std::map<int, std::string> links_;
  std::map<int, std::unique_ptr<ServerProcess>> sims_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace tarvina
