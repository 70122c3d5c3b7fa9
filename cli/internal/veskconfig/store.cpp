// The configuration directory on disk, through POSIX calls so that every failure
// keeps its errno and the messages can name the file the user knows.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "json/value.hpp"
#include "sys/crypto.hpp"
#include "sys/files.hpp"
#include "text/text.hpp"
#include "veskconfig/config.hpp"

namespace veskconfig {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

using vesksys::ErrorText;

using vesksys::JoinPath;
using vesksys::MakeDirs;
using vesksys::ParentDir;

// Reading stops at these sizes: the files are small, and a configuration file that
// is a link to an endless device must not fill the memory.
constexpr std::size_t kMaxFileBytes = 8u << 20;
constexpr std::size_t kMaxCacheBytes = 1u << 20;

// Reads a regular file of at most limit bytes; with noFollow a link is refused.
// Returns 0 or the errno (or vesksys::kNotRegularFile).
int readFile(const std::string& path, std::size_t limit, bool noFollow, std::string& out) {
  const char* step = nullptr;
  return vesksys::ReadFile(path, out, step, {.limit = limit, .regularOnly = true, .noFollow = noFollow});
}

// Whether another user could plant or swap files in dir: it belongs to someone else,
// or others may write to it. Fills why with the user-facing text. A directory that
// does not exist (yet) is safe: vesk creates it 0700.
bool unsafeDir(const std::string& dir, std::string_view what, std::string& why) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    why = "unsafe " + std::string(what) + " " + dir + ": it belongs to uid " + std::to_string(st.st_uid) +
          ", not to you (uid " + std::to_string(me) + ") — set HOME to a home directory of your own";
    return true;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = "unsafe " + std::string(what) + " " + dir + ": other users can write to it — make it private: chmod 700 " +
          dir;
    return true;
  }
  return false;
}

void requireSafeDir(const std::string& dir, std::string_view what) {
  std::string why;
  if (unsafeDir(dir, what, why)) throw Error(why);
}

bool safeDir(const std::string& dir) {
  std::string why;
  return !unsafeDir(dir, "", why);
}

// A name no other save uses at the same time: path, ".tmp-", 16 random hex digits.
std::string temporaryName(const std::string& path) {
  unsigned char raw[8] = {};
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // No random source: the pid and a counter keep names apart; O_EXCL settles the rest.
    static unsigned counter = 0;
    const auto mix = (static_cast<unsigned long long>(::getpid()) << 32) | ++counter;
    std::memcpy(raw, &mix, sizeof raw);
  }
  return path + ".tmp-" + vesktext::Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// Why a replacement failed: the errno, and whether it was the final rename.
struct ReplaceFailure {
  int err = 0;
  bool commit = false;
};

// Replaces path with data atomically: a new temporary file beside it, created
// exclusively and never through a link with mode 0600, synced, then renamed over
// path. Readers see the old file or the new one, never a part; a link planted at
// either name is replaced, not followed. The temporary file never outlives a failure.
ReplaceFailure replaceFile(const std::string& path, std::string_view data) {
  int fd = -1;
  std::string tmp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = temporaryName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0 && errno != EEXIST) return {errno, false};
  }
  if (fd < 0) return {EEXIST, false};
  int err = vesksys::WriteAll(fd, data);
  // A umask may have narrowed the mode further; the owner must still read it.
  if (err == 0 && ::fchmod(fd, kFileMode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    (void)::unlink(tmp.c_str());
    return {err, false};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    (void)::unlink(tmp.c_str());
    return {err, true};
  }
  // The rename itself reaches the disk with the directory.
  const int dirFd = ::open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

// An exclusive advisory lock on a lock file, held until destruction. Saves of
// several processes take turns, so that each re-reads what the one before wrote.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      err_ = errno;
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int error() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

// The configuration file at path as it stands; an empty File when it does not exist.
File readConfig(const std::string& path) {
  std::string data;
  if (int err = readFile(path, kMaxFileBytes, false, data)) {
    if (err == ENOENT) return File{};
    throw Error("read " + path + ": " + ErrorText(err));
  }
  try {
    return DecodeFile(data);
  } catch (const veskjson::ParseError& e) {
    std::throw_with_nested(Error("parse " + path + ": " + e.what()));
  }
}

constexpr std::string_view kConfigDirWhat = "configuration directory";
constexpr std::string_view kCacheDirWhat = "token cache directory";

}  // namespace

std::string Store::Dir() const {
  if (home_.empty()) throw Error("cannot resolve the home directory ($HOME unset)");
  return JoinPath(home_, ".vesk");
}

std::string Store::Path() const { return JoinPath(Dir(), "config.json"); }

std::string Store::knownCredentialsPath() const { return JoinPath(Dir(), "known-credentials.json"); }

File Store::Load() const {
  const std::string dir = Dir();
  requireSafeDir(dir, kConfigDirWhat);
  requireSafeDir(JoinPath(dir, "token-cache"), kCacheDirWhat);
  File f = readConfig(JoinPath(dir, "config.json"));
  base_ = f;
  return f;
}

