// Tarvina.ini as the shop's editor saves it, files that cannot be read, and
// integers the listener cannot take.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "server/Config.h"

namespace tarvina {
namespace {

// Every helper file sits in gtest's temporary directory under a shared prefix, so a test never
// reads or overwrites a real Tarvina.ini.
std::string TempPath(const std::string& name) { return ::testing::TempDir() + "tarvina_cfg_" + name; }

// Binary mode keeps "\r\n" intact on its way to ReadConfig. The ofstream temporary is destroyed,
// and so flushed and closed, at the end of its statement, before ReadConfig opens the path. The
// file is removed whatever the result.
ConfigRead ReadText(const std::string& text, TConfig& cfg, std::string& error) {
  const std::string path = TempPath("text.ini");
  std::ofstream(path, std::ios::binary) << text;
  const ConfigRead r = ReadConfig(path, cfg, error);
  std::remove(path.c_str());
  return r;
}

TEST(ConfigFile, ByteOrderMarkBeforeTheFirstSectionIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    const char *section, *key, *value;
  } cases[] = {
      {bom + "[Config]\r\nBind=127.0.0.1\r\nAllowFrom=10.0.0.0/8\r\n", "Config", "AllowFrom", "10.0.0.0/8"},
      {bom + "[Journal]\nFile=/var/log/tarvina/journal.log\n", "Journal", "File", "/var/log/tarvina/journal.log"},
      {bom + "[Serial]\nCOM3=/dev/ttyUSB0", "Serial", "COM3", "/dev/ttyUSB0"},
  };
  // Each case puts the bom before a different section and line ending (CRLF, LF, none at the end),
  // and the key right after the section header must still be found under that section.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.section);
    TConfig cfg;
    std::string error;
    ASSERT_EQ(ReadText(k.text, cfg, error), ConfigRead::kRead) << error;
    EXPECT_EQ(cfg.Keys.ReadString(k.section, k.key), k.value);
  }
  // The raw key table is not enough: Bind and AllowFrom must also reach their parsed fields, which
  // shows the bom did not end up inside the section name.
  TConfig cfg;
  std::string error;
  ASSERT_EQ(ReadText(bom + "[Config]\nBind=127.0.0.1\nAllowFrom=10.0.0.0/8\n", cfg, error), ConfigRead::kRead);
  EXPECT_EQ(cfg.Bind, "127.0.0.1");
  EXPECT_EQ(cfg.AllowFrom, "10.0.0.0/8");
}

TEST(ConfigFile, WhatIsThereButCannotBeReadIsToldApartFromWhatIsMissing) {
  TConfig cfg;
  std::string error;
  const std::string missing = TempPath("missing.ini");
  // The leftover of an earlier run is removed first, or kMissing could turn into kRead.
  std::remove(missing.c_str());
  EXPECT_EQ(ReadConfig(missing, cfg, error), ConfigRead::kMissing);
  EXPECT_EQ(error, "cannot read " + missing + ": No such file or directory");
  // After a missing file, cfg still holds the default port.
  EXPECT_EQ(cfg.PortIP, kDefaultPort);

  const std::string dir = TempPath("dir.ini");
  ::mkdir(dir.c_str(), 0700);
  // The path exists but cannot be read as a file, so the result is kFailed, not kMissing, and the
  // message carries the system's reason.
  EXPECT_EQ(ReadConfig(dir, cfg, error), ConfigRead::kFailed);
  EXPECT_EQ(error, "cannot read " + dir + ": Is a directory");
  ::rmdir(dir.c_str());

  // Opening a FIFO without a writer would wait for one for ever.
  const std::string fifo = TempPath("fifo.ini");
  std::remove(fifo.c_str());
  // This is an ASSERT because, without the FIFO, the next check would quietly test a missing file
  // instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ReadConfig(fifo, cfg, error), ConfigRead::kFailed);
  EXPECT_EQ(error, "cannot read " + fifo + ": not a regular file");
  std::remove(fifo.c_str());

  const std::string big = TempPath("big.ini");
  // kConfigMaxBytes semicolons plus the section line exceed the limit by the header's length. Only
  // the words "larger than" are checked, not the exact message.
  std::ofstream(big) << "[Config]\n" << std::string(kConfigMaxBytes, ';');
  EXPECT_EQ(ReadConfig(big, cfg, error), ConfigRead::kFailed);
  EXPECT_NE(error.find("larger than"), std::string::npos) << error;
  std::remove(big.c_str());

  if (::geteuid() != 0) {  // root reads a file of mode 000 all the same
    const std::string locked = TempPath("locked.ini");
    std::ofstream(locked) << "[Config]\n";
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(ReadConfig(locked, cfg, error), ConfigRead::kFailed);
    EXPECT_EQ(error, "cannot read " + locked + ": Permission denied");
    std::remove(locked.c_str());
  }
}

// The defaulted members let a case list only the values it changes, so a case that lists none
// expects all three defaults.
TEST(ConfigFile, IntegersOutsideTheirKeysRangeFailTheFile) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read
    int port = kDefaultPort, idle = kDefaultIdleTimeout, timeout = kDefaultTimeOut;
  } cases[] = {
      {"Port=0", "Port=0 is outside 1-65535"},
      {"Port=65536", "Port=65536 is outside 1-65535"},
      {"Port=-8090", "Port=-8090 is outside 1-65535"},
      {"Port=99999999999", "Port=99999999999 is outside 1-65535"},
      {"Port=1", nullptr, 1},
      {"Port=65535", nullptr, 65535},
      {"Port=80a", nullptr},  // no integer: the default, as ever
      {"MaxConnections=0", "MaxConnections=0 is outside 1-2147483647"},
      {"IdleTimeout=-1", "IdleTimeout=-1 is outside 0-2147483647"},
      {"IdleTimeout=2147483648", "IdleTimeout=2147483648 is outside 0-2147483647"},
      // More milliseconds than an int holds: kept as it is (the wait is sliced).
      {"IdleTimeout=4294968", nullptr, kDefaultPort, 4294968},
      {"IdleTimeout=2147483647", nullptr, kDefaultPort, 2147483647},
      {"TimeOut=99999999999", nullptr},  // used by nothing: never an error
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    TConfig cfg;
    std::string error;
    // Each case is one key under [Config]. On failure the message must contain "[Config] "
    // followed by the case's text, anywhere in error.
    const ConfigRead r = ReadText(std::string("[Config]\n") + k.text + "\n", cfg, error);
    if (k.error) {
      EXPECT_EQ(r, ConfigRead::kFailed);
      EXPECT_NE(error.find(std::string("[Config] ") + k.error), std::string::npos) << error;
    } else {
      EXPECT_EQ(r, ConfigRead::kRead) << error;
      // All three fields are checked even when the case sets only one, so reading one key must
      // leave the others at their defaults.
      EXPECT_EQ(cfg.PortIP, k.port);
      EXPECT_EQ(cfg.IdleTimeout, k.idle);
      EXPECT_EQ(cfg.TimeOutLongOp, k.timeout);
    }
  }
}

}  // namespace
}  // namespace tarvina
