#pragma once
// A table of line behaviours played through the real server: one tarvina-sim
// per row on a pseudo-terminal of its own (COM1, COM2, ... in row order), one
// `tarvina --headless` with them mapped, and a billing client on loopback TCP
// sending each row's request in turn. A kind whose line knows only a few ports
// gets its rows in batches, with a server (and its terminals) per batch. Every
// row must be answered with its exact reply bytes within its time. A row the
// server does not answer in time gets a STOP, so that the rows after it still
// find the server free; its outcome is printed either way ("line KIND row
// ...": reply bytes, time), which is how a run against an older server shows
// what each row did there.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "server/RequestClient.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"

namespace tarvina::linerows {

// A row's request for the terminal on COM`com`.
using Request = std::function<std::string(int com)>;

struct Row {
  std::string name;
  std::vector<std::string> sim_args;
  Request request;
  std::string reply;
  int within_ms = 3000;  // the reply must be in before this
  // What the row's terminal must have seen besides, checked once the reply is in.
  std::function<void(ServerProcess& terminal)> terminal_check = nullptr;
};

const std::string kOk = "PROCESAREOK\r\n[ENDPACHET]\r\n";

// The request `f` names, on COMcom.
inline Request On(RequestFields f) {
  return [f](int com) {
    RequestFields on = f;
    on.PortSerial = std::to_string(com);
    return RequestBytes(on);
  };
}

// A card sale of 12.34 on COMcom for terminal kind `tip_pos`.
inline Request Sale(const std::string& tip_pos) {
  RequestFields f;
  f.Operatie = "0";
  f.TipPos = tip_pos;
  f.Suma = "12.34";
  return On(f);
}

// Makes rows of card sales on kind `tip_pos` that must be answered within
// `within_ms`: row(name, simulator options, reply).
inline auto SaleRows(const std::string& tip_pos, int within_ms) {
  return [request = Sale(tip_pos), within_ms](const std::string& name, const std::vector<std::string>& args,
                                               const std::string& reply) {
    return Row{name, args, request, reply, within_ms};
  };
}

inline std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string Printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

class LineTable : public ::testing::Test {
 protected:
  static constexpr std::size_t kAnyPorts = std::numeric_limits<std::size_t>::max();

  void SetUp() override {
    char tmpl[] = "/tmp/tarvina-line-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    StopAll();
    ::rmdir(dir_.c_str());
  }

  // Plays `rows` on terminals of `kind`, at most `ports` of them per server.
  void Run(const std::string& kind, const std::vector<Row>& rows, std::size_t ports = kAnyPorts) {
    for (std::size_t first = 0; first < rows.size(); first += ports) {
      const std::vector<Row> batch(rows.begin() + first, rows.begin() + std::min(rows.size(), first + ports));
      ASSERT_NO_FATAL_FAILURE(StartBatch(kind, batch));
      for (std::size_t i = 0; i < batch.size(); ++i) Play(kind, batch[i], static_cast<int>(i + 1));
      StopAll();
    }
  }

 private:
  void StartBatch(const std::string& kind, const std::vector<Row>& batch) {
    std::ofstream ini(dir_ + "/Tarvina.ini");
    ini << "[Serial]\r\n";
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string link = dir_ + "/pos" + std::to_string(i + 1);
      std::vector<std::string> args = {kind, "--link", link};
      args.insert(args.end(), batch[i].sim_args.begin(), batch[i].sim_args.end());
      sims_.push_back(std::make_unique<ServerProcess>());
      sims_.back()->Start(BinPath("tarvina-sim"), args);
      ASSERT_GE(sims_.back()->WaitForLine("ready " + link), 0) << batch[i].name << ": the simulator did not start";
      ini << "COM" << (i + 1) << "=" << link << "\r\n";
    }
    ini.close();
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->StartServer(BinPath("tarvina"), {"--config", dir_ + "/Tarvina.ini"}));
  }

  void Play(const std::string& kind, const Row& row, int com) {
    SCOPED_TRACE(row.name);
    const auto t0 = std::chrono::steady_clock::now();
    auto client = ConnectToServer(server_->port());
    client->Send(row.request(com));
    std::string bytes;
    bool stopped = false;
    if (client->ReadReply(bytes, std::max(8000, 2 * row.within_ms)) != RequestClient::Result::kReply) {
      stopped = true;
      auto stop = ConnectToServer(server_->port());
      stop->Send("STOP\r\n[ENDPACHET]\r\n");
      client->ReadReply(bytes, 30000);
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("line %s row %s: %s after %lld ms%s\n", kind.c_str(), row.name.c_str(), Printable(bytes).c_str(),
                static_cast<long long>(ms), stopped ? " (only after a STOP)" : "");
    std::fflush(stdout);
    EXPECT_FALSE(stopped) << "no reply without a STOP";
    EXPECT_EQ(bytes, row.reply);
    EXPECT_LT(ms, row.within_ms);
    if (row.terminal_check) row.terminal_check(*sims_[static_cast<std::size_t>(com - 1)]);
  }

  // A server still held in a driver's wait is not waited for.
  void StopAll() {
    for (auto* p : Processes()) {
      p->Signal(SIGTERM);  // a simulator removes its link
      if (p->Wait(1000) < 0) {
        p->Signal(SIGKILL);
        p->Wait();
      }
    }
    server_.reset();
    sims_.clear();
    std::remove((dir_ + "/Tarvina.ini").c_str());
  }

  std::vector<ServerProcess*> Processes() {
    std::vector<ServerProcess*> all;
    if (server_) all.push_back(server_.get());
    for (auto& sim : sims_) all.push_back(sim.get());
    return all;
  }

  std::string dir_;
  std::vector<std::unique_ptr<ServerProcess>> sims_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace tarvina::linerows