void Store::Save(const File& f) const {
  const std::string dir = Dir();
  const std::string path = JoinPath(dir, "config.json");
  std::string failed;
  if (int err = MakeDirs(dir, kDirMode, failed)) throw Error("create " + dir + ": " + ErrorText(err));
  requireSafeDir(dir, kConfigDirWhat);
  (void)::chmod(dir.c_str(), kDirMode);
  std::optional<FileLock> lock;
  if (!locked_) {
    lock.emplace(path + ".lock");
    if (lock->error() != 0) throw Error("write " + path + ": " + ErrorText(lock->error()));
  }
  // Another process may have saved since this one read the file: only this
  // process's own changes go onto what is there now.
  const File merged = MergeChanges(readConfig(path), base_ ? *base_ : File{}, f);
  if (const ReplaceFailure r = replaceFile(path, EncodeFile(merged)); r.err != 0) {
    throw Error(std::string(r.commit ? "commit " : "write ") + path + ": " + ErrorText(r.err));
  }
  base_ = f;
}

void Store::Locked(const std::function<void()>& fn) const {
  if (locked_) {
    fn();
    return;
  }
  const std::string dir = Dir();
  const std::string path = JoinPath(dir, "config.json.lock");
  std::string failed;
  if (int err = MakeDirs(dir, kDirMode, failed)) throw Error("create " + dir + ": " + ErrorText(err));
  requireSafeDir(dir, kConfigDirWhat);
  const FileLock lock(path);
  if (lock.error() != 0) throw Error("lock " + path + ": " + ErrorText(lock.error()));
  struct Held {
    bool& flag;
    explicit Held(bool& f) : flag(f) { flag = true; }
    ~Held() { flag = false; }
  } held(locked_);
  fn();
}

std::optional<Auth> Store::ReadAuth(std::string_view context) const {
  const std::string dir = Dir();
  requireSafeDir(dir, kConfigDirWhat);
  const File onDisk = readConfig(JoinPath(dir, "config.json"));
  std::optional<Auth> auth;
  if (const auto it = onDisk.contexts.find(std::string(context)); it != onDisk.contexts.end() && it->second) {
    auth = it->second->auth;
  }
  if (base_) {
    if (const auto it = base_->contexts.find(std::string(context)); it != base_->contexts.end() && it->second) {
      it->second->auth = auth;
    }
  }
  return auth;
}

std::string Store::TokenCachePath(std::string_view issuer, std::string_view clientID) const {
  std::string key;
  key.reserve(issuer.size() + 1 + clientID.size());
  key.append(issuer);
  key += '\0';
  key.append(clientID);
  const std::string name = vesktext::Hex(vesksys::Bytes(vesksys::Sha256(key))).substr(0, 24) + ".json";
  return JoinPath(JoinPath(Dir(), "token-cache"), name);
}

std::optional<TokenCache> Store::LoadTokenCache(std::string_view issuer, std::string_view clientID,
                                                Timestamp::Instant now) const {
  // A cache that cannot be read, or that someone else could have planted, is a miss.
  try {
    const std::string path = TokenCachePath(issuer, clientID);
    if (!safeDir(Dir()) || !safeDir(ParentDir(path))) return std::nullopt;
    std::string data;
    if (readFile(path, kMaxCacheBytes, true, data) != 0) return std::nullopt;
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
  requireSafeDir(Dir(), kConfigDirWhat);
  requireSafeDir(ParentDir(path), kCacheDirWhat);
  WritePrivateFile(path, EncodeTokenCache(TokenCache{std::string(accessToken), expiry}));
}

KnownCredentials Store::LoadKnownCredentials() const {
  // Nothing known is the answer to every failure here.
  try {
    if (!safeDir(Dir())) return {};
    std::string data;
    if (readFile(knownCredentialsPath(), kMaxFileBytes, true, data) != 0) return {};
    return DecodeKnownCredentials(data);
  } catch (const std::exception&) {
    return {};
  }
}

void Store::RememberCredential(std::string_view id, std::string_view clientID, std::string_view label,
                               std::string_view kind, std::int64_t tier) const {
  const std::string path = knownCredentialsPath();
  const std::string dir = ParentDir(path);
  std::string failed;
  if (int err = MakeDirs(dir, kDirMode, failed)) throw Error("mkdir " + failed + ": " + ErrorText(err));
  requireSafeDir(dir, kConfigDirWhat);
  const FileLock lock(path + ".lock");
  if (lock.error() != 0) throw Error("lock " + path + ": " + ErrorText(lock.error()));
  KnownCredentials m = LoadKnownCredentials();
  m[std::string(id)] = KnownCredential{std::string(clientID), std::string(label), std::string(kind), tier};
  WritePrivateFile(path, EncodeKnownCredentials(m));
}

void Store::ForgetCredential(std::string_view id) const noexcept {
  // Forgetting is best effort: a stale entry only means a client id is shown.
  try {
    const std::string path = knownCredentialsPath();
    if (!safeDir(ParentDir(path))) return;
    const FileLock lock(path + ".lock");
    if (lock.error() != 0) return;
    KnownCredentials m = LoadKnownCredentials();
    const auto it = m.find(std::string(id));
    if (it == m.end()) return;
    m.erase(it);
    (void)replaceFile(path, EncodeKnownCredentials(m));
  } catch (const std::exception&) {
  }
}

void WritePrivateFile(const std::string& path, std::string_view data) {
  std::string failed;
  if (int err = MakeDirs(ParentDir(path), kDirMode, failed)) throw Error("mkdir " + failed + ": " + ErrorText(err));
  if (const ReplaceFailure f = replaceFile(path, data); f.err != 0) {
    throw Error(std::string(f.commit ? "rename " : "write ") + path + ": " + ErrorText(f.err));
  }
}

}  // namespace veskconfig
