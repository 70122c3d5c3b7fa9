// Everything vesk keeps on the user's disk, under <home>/.vesk: the configuration
// file with its contexts and stored logins (config.json), the cache of machine
// tokens (token-cache/), and the credentials minted on this machine
// (known-credentials.json).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "veskconfig/timestamp.hpp"

namespace veskconfig {

// A failure to locate, read, parse or write a file; what() is the user-facing text
// ("read <path>: permission denied", "parse <path>: ...", "commit <path>: ...").
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every field has an initializer so designated initializers may name only some.

// The stored login of a context. type is "pkce", "api-key" or "token".
struct Auth {
  std::string type{};
  std::string clientID{};
  std::string clientSecret{};
  std::string token{};
  std::string accessToken{};
  std::string refreshToken{};
  std::string idToken{};
  Timestamp expiry{};
  friend bool operator==(const Auth&, const Auth&) = default;
};

// One named context. Empty fields mean "use the build's default" and stay empty on disk.
struct Context {
  std::string apiURL{};
  std::string issuerURL{};
  std::string factoryURL{};
  std::string billingURL{};
  std::string mcpURL{};
  std::string caCert{};
  std::string clusterNamespace{};
  std::optional<Auth> auth{};
  friend bool operator==(const Context&, const Context&) = default;
};

// The configuration file. A context written as null in the file is kept as nullopt.
struct File {
  std::string currentContext{};
  std::map<std::string, std::optional<Context>> contexts{};
  friend bool operator==(const File&, const File&) = default;
};

// One cached machine token.
struct TokenCache {
  std::string accessToken{};
  Timestamp expiry{};
  friend bool operator==(const TokenCache&, const TokenCache&) = default;
};

// A credential minted on this machine, keyed by its credential id.
struct KnownCredential {
  std::string clientID{};
  std::string label{};
  std::string kind{};
  std::int64_t tier = 0;
  friend bool operator==(const KnownCredential&, const KnownCredential&) = default;
};
using KnownCredentials = std::map<std::string, KnownCredential>;

// The on-disk JSON forms: fields in declared order, empty optional fields left out,
// "<", ">" and "&" escaped, no trailing newline. File and KnownCredentials are
// indented by two spaces, TokenCache is compact.
std::string EncodeFile(const File& f);
std::string EncodeTokenCache(const TokenCache& t);
std::string EncodeKnownCredentials(const KnownCredentials& m);

// Reading ignores unknown keys and matches keys without regard to letter case (an
// exact match wins); null leaves a field empty. Throw veskjson::ParseError for
// malformed JSON, a member of the wrong type or a bad timestamp.
File DecodeFile(std::string_view json);
TokenCache DecodeTokenCache(std::string_view json);
KnownCredentials DecodeKnownCredentials(std::string_view json);

// What a process changed in the file, from before to after, applied to the file as
// it stands on disk: the current context when it changed; contexts added, removed
// or replaced whole (null or not) as they are; a context changed in both versions
// field by field (the stored login counting as one field). Everything the process
// did not change stays as on disk.
File MergeChanges(File onDisk, const File& before, const File& after);

// Replaces the file at path with data the way Store::Save replaces config.json: a
// fresh temporary file beside it (exclusive, never through a link, 0600 before the
// first byte), synced and renamed over path, so that a link at path is replaced and
// an existing file's wider mode is never kept. Missing parent directories are made
// 0700. Throws Error "mkdir <dir>: …", "write <path>: …" or "rename <path>: …"; on
// failure path is left as it was.
void WritePrivateFile(const std::string& path, std::string_view data);

// The configuration directory of one home directory. The home is given, never
// looked up, so the caller decides where it comes from; an empty home means it
// could not be determined.
class Store {
 public:
  explicit Store(std::string home) : home_(std::move(home)) {}

  // <home>/.vesk. Throws Error "cannot resolve the home directory ($HOME unset)".
  std::string Dir() const;
  // <home>/.vesk/config.json. Throws like Dir.
  std::string Path() const;

  // The configuration file, or an empty File when it does not exist. Throws Error
  // "read <path>: <reason>" (also for anything but a regular file of at most 8 MiB)
  // or "parse <path>: <reason>", and Error naming the directory and the fix when the
  // configuration or token cache directory belongs to another user or others can
  // write to it. Never writes anything. Remembers what it read for Save.
  File Load() const;
  // Saves what changed in f since this store's last Load or Save (MergeChanges), under
  // an exclusive lock on config.json.lock, onto config.json as it stands on disk: a
  // fresh temporary file beside it (exclusive, never through a link, 0600), synced,
  // renamed over it; directory 0700. Throws Error "create <dir>: …", "read/parse
  // <path>: …" (the file on disk cannot be read), "write <path>: …" or "commit
  // <path>: …", or the directory error of Load; on any failure the previous
  // config.json is left as it was and the temporary file removed.
  void Save(const File& f) const;

  // Runs fn holding the exclusive lock Save takes (config.json.lock), so that what fn
  // reads from disk and saves is one step for every other vesk process: a Save (or a
  // nested Locked) inside fn does not take the lock again. Throws Error "lock <path>: …"
  // when the lock cannot be had (fn has not run then), and what fn throws.
  void Locked(const std::function<void()>& fn) const;
  // The stored login of a context as config.json holds it now; nullopt when the file
  // or the context holds none. Save counts the login read as this process's own
  // starting point, so taking it over is no change to write back. Throws like Load.
  std::optional<Auth> ReadAuth(std::string_view context) const;

  // <home>/.vesk/token-cache/<first 24 hex digits of SHA-256(issuer "\0" clientID)>.json.
  std::string TokenCachePath(std::string_view issuer, std::string_view clientID) const;
  // The cached token while now <= its expiry and it is not empty; nullopt on any
  // failure, for a link or anything but a small regular file, and in an unsafe directory.
  std::optional<TokenCache> LoadTokenCache(std::string_view issuer, std::string_view clientID,
                                           Timestamp::Instant now) const;
  // Replaces the cache file (0600, directory 0700) like Save. Throws Error; callers may ignore it.
  void SaveTokenCache(std::string_view issuer, std::string_view clientID, std::string_view accessToken,
                      const Timestamp& expiry) const;

  // The remembered credentials; empty when the file is missing, unreadable, invalid or a link.
  KnownCredentials LoadKnownCredentials() const;
  // Adds or replaces one entry and replaces the file like Save, under its own lock. Throws Error.
  void RememberCredential(std::string_view id, std::string_view clientID, std::string_view label,
                          std::string_view kind, std::int64_t tier) const;
  // Removes one entry; writes nothing when the id is unknown. Never throws.
  void ForgetCredential(std::string_view id) const noexcept;

 private:
  std::string knownCredentialsPath() const;

  std::string home_;
  // The file as this process last read or saved it: what Save's changes are measured against.
  mutable std::optional<File> base_;
  // Whether this store holds the configuration's lock now (inside Locked).
  mutable bool locked_ = false;
};

}  // namespace veskconfig
