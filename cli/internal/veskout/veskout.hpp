// The output contract: format resolution, the JMESPath query, the JSON, YAML and
// table writers, list unwrapping and the error report on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace veskout {

using veskjson::Value;

// "json", "yaml" or "table".
using Format = std::string;

struct ErrorPayload {
  std::string code;
  std::string message;
  int64_t status = 0;
};

// A table column: header text and a dotted path into a row object.
struct Column {
  std::string header;
  std::string path;
};

// A record whose fields keep their order (a rendered context): each field has its
// JSON key and its YAML key; JSON leaves out fields marked omitEmpty when their
// value is an empty text.
struct RecordField {
  std::string jsonKey;
  std::string yamlKey;
  Value value;
  bool omitEmpty = false;
};
using Record = std::vector<RecordField>;

// Failures of Resolve and ApplyQuery; what() is the user-facing message.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class QueryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A write to the output stream failed.
class WriteFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FormatError "invalid output format %q (want json|yaml|table)".
Format Resolve(std::string_view requested, bool stdoutIsTerminal);
// Empty expression: the value unchanged. Throws QueryError "invalid --query %q: <why>".
Value ApplyQuery(const Value& v, std::string_view expression);
// Compiles the expression without applying it, so that a command can refuse a query that
// could never run before it sends anything. Throws QueryError as ApplyQuery does.
void CheckQuery(std::string_view expression);
// The member under key when v is an object holding it, else v itself.
Value UnwrapList(Value v, std::string_view key);
// Flushes what was written to the stream. Throws WriteFailure, with the system's reason
// when there is one, when the stream failed (now or in an earlier write).
void Flush(std::ostream& out);
// Writes text exactly as it is and flushes: output that no format applies to. Throws WriteFailure.
void WriteText(std::ostream& out, std::string_view text);
// Writes v in the format (JSON: indented, sorted, no HTML escaping, newline;
// YAML: the document as produced; anything else: RenderTable). Throws WriteFailure.
// width is the terminal a table has to fit in, 0 when there is none to fit (a pipe, a
// file, a terminal of unknown size).
void Render(std::ostream& out, const Format& format, const Value& v, const std::vector<Column>& columns,
            std::size_t width = 0);
// A list written as it arrives, page by page, in exactly the bytes Render gives the whole
// list: each page's items become text at once and the page can go, so a long list is held
// once, as its output. Nothing reaches the stream before finish, so a walk that fails
// half-way writes nothing. Throws WriteFailure as Render does.
class ListWriter {
 public:
  // A table needs every row before its first line; JSON and YAML do not.
  static bool Streams(const Format& format) { return format == "json" || format == "yaml"; }
  explicit ListWriter(Format format) : format_(std::move(format)) {}
  void add(const Value& items);  // an array
  void finish(std::ostream& out);

 private:
  Format format_;
  // Each page's items as text (JSON: without the enclosing brackets), kept apart so that
  // a long list never regrows, and so never briefly holds twice, one string.
  std::vector<std::string> pages_;
};

// A fixed record: JSON keeps field order; YAML uses the YAML keys in order, every
// field present; a table shows one VALUE cell with the record's compact JSON.
void RenderRecord(std::ostream& out, const Format& format, const Record& record, std::size_t width = 0);
// The record as a generic value (JSON keys, omitEmpty applied), for --query.
Value RecordValue(const Record& record);
// Never fails towards the caller.
void WriteError(std::ostream& out, std::string_view format, std::string_view code, std::string_view message,
                int64_t status) noexcept;

// Text bound for a terminal as a line of text: control characters other than tab and
// newline (C0, DEL and the C1 range) written as visible escapes ("\u001b"), so that
// text from the platform or the issuer cannot retitle, clear or move the user's
// terminal. Everything else, invalid UTF-8 included, is unchanged. Table cells and
// headers, plain error lines and notes go through it; output whose purpose is the
// exact bytes (a console log, a secret's payload) does not, unless it is shown on a terminal.
std::string TerminalText(std::string_view text);
// text when it has at most width characters (0: no limit), else its first width - 1
// characters and "…". Characters, not bytes: a multi-byte character is never split.
std::string FitText(std::string_view text, std::size_t width);

// The columns a table shows for what a --query selected from a command's result: the
// command's own columns when at least one row of the (array) result is an object holding
// the first member of one of their paths, else none, so that the rows show by their own
// keys (texts and numbers as one VALUE column). Any other result, an empty list
// included, keeps the columns.
std::vector<Column> QueryColumns(const Value& result, const std::vector<Column>& columns);

// Table writer. A table wider than width characters (0: no limit) has its widest
// columns shortened first, each never below its floor (the header's width); a cut cell
// ends in "…". Widths count characters, not bytes.
void RenderTable(std::ostream& out, const Value& v, const std::vector<Column>& columns, std::size_t width = 0);
// The widths columns of the given natural widths get in a table of at most width
// characters with two blanks between columns: unchanged when they fit or width is 0;
// otherwise the widest are cut to one common width, as wide as still fits, never below
// their floor (which may leave the table wider than width).
std::vector<std::size_t> FitColumns(const std::vector<std::size_t>& natural, const std::vector<std::size_t>& floor,
                                    std::size_t width);
std::pair<std::vector<Column>, std::vector<Value>> TableColumns(const Value& v, const std::vector<Column>& columns);
std::vector<Column> genericColumns(const std::vector<Value>& rows);
Value dig(const Value& row, std::string_view path);
std::string CellString(const Value& v);

// YAML document text for a generic value (block style, four-space indentation,
// keys sorted with runs of digits compared by value, unsafe scalars quoted).
std::string WriteYAML(const Value& v);

}  // namespace veskout
