#pragma once
// Tarvina.ini: read once at start, never written. [Config] Port, TimeOut and
// the listener's limits; the whole file stays readable for the other layers
// (e.g. [Serial]).
#include <cstdint>
#include <string>

#include "server/KeyStore.h"

namespace tarvina {

constexpr int kDefaultPort = 8090;
constexpr int kDefaultTimeOut = 20;
constexpr int kDefaultMaxConnections = 64;
constexpr int kDefaultIdleTimeout = 300;  // seconds

// A configuration file larger than this is refused: it is a few lines.
constexpr std::size_t kConfigMaxBytes = 1 << 20;

struct TConfig {
  int PortIP = kDefaultPort;          // 1-65535
  int TimeOutLongOp = kDefaultTimeOut;  // read, and used by nothing
  // Connections open at once; at the cap a new one takes the place of the
  // connection silent longest, or is closed at once (1 or more).
  int MaxConnections = kDefaultMaxConnections;
  // Seconds a connection may send nothing while no operation of its own
  // runs; 0: no limit.
  int IdleTimeout = kDefaultIdleTimeout;
  std::string Bind;       // the one address to listen on; "": every local address
  std::string AllowFrom;  // addresses and CIDR ranges that may connect; "": everyone
  TKeyStore Keys;                     // every section of the file
  bool FileRead = false;

  std::uint16_t ListenPort() const { return static_cast<std::uint16_t>(PortIP); }
};

enum class ConfigRead {
  kRead,
  kMissing,  // no file at that path: the defaults stand
  kFailed,   // there, but unreadable (no right, a directory, ...) or a value out of its range
};

// Reads the file into `cfg`. A value that is no integer text gives the key's
// default; an integer outside the key's range (Port 1-65535, MaxConnections
// 1 or more, IdleTimeout 0 or more, each within 32 bits) fails the whole
// file. Unless kRead, `error` says what went wrong, with the path.
// A UTF-8 byte order mark in front of the first line is skipped.
ConfigRead ReadConfig(const std::string& path, TConfig& cfg, std::string& error);

// The same, for readers that only want what is there: the defaults when the
// file cannot be read.
TConfig ReadConfig(const std::string& path);

// "Tarvina.ini" in the directory of the running program.
std::string DefaultConfigPath();

// The running program's file (from /proc/self/exe), or "" when unknown.
std::string ProgramPath();

}  // namespace tarvina
