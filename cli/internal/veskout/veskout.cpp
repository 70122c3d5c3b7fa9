// Format resolution, the query, the JSON writer and record writers, the table
// writer and the error report.
#include "veskout/veskout.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "jmespath/jmespath.hpp"
#include "json/stream.hpp"
#include "sys/files.hpp"
#include "veskout/internal.hpp"

namespace veskout {

namespace {

using veskjson::Kind;
using veskjson::Object;

constexpr std::size_t kCellLimit = 60;
constexpr std::size_t kCellCut = 57;
constexpr std::size_t kMaxColumns = 8;
constexpr std::size_t kColumnGap = 2;

// Flushes what was written since errno was cleared; a stream left failed (closed
// standard output, a broken pipe) becomes WriteFailure with the system's reason when
// there is one.
void flushed(std::ostream& out) {
  out.flush();
  if (out) return;
  const int err = errno;
  throw WriteFailure("write /dev/stdout: " + (err != 0 ? vesksys::ErrorText(err) : std::string("output stream failed")));
}

// Writes all of text and flushes.
void emit(std::ostream& out, std::string_view text) {
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  flushed(out);
}

// A long compact JSON cell keeps its first 57 bytes, cut back to a character
// boundary so that a multi-byte character is never split, then "...".
std::string cut(std::string s) {
  if (s.size() > kCellLimit) {
    std::size_t keep = kCellCut;
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    s.resize(keep);
    s += "...";
  }
  return s;
}

std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    char32_t cp = 0;
    const std::size_t n = veskjson::DecodeUTF8(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return count;
}

// Shortens the cells of a table that is wider than width to the columns FitColumns
// gives; a cut cell keeps what fits before "…".
void fit(std::vector<std::vector<std::string>>& lines, std::size_t width) {
  if (width == 0 || lines.empty()) return;
  const std::vector<std::string>& header = lines.front();
  std::vector<std::size_t> natural(header.size(), 0), floor(header.size(), 0);
  for (std::size_t k = 0; k < header.size(); ++k) floor[k] = std::max<std::size_t>(codePoints(header[k]), 1);
  for (const auto& line : lines) {
    for (std::size_t k = 0; k < line.size() && k < natural.size(); ++k) natural[k] = std::max(natural[k], codePoints(line[k]));
  }
  const std::vector<std::size_t> widths = FitColumns(natural, floor, width);
  if (widths == natural) return;
  for (auto& line : lines) {
    for (std::size_t k = 0; k < line.size() && k < widths.size(); ++k) {
      line[k] = FitText(line[k], widths[k]);
    }
  }
}

// Elastic tabs over whole cells: every cell but the last of its line is padded to
// its column's widest cell plus the gap. Cells are taken as they are, so a tab or a
// line break inside a cell is written unchanged. An empty cell is padded like any
// other, so a line whose last cell is empty ends in the padding before it.
std::string align(std::vector<std::vector<std::string>> lines, std::size_t width) {
  for (auto& line : lines) {
    for (std::string& cell : line) cell = TerminalText(cell);
  }
  fit(lines, width);
  std::vector<std::size_t> widths;
  for (const auto& line : lines) {
    for (std::size_t k = 0; k + 1 < line.size(); ++k) {
      if (widths.size() <= k) widths.resize(k + 1, 0);
      widths[k] = std::max(widths[k], codePoints(line[k]));
    }
  }
  std::string out;
  for (const auto& line : lines) {
    for (std::size_t k = 0; k < line.size(); ++k) {
      out += line[k];
      if (k + 1 < line.size()) out.append(widths[k] + kColumnGap - codePoints(line[k]), ' ');
    }
    out += '\n';
  }
  return out;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Upper case for the scripts keys are realistically written in (Latin, Greek,
// Cyrillic); other characters stay as they are.
char32_t upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c < 0x80) return c;
  if (c == 0xB5) return 0x39C;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c == 0x131) return 'I';
  if (c == 0x17F) return 'S';
  if (((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) && (c & 1)) return c - 1;
  if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && !(c & 1)) return c - 1;
  if (c == 0x3C2) return 0x3A3;
  if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

std::string headerFor(std::string_view key) {
  std::string out;
  std::size_t i = 0;
  while (i < key.size()) {
    char32_t cp = 0;
    const std::size_t n = veskjson::DecodeUTF8(key, i, cp);
    if (n == 0) {
      out += key[i++];
      continue;
    }
    appendUTF8(out, cp == '_' ? U' ' : upper(cp));
    i += n;
  }
  return out;
}

bool omitted(const RecordField& f) { return f.omitEmpty && f.value.isString() && f.value.asString().empty(); }

// The record as JSON in field order.
std::string recordJSON(const Record& record, veskjson::WriteOptions opts) {
  std::string out = "{";
  bool first = true;
  for (const RecordField& f : record) {
    if (omitted(f)) continue;
    out += first ? "" : ",";
    if (opts.indent) out += "\n  ";
    first = false;
    veskjson::WriteString(out, f.jsonKey, opts.escapeHTML);
    out += opts.indent ? ": " : ":";
    std::string value = veskjson::Write(f.value, opts);
    if (opts.indent) {
      // Nested members move one level in; JSON texts hold no raw line breaks.
      for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 3))
        value.insert(at + 1, "  ");
    }
    out += value;
  }
  if (opts.indent && !first) out += '\n';
  out += '}';
  return out;
}

