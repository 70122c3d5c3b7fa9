// The configuration directory on disk, through POSIX calls so that every failure
// keeps its errno and the messages can name the file the user knows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "json/value.hpp"
#include "sys/crypto.hpp"
#include "sys/files.hpp"
#include "veskconfig/config.hpp"

namespace veskconfig {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

using vesksys::ErrorText;

// Lexical clean-up of a joined path: no empty or "." elements, ".." resolved where
// it can be, no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::string out = rooted ? "/" : "";
  std::size_t keep = out.size();  // ".." may not back up past this point
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > keep) {
        const std::size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < keep ? keep : cut);
        continue;
      }
      if (rooted) continue;
      if (!out.empty()) out += '/';
      out += "..";
      keep = out.size();
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out += '/';
    out += elem;
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string parentDir(const std::string& path) {
  const std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

// Creates dir and its missing parents. Returns 0 or the errno, with the path that
// failed in failedPath.
int makeDirs(const std::string& dir, mode_t mode, std::string& failedPath) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    failedPath = dir;
    return ENOTDIR;
  }
  const std::string parent = parentDir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (int err = makeDirs(parent, mode, failedPath)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Lost a race with another process creating it: fine as long as it is a directory.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    failedPath = dir;
    return err;
  }
  return 0;
}

// Reads the whole file. Returns 0 or the errno.
int readFile(const std::string& path, std::string& out) {
  const char* step = nullptr;
  return vesksys::ReadFile(path, out, step);
}

// Creates or truncates path with mode 0600 and writes data in full; with sync, the
// data reaches the disk before this returns. Returns 0 or the errno; what names the
// step that failed ("open", "write", "sync", "close").
int writeFile(const std::string& path, std::string_view data, bool sync, const char*& what) {
  what = "open";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return errno;
  // An existing file keeps its mode through O_TRUNC; narrow it before the secret lands.
  (void)::fchmod(fd, kFileMode);
  what = "write";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  what = "sync";
  if (sync && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  what = "close";
  if (::close(fd) != 0) return errno;
  return 0;
}

// Writes path (0600) after creating its directory (0700), then sets the mode again.
// Throws Error with the failing call and path ("open /x/y: permission denied").
void writeSecretFile(const std::string& path, std::string_view data) {
  std::string failed;
  if (int err = makeDirs(parentDir(path), kDirMode, failed)) throw Error("mkdir " + failed + ": " + ErrorText(err));
  const char* what = "";
  if (int err = writeFile(path, data, false, what))
    throw Error(std::string(what) + " " + path + ": " + ErrorText(err));
  if (::chmod(path.c_str(), kFileMode) != 0) throw Error("chmod " + path + ": " + ErrorText(errno));
}

}  // namespace

std::string Store::Dir() const {
  if (home_.empty()) throw Error("cannot resolve the home directory ($HOME unset)");
  return joinPath(home_, ".vesk");
}

std::string Store::Path() const { return joinPath(Dir(), "config.json"); }

std::string Store::knownCredentialsPath() const { return joinPath(Dir(), "known-credentials.json"); }

File Store::Load() const {
  const std::string path = Path();
  std::string data;
  if (int err = readFile(path, data)) {
    if (err == ENOENT) return File{};
    throw Error("read " + path + ": " + ErrorText(err));
  }
  try {
    return DecodeFile(data);
  } catch (const veskjson::ParseError& e) {
    std::throw_with_nested(Error("parse " + path + ": " + e.what()));
  }
}

void Store::Save(const File& f) const {
  const std::string dir = Dir();
  const std::string path = joinPath(dir, "config.json");
  std::string failed;
  if (int err = makeDirs(dir, kDirMode, failed)) throw Error("create " + dir + ": " + ErrorText(err));
  (void)::chmod(dir.c_str(), kDirMode);
  const std::string data = EncodeFile(f);
  const std::string tmp = path + ".tmp";
  const char* what = "";
  if (int err = writeFile(tmp, data, true, what)) throw Error("write " + path + ": " + ErrorText(err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw Error("commit " + path + ": " + ErrorText(errno));
  (void)::chmod(path.c_str(), kFileMode);
}

std::string Store::TokenCachePath(std::string_view issuer, std::string_view clientID) const {
  std::string key;
  key.reserve(issuer.size() + 1 + clientID.size());
  key.append(issuer);
  key += '\0';
  key.append(clientID);
  const std::string name = vesksys::HexLower(vesksys::Sha256(key)).substr(0, 24) + ".json";
  return joinPath(joinPath(Dir(), "token-cache"), name);
}

std::optional<TokenCache> Store::LoadTokenCache(std::string_view issuer, std::string_view clientID,
                                                Timestamp::Instant now) const {
  // A cache that cannot be read is simply a cache miss.
  try {
    std::string data;
    if (readFile(TokenCachePath(issuer, clientID), data) != 0) return std::nullopt;
    TokenCache t = DecodeTokenCache(data);
    if (t.accessToken.empty() || t.expiry < now) return std::nullopt;
    return t;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void Store::SaveTokenCache(std::string_view issuer, std::string_view clientID, std::string_view accessToken,
                           const Timestamp& expiry) const {
  const std::string path = TokenCachePath(issuer, clientID);
  writeSecretFile(path, EncodeTokenCache(TokenCache{std::string(accessToken), expiry}));
}

KnownCredentials Store::LoadKnownCredentials() const {
  // Nothing known is the answer to every failure here.
  try {
    std::string data;
    if (readFile(knownCredentialsPath(), data) != 0) return {};
    return DecodeKnownCredentials(data);
  } catch (const std::exception&) {
    return {};
  }
}

void Store::RememberCredential(std::string_view id, std::string_view clientID, std::string_view label,
                               std::string_view kind, std::int64_t tier) const {
  const std::string path = knownCredentialsPath();
  KnownCredentials m = LoadKnownCredentials();
  m[std::string(id)] = KnownCredential{std::string(clientID), std::string(label), std::string(kind), tier};
  writeSecretFile(path, EncodeKnownCredentials(m));
}

void Store::ForgetCredential(std::string_view id) const noexcept {
  // Forgetting is best effort: a stale entry only means a client id is shown.
  try {
    const std::string path = knownCredentialsPath();
    KnownCredentials m = LoadKnownCredentials();
    const auto it = m.find(std::string(id));
    if (it == m.end()) return;
    m.erase(it);
    const std::string data = EncodeKnownCredentials(m);
    const char* what = "";
    (void)writeFile(path, data, false, what);
  } catch (const std::exception&) {
  }
}

}  // namespace veskconfig
