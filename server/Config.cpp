#include "server/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ScopeGuard.h"
#include "server/Validation.h"

namespace tarvina {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The file's bytes. A missing file is told apart from one that is there but
// cannot be read; anything but a regular file is refused, so that a FIFO or
// a device named by mistake cannot hold the start.
ConfigRead ReadBytes(const std::string& path, std::string& bytes, std::string& error) {
  const auto fail = [&](const std::string& why, ConfigRead result = ConfigRead::kFailed) {
    error = "cannot read " + path + ": " + why;
    return result;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno), errno == ENOENT ? ConfigRead::kMissing : ConfigRead::kFailed);
  const ScopeGuard close_fd([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kConfigMaxBytes) return fail("larger than " + std::to_string(kConfigMaxBytes) + " bytes");
  }
  return ConfigRead::kRead;
}

std::vector<std::string> Lines(std::string bytes) {
  // As an editor on the shop's PC saves it: the mark would otherwise glue
  // itself to the first section's name and drop that section.
  if (bytes.compare(0, 3, kByteOrderMark) == 0) bytes.erase(0, 3);
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

// Decimal digits, with a sign in front or not: an integer, whatever its size.
bool LooksDecimal(const std::string& text) {
  const std::size_t first = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return first < text.size() && text.find_first_not_of("0123456789", first) == std::string::npos;
}

// The key's value: the default when absent or no integer text; false when
// it is an integer outside [least, most] (also one too large for 32 bits).
bool IntegerKey(const TKeyStore& keys, const char* key, std::int64_t least, std::int64_t most, int& value,
                std::string& error) {
  const std::string text = keys.ReadString("Config", key);
  std::int32_t v;
  const bool integer = TryIntegerText(text, v);
  if (integer && v >= least && v <= most) {
    value = v;
    return true;
  }
  if (!integer && !LooksDecimal(text)) return true;
  error = key + ("=" + text) + " is outside " + std::to_string(least) + "-" + std::to_string(most);
  return false;
}

}  // namespace

ConfigRead ReadConfig(const std::string& path, TConfig& cfg, std::string& error) {
  cfg = TConfig{};
  std::string bytes;
  const ConfigRead r = ReadBytes(path, bytes, error);
  if (r != ConfigRead::kRead) return r;
  cfg.FileRead = true;
  // Device paths in [Serial] are file names: the bytes are kept as they are.
  cfg.Keys.Load(Lines(std::move(bytes)));
  // Used by nothing: whatever it says cannot be wrong.
  std::int32_t timeout;
  if (TryIntegerText(cfg.Keys.ReadString("Config", "TimeOut"), timeout)) cfg.TimeOutLongOp = timeout;
  std::string why;
  if (!IntegerKey(cfg.Keys, "Port", 1, 65535, cfg.PortIP, why) ||
      !IntegerKey(cfg.Keys, "MaxConnections", 1, INT32_MAX, cfg.MaxConnections, why) ||
      !IntegerKey(cfg.Keys, "IdleTimeout", 0, INT32_MAX, cfg.IdleTimeout, why)) {
    error = path + ": [Config] " + why;
    return ConfigRead::kFailed;
  }
  cfg.Bind = cfg.Keys.ReadString("Config", "Bind");
  cfg.AllowFrom = cfg.Keys.ReadString("Config", "AllowFrom");
  return ConfigRead::kRead;
}

TConfig ReadConfig(const std::string& path) {
  TConfig cfg;
  std::string error;
  if (ReadConfig(path, cfg, error) != ConfigRead::kRead) {
    // Keep what the file says beyond the values that failed ([Journal], [Serial]).
    TKeyStore keys = std::move(cfg.Keys);
    cfg = TConfig{};
    cfg.Keys = std::move(keys);
  }
  return cfg;
}

std::string ProgramPath() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string DefaultConfigPath() {
  const std::string exe = ProgramPath();
  const auto slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return (dir.empty() ? "" : dir) + "/Tarvina.ini";
}

}  // namespace tarvina