// Straight to the stream: a large list is never held a second time as text.
void renderJSON(std::ostream& out, const Value& v) {
  errno = 0;
  try {
    veskjson::WriteTo(out, v, {2, false});
  } catch (const veskjson::WriteError& e) {
    throw WriteFailure(e.what());
  }
  out.put('\n');
  flushed(out);
}

}  // namespace

Format Resolve(std::string_view requested, bool stdoutIsTerminal) {
  if (requested.empty()) return stdoutIsTerminal ? "table" : "json";
  if (requested == "json" || requested == "yaml" || requested == "table") return Format(requested);
  throw FormatError("invalid output format " + veskjson::Quote(requested) + " (want json|yaml|table)");
}

namespace {

[[noreturn]] void throwQueryError(std::string_view expression, const jmespath::Error& e) {
  std::throw_with_nested(QueryError("invalid --query " + veskjson::Quote(expression) + ": " + e.what()));
}

}  // namespace

Value ApplyQuery(const Value& v, std::string_view expression) {
  if (expression.empty()) return v;
  try {
    return jmespath::Search(expression, v);
  } catch (const jmespath::Error& e) {
    throwQueryError(expression, e);
  }
}

void CheckQuery(std::string_view expression) {
  if (expression.empty()) return;
  try {
    jmespath::Expression::Compile(expression);
  } catch (const jmespath::Error& e) {
    throwQueryError(expression, e);
  }
}

Value UnwrapList(Value v, std::string_view key) {
  if (Value* member = v.isObject() ? v.asObject().find(key) : nullptr) return std::move(*member);
  return v;
}

void Flush(std::ostream& out) {
  // A stream that failed earlier keeps the reason that write left.
  if (out) errno = 0;
  flushed(out);
}

void WriteText(std::ostream& out, std::string_view text) { emit(out, text); }

void Render(std::ostream& out, const Format& format, const Value& v, const std::vector<Column>& columns,
            std::size_t width) {
  if (format == "json") {
    renderJSON(out, v);
  } else if (format == "yaml") {
    errno = 0;
    writeYAML(out, v);
    flushed(out);
  } else {
    RenderTable(out, v, columns, width);
  }
}

void ListWriter::add(const Value& items) {
  if (!items.isArray() || items.asArray().empty()) return;
  if (format_ == "yaml") {
    // A sequence's items stand on their own lines at the margin: pages simply follow.
    pages_.push_back(WriteYAML(items));
    return;
  }
  // "[\n  item,\n  item\n]": the items are what lies between the brackets.
  std::string page;
  try {
    veskjson::WriteTo(page, items, {2, false});
  } catch (const veskjson::WriteError& e) {
    throw WriteFailure(e.what());
  }
  page.resize(page.size() - 2);
  page.erase(0, 2);
  pages_.push_back(std::move(page));
}

void ListWriter::finish(std::ostream& out) {
  if (pages_.empty()) {
    Render(out, format_, Value(veskjson::Array{}), {});
    return;
  }
  const bool json = format_ == "json";
  errno = 0;
  if (json) out.write("[\n", 2);
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    if (json && i > 0) out.write(",\n", 2);
    out.write(pages_[i].data(), static_cast<std::streamsize>(pages_[i].size()));
  }
  if (json) out.write("\n]\n", 3);
  flushed(out);
}

