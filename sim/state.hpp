// The simulator's world kept on disk, and the world as a document.
//
// The document (format kStateFormat) is what a state snapshot holds, what
// GET /_sim/state and `vesk-sim export` write, and what `vesk-sim --seed` reads.
// A state directory holds a snapshot (state.json) and a journal (journal.log) of
// the changes made since: every request that changed the world appends one line,
// flushed to the disk before the answer leaves, holding only the records it changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "world.hpp"

namespace vesksim {

inline constexpr int kStateFormat = 1;

// A state or seed file that cannot be used; the text names the file, and the line
// and the member where it can.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Everything the world keeps that outlives a request: settings, tenants, projects,
// credentials, users, tokens, pending logins and every collection with its
// resources' pending changes (due times as wall-clock milliseconds). The request
// log and injected faults belong to a run and are left out.
Value WorldDocument(const World& w);

// The settings as the control interface and the document show them.
Value SettingsJSON(const Settings& s);

// Lays the document's records into the world; a record replaces the one of its id.
// `replace` first empties every part the document gives. `source` names the file and
// `text` is the text it was parsed from, so that errors give its line. Throws StateError.
void LoadWorldDocument(World& w, const Value& doc, const std::string& source, std::string_view text, bool replace);

// Reads a seed file (the document's format; only the parts given are needed) into
// the world. Throws StateError.
void SeedWorld(World& w, const std::string& path);

// The world kept in a state directory, read without taking its lock (a running
// simulator may be appending; a line it is writing is left out). Throws StateError.
Value ReadStateDir(const std::string& dir);

// Figures of the writes made, for benchmarks and the control interface.
struct StateFigures {
  std::uint64_t writes = 0;      // journal lines
  std::uint64_t bytes = 0;       // journal bytes
  std::uint64_t writeNanos = 0;  // time in write and fdatasync
  std::uint64_t checkNanos = 0;  // time finding what changed
  std::uint64_t compactions = 0;
};

class StateStore {
 public:
  // Locks the directory (refusing, with its PID, when another simulator holds it) and
  // loads the world kept there into w, replacing what w holds. A journal past
  // compactAt bytes and past the snapshot's size is folded into a new snapshot. Throws
  // StateError.
  static std::unique_ptr<StateStore> Open(const std::string& dir, World& w, std::size_t compactAt = 8u << 20);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  // True when dir holds a kept world (a snapshot or a journal).
  static bool Holds(const std::string& dir);
  StateStore& operator=(const StateStore&) = delete;

  // Around every request, with the world's mutex held: begin() starts noting what
  // collections hand out; commit() writes what changed and returns once it is on disk.
  // A request that only reads (read) is not noted for whole lists.
  void begin(bool read);
  void commit(World& w);
  // Writes a fresh snapshot and starts an empty journal.
  void compact(World& w);

  const StateFigures& figures() const;

 private:
  struct Impl;
  explicit StateStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesksim
