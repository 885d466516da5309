#pragma once
// A table of line behaviours played through the real server: one tarvina-sim
// per row on a pseudo-terminal of its own (COM1, COM2, ... in row order), one
// `tarvina --headless` with all of them mapped, and a billing client on
// loopback TCP sending each row's request in turn. Every row must be answered
// with its exact reply bytes within its time. A row the server does not answer
// in time gets a STOP, so that the rows after it still find the server free;
// its outcome is printed either way ("line row ...": reply bytes, time), which
// is how a run against an older server shows what each row did there.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/RequestClient.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ServerProcess.h"

namespace tarvina::linerows {

struct Row {
  std::string name;
  std::vector<std::string> sim_args;
  std::function<std::string(int com)> request;
  std::string reply;
  int within_ms = 3000;
};

const std::string kOk = "PROCESAREOK\r\n[ENDPACHET]\r\n";

// A card sale of 12.34 on COMcom for terminal kind `tip_pos`.
inline std::function<std::string(int)> Sale(const std::string& tip_pos) {
  return [tip_pos](int com) {
    RequestFields f;
    f.Operatie = "0";
    f.TipPos = tip_pos;
    f.PortSerial = std::to_string(com);
    f.Suma = "12.34";
    return RequestBytes(f);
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
  void SetUp() override {
    char tmpl[] = "/tmp/tarvina-line-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      server_->Wait();
    }
    for (auto& sim : sims_) {
      sim->Signal(SIGTERM);
      sim->Wait();
    }
    std::remove((dir_ + "/Tarvina.ini").c_str());
    ::rmdir(dir_.c_str());
  }

  void Run(const std::string& kind, const std::vector<Row>& rows) {
    std::ofstream ini(dir_ + "/Tarvina.ini");
    ini << "[Serial]\r\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::string link = dir_ + "/pos" + std::to_string(i + 1);
      std::vector<std::string> args = {kind, "--link", link};
      args.insert(args.end(), rows[i].sim_args.begin(), rows[i].sim_args.end());
      sims_.push_back(std::make_unique<ServerProcess>());
      sims_.back()->Start(BinPath("tarvina-sim"), args);
      ASSERT_GE(sims_.back()->WaitForLine("ready " + link), 0) << rows[i].name << ": the simulator did not start";
      ini << "COM" << (i + 1) << "=" << link << "\r\n";
    }
    ini.close();
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->StartServer(BinPath("tarvina"), {"--config", dir_ + "/Tarvina.ini"}));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      const auto t0 = std::chrono::steady_clock::now();
      auto client = ConnectToServer(server_->port());
      client->Send(row.request(static_cast<int>(i + 1)));
      std::string bytes;
      bool stopped = false;
      if (client->ReadReply(bytes, std::max(8000, 2 * row.within_ms)) != RequestClient::Result::kReply) {
        stopped = true;
        auto stop = ConnectToServer(server_->port());
        stop->Send("STOP\r\n[ENDPACHET]\r\n");
        client->ReadReply(bytes, 30000);
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      std::printf("line row %s: %s after %lld ms%s\n", row.name.c_str(), Printable(bytes).c_str(),
                  static_cast<long long>(ms), stopped ? " (only after a STOP)" : "");
      std::fflush(stdout);
      EXPECT_FALSE(stopped) << row.name << ": no reply without a STOP";
      EXPECT_EQ(bytes, row.reply) << row.name;
      EXPECT_LE(ms, row.within_ms) << row.name;
    }
  }

  std::string dir_;
  std::vector<std::unique_ptr<ServerProcess>> sims_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace tarvina::linerows