void RenderRecord(std::ostream& out, const Format& format, const Record& record, std::size_t width) {
  if (format == "json") {
    try {
      emit(out, recordJSON(record, {2, false}) + "\n");
    } catch (const veskjson::WriteError& e) {
      throw WriteFailure(e.what());
    }
  } else if (format == "yaml") {
    std::vector<std::pair<std::string_view, const Value*>> entries;
    entries.reserve(record.size());
    for (const RecordField& f : record) entries.emplace_back(f.yamlKey, &f.value);
    emit(out, writeYAMLMapping(entries));
  } else {
    std::string cell;
    try {
      cell = cut(recordJSON(record, {0, true}));
    } catch (const veskjson::WriteError&) {
      cell = CellString(RecordValue(record));
    }
    emit(out, align({{"VALUE"}, {cell}}, width));
  }
}

Value RecordValue(const Record& record) {
  Object o;
  for (const RecordField& f : record)
    if (!omitted(f)) o.set(f.jsonKey, f.value);
  return o;
}

void WriteError(std::ostream& out, std::string_view format, std::string_view code, std::string_view message,
                int64_t status) noexcept {
  try {
    std::string text;
    if (format == "json") {
      try {
        text = "{\"error\":{\"code\":";
        veskjson::WriteString(text, code, false);
        text += ",\"message\":";
        veskjson::WriteString(text, message, false);
        text += ",\"status\":" + std::to_string(status) + "}}\n";
      } catch (const std::exception&) {
        text.clear();
      }
    }
    if (text.empty()) {
      text = "error: ";
      text += TerminalText(code);
      text += ": ";
      text += TerminalText(message);
      text += '\n';
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
  } catch (...) {
    // The report is the last thing a failing run does; there is nobody left to tell.
  }
}

std::pair<std::vector<Column>, std::vector<Value>> TableColumns(const Value& v, const std::vector<Column>& columns) {
  std::vector<Value> rows;
  if (v.isObject()) {
    rows.reserve(v.asObject().size());
    for (const auto& [k, e] : v.asObject()) rows.emplace_back(Object{{"key", k}, {"value", e}});
    return {{{"KEY", "key"}, {"VALUE", "value"}}, std::move(rows)};
  }
  if (v.isArray()) {
    rows.reserve(v.asArray().size());
    for (const Value& e : v.asArray()) rows.push_back(e.isObject() ? e : Value(Object{{"value", e}}));
    std::vector<Column> cols = columns.empty() ? genericColumns(rows) : columns;
    return {std::move(cols), std::move(rows)};
  }
  rows.emplace_back(Object{{"value", v}});
  return {{{"VALUE", "value"}}, std::move(rows)};
}

namespace {

// The generic columns over rows that may be objects: the first kMaxColumns keys in
// the order the rows show them.
std::vector<Column> columnsOf(const std::vector<const Value*>& rows) {
  std::vector<Column> cols;
  for (const Value* row : rows) {
    if (!row->isObject()) continue;
    for (const auto& member : row->asObject()) {
      const std::string_view k = member.first.view();
      const bool seen = std::any_of(cols.begin(), cols.end(), [&](const Column& c) { return c.path == k; });
      if (seen) continue;
      cols.push_back({headerFor(k), std::string(k)});
      if (cols.size() == kMaxColumns) return cols;
    }
  }
  return cols;
}

// The value at a dotted path, or nullptr.
const Value* find(const Value& row, std::string_view path) {
  const Value* cur = &row;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    cur = cur->get(part);
    if (cur == nullptr || dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

}  // namespace

std::vector<Column> QueryColumns(const Value& result, const std::vector<Column>& columns) {
  // No rows: nothing the columns could mis-describe, and the header says what is missing.
  if (columns.empty() || !result.isArray() || result.asArray().empty()) return columns;
  for (const Value& row : result.asArray()) {
    if (!row.isObject()) continue;
    for (const Column& c : columns) {
      if (row.asObject().contains(std::string_view(c.path).substr(0, c.path.find('.')))) return columns;
    }
  }
  return {};
}

std::vector<Column> genericColumns(const std::vector<Value>& rows) {
  std::vector<const Value*> view;
  view.reserve(rows.size());
  for (const Value& row : rows) view.push_back(&row);
  return columnsOf(view);
}

Value dig(const Value& row, std::string_view path) {
  const Value* v = find(row, path);
  return v ? *v : Value();
}

std::string TerminalText(std::string_view text) { return veskjson::EscapeControls(text, true); }

std::string FitText(std::string_view text, std::size_t width) {
  if (width == 0 || codePoints(text) <= width) return std::string(text);
  // The first width - 1 characters (an invalid byte counts as one), then the mark.
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count + 1 < width; ++count) {
    char32_t cp = 0;
    const std::size_t n = veskjson::DecodeUTF8(text, i, cp);
    i += n == 0 ? 1 : n;
  }
  return std::string(text.substr(0, i)) + "…";
}

std::string CellString(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "";
    case Kind::Bool:
      return v.asBool() ? "true" : "false";
    case Kind::Number: {
      const double d = v.asNumber();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      // 2^63 itself does not fit: the range check is half-open.
      if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return std::to_string(static_cast<int64_t>(d));
      return veskjson::FormatPlainNumber(d);
    }
    case Kind::String:
      return TerminalText(v.asString());
    case Kind::Array:
    case Kind::Object:
      try {
        return TerminalText(cut(veskjson::Write(v, {0, true})));
      } catch (const veskjson::WriteError&) {
        return TerminalText(veskjson::FormatDefault(v));
      }
  }
  return "";
}

std::vector<std::size_t> FitColumns(const std::vector<std::size_t>& natural, const std::vector<std::size_t>& floor,
                                    std::size_t width) {
  const std::size_t n = natural.size();
  if (width == 0 || n == 0) return natural;
  const std::size_t gaps = kColumnGap * (n - 1);
  // Every column at most cap wide, none below its floor (nor above its own width).
  const auto capped = [&](std::size_t cap) {
    std::vector<std::size_t> w(n);
    for (std::size_t k = 0; k < n; ++k) w[k] = std::min(natural[k], std::max(floor[k], cap));
    return w;
  };
  const auto total = [&](const std::vector<std::size_t>& w) {
    std::size_t sum = gaps;
    for (std::size_t x : w) sum += x;
    return sum;
  };
  if (total(natural) <= width) return natural;
  // The widest common cap that still fits; the total grows with the cap.
  std::size_t lo = 0, hi = *std::max_element(natural.begin(), natural.end());
  if (total(capped(0)) > width) return capped(0);
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    if (total(capped(mid)) <= width) lo = mid;
    else hi = mid - 1;
  }
  std::vector<std::size_t> w = capped(lo);
  // What one more character for every cut column would overflow goes to the first of them.
  std::size_t spare = width - total(w);
  for (std::size_t k = 0; k < n && spare > 0; ++k) {
    if (natural[k] > w[k] && w[k] == lo) {
      ++w[k];
      --spare;
    }
  }
  return w;
}

void RenderTable(std::ostream& out, const Value& v, const std::vector<Column>& columns, std::size_t width) {
  // The rows of a list are its elements where they stand; only what is not an object
  // is wrapped, as TableColumns does.
  std::vector<Value> made;
  std::vector<const Value*> rows;
  std::vector<Column> cols;
  if (v.isArray()) {
    const veskjson::Array& items = v.asArray();
    made.reserve(static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const Value& e) { return !e.isObject(); })));
    rows.reserve(items.size());
    for (const Value& e : items) {
      if (!e.isObject()) made.emplace_back(Object{{"value", e}});
      rows.push_back(e.isObject() ? &e : &made.back());
    }
    cols = columns.empty() ? columnsOf(rows) : columns;
  } else {
    std::tie(cols, made) = TableColumns(v, columns);
    for (const Value& row : made) rows.push_back(&row);
  }
  static const Value kMissing;
  std::vector<std::vector<std::string>> lines;
  lines.reserve(rows.size() + 1);
  auto& header = lines.emplace_back();
  for (const Column& c : cols) header.push_back(c.header);
  for (const Value* row : rows) {
    auto& line = lines.emplace_back();
    for (const Column& c : cols) {
      const Value* cell = find(*row, c.path);
      line.push_back(CellString(cell ? *cell : kMissing));
    }
  }
  emit(out, align(std::move(lines), width));
}

}  // namespace veskout
