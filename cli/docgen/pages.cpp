// Manual pages and Markdown pages from the command tree's records.
#include "docgen/pages.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "json/value.hpp"
#include "text/text.hpp"

namespace veskdoc {

using cmdtree::CommandDoc;
using cmdtree::FlagDoc;

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

// Calls emit with each code point of s and the bytes that spell it; a broken sequence
// gives U+FFFD (spelt as such) for its first byte and decoding resumes at the next one.
template <typename Emit>
void forEachCodePoint(std::string_view s, Emit emit) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = veskjson::DecodeUTF8(s, i, cp);
    if (n == 0) {
      emit(kReplacement, kReplacementUTF8);
      ++i;
      continue;
    }
    emit(cp, s.substr(i, n));
    i += n;
  }
}

bool isControl(char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0); }

std::string join(const std::vector<std::string>& words, std::string_view sep) {
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) s += sep;
    s += words[i];
  }
  return s;
}

// One line of summary text: line breaks inside become blanks.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return out;
}

// ---------------------------------------------------------------- help text layout

// The text's lines with their trailing blanks (and carriage returns) cut.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(vesktext::TrimRight(text.substr(0, nl), " \t\r"));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// Help texts are laid out by hand: blank lines part paragraphs, indented lines are
// tables and command lines that must keep their columns, and lines that begin "- "
// or "* " are list items. Other lines run on, to be filled by the reader.
struct Block {
  enum Kind { Paragraph, Verbatim, Item } kind;
  std::vector<std::string> lines;
};

std::vector<Block> layout(std::string_view text) {
  std::vector<Block> blocks;
  bool open = false;
  for (std::string_view line : splitLines(text)) {
    if (line.empty()) {
      open = false;
      continue;
    }
    const bool indented = line[0] == ' ' || line[0] == '\t';
    const bool item = line.size() > 2 && (line[0] == '-' || line[0] == '*') && line[1] == ' ';
    Block::Kind kind = indented ? Block::Verbatim : item ? Block::Item : Block::Paragraph;
    if (item) line.remove_prefix(2);
    if (open && !item) {
      Block::Kind current = blocks.back().kind;
      // A run-on line continues a paragraph or an item; verbatim lines stay together.
      if ((kind == Block::Paragraph && current != Block::Verbatim) || (kind == Block::Verbatim && current == kind)) {
        blocks.back().lines.emplace_back(line);
        continue;
      }
    }
    blocks.push_back(Block{kind, {std::string(line)}});
    open = true;
  }
  return blocks;
}

// An example's lines as written, blank ones inside kept, those around it dropped.
std::vector<std::string> exampleLines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : splitLines(text)) {
    if (!line.empty() || !lines.empty()) lines.emplace_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// ---------------------------------------------------------------- roff

// The NAME line is also man-db's index entry (whatis, apropos), which shows a roff
// escape for a character as it stands: common typography there in ASCII.
std::string indexText(std::string_view s) {
  static constexpr std::pair<char32_t, const char*> kASCII[] = {
      {0x00B7, "-"},  {0x00D7, "x"},   {0x2013, "-"},  {0x2014, "-"},  {0x2018, "'"},  {0x2019, "'"},
      {0x201C, "\""}, {0x201D, "\""}, {0x2026, "..."}, {0x2190, "<-"}, {0x2192, "->"}, {0x2194, "<->"}};
  std::string out;
  forEachCodePoint(s, [&out](char32_t cp, std::string_view bytes) {
    for (const auto& [from, to] : kASCII) {
      if (cp == from) {
        out += to;
        return;
      }
    }
    out += bytes;
  });
  return RoffText(oneLine(out));
}

std::string bold(std::string_view s) { return "\\fB" + RoffText(s) + "\\fR"; }
std::string italic(std::string_view s) { return "\\fI" + RoffText(s) + "\\fR"; }

// A value in a request's double-quoted argument.
std::string roffArg(std::string_view s) {
  std::string out;
  for (char ch : RoffText(s)) {
    if (ch == '"') {
      out += "\\(dq";
    } else {
      out += ch;
    }
  }
  return '"' + out + '"';
}

void roffBlocks(std::string& out, std::string_view text) {
  bool first = true;
  for (const Block& b : layout(text)) {
    if (b.kind == Block::Item) {
      out += ".IP \\(bu 2\n";
    } else if (!first) {
      out += ".PP\n";
    }
    first = false;
    if (b.kind == Block::Verbatim) out += ".nf\n";
    for (const std::string& line : b.lines) out += RoffText(line) + "\n";
    if (b.kind == Block::Verbatim) out += ".fi\n";
  }
}

// A synopsis line with the command path in bold.
std::string roffSynopsis(const CommandDoc& c, std::string_view line) {
  const std::string path = join(c.path, " ");
  if (line.substr(0, path.size()) == path) {
    return bold(path) + RoffText(line.substr(path.size()));
  }
  return RoffText(line);
}

// The flag's names, in the form the page's writer gives them.
std::string flagNames(const FlagDoc& f, std::string (*form)(std::string_view)) {
  std::string head;
  if (f.shorthand) head = form(std::string("-") + f.shorthand) + ", ";
  return head + form("--" + f.name);
}

// The help text with what help adds after it, and whether the flag must be given.
std::string flagBody(const FlagDoc& f) {
  std::string body = f.help;
  if (!f.defaultValue.empty()) body += " (default " + f.defaultValue + ")";
  if (f.required && body.find("required") == std::string::npos) body += " (required)";
  return body;
}

void roffFlags(std::string& out, const std::vector<FlagDoc>& flags) {
  for (const FlagDoc& f : flags) {
    std::string head = flagNames(f, bold);
    // A value the bare flag can do without is shown in brackets.
    if (!f.valueType.empty()) head += f.hasNoOptValue ? "[=" + italic(f.valueType) + "]" : " " + italic(f.valueType);
    out += ".TP\n" + head + "\n" + RoffText(oneLine(flagBody(f))) + "\n";
    if (!f.env.empty()) out += ".br\nEnvironment: " + bold(f.env) + "\n";
  }
}

std::string pageRef(const std::vector<std::string>& path) { return join(path, "-"); }

// ---------------------------------------------------------------- Markdown

// Text for a table cell or an inline run: one line, escaped.
std::string mdInline(std::string_view s) { return MarkdownText(oneLine(s)); }

// A code span, or escaped text where a code span could not hold the value as it is
// (a backquote ends it; a bar ends a table cell even inside one).
std::string mdCode(std::string_view s) {
  if (s.empty() || s.find_first_of("`|\n") != std::string_view::npos || s.front() == ' ' || s.back() == ' ') {
    return mdInline(s);
  }
  return "`" + std::string(s) + "`";
}

// A paragraph line: inline escapes, and the markers a line may begin with.
std::string mdLine(std::string_view s) {
  std::string out = MarkdownText(s);
  if (out.empty()) return out;
  const char first = out[0];
  if (first == '#' || first == '+' || first == '-' || first == '=') return "\\" + out;
  size_t digits = 0;
  while (digits < out.size() && out[digits] >= '0' && out[digits] <= '9') ++digits;
  if (digits > 0 && digits < out.size() && (out[digits] == '.' || out[digits] == ')')) {
    out.insert(digits, "\\");
  }
  return out;
}

// A fence longer than any run of backquotes in the block.
std::string fenceFor(const std::vector<std::string>& lines) {
  size_t longest = 0;
  for (const std::string& line : lines) {
    size_t run = 0;
    for (char ch : line) {
      run = ch == '`' ? run + 1 : 0;
      if (run > longest) longest = run;
    }
  }
  return std::string(longest < 3 ? 3 : longest + 1, '`');
}

// Verbatim lines with control characters made visible; nothing else changes.
void mdVerbatim(std::string& out, const std::vector<std::string>& lines, std::string_view info) {
  const std::string fence = fenceFor(lines);
  out += fence + std::string(info) + "\n";
  for (const std::string& line : lines) {
    forEachCodePoint(line, [&out](char32_t cp, std::string_view bytes) {
      if (cp == '\t') {
        out += ' ';
      } else {
        out += isControl(cp) ? kReplacementUTF8 : bytes;
      }
    });
    out += '\n';
  }
  out += fence + "\n";
}

void mdBlocks(std::string& out, std::string_view text) {
  Block::Kind previous = Block::Paragraph;
  bool first = true;
  for (const Block& b : layout(text)) {
    // Consecutive items make one list; anything else stands apart.
    if (!first && !(b.kind == Block::Item && previous == Block::Item)) out += "\n";
    first = false;
    previous = b.kind;
    if (b.kind == Block::Verbatim) {
      mdVerbatim(out, b.lines, "text");
      continue;
    }
    for (size_t i = 0; i < b.lines.size(); ++i) {
      if (b.kind == Block::Item) out += i == 0 ? "- " : "  ";
      out += mdLine(b.lines[i]) + "\n";
    }
  }
}

std::string mdLink(std::string_view text, const std::vector<std::string>& path) {
  return "[" + mdInline(text) + "](" + pageRef(path) + ".md)";
}

void mdFlagTable(std::string& out, const std::vector<FlagDoc>& flags) {
  out += "| Flag | Type | Default | Environment | Description |\n| --- | --- | --- | --- | --- |\n";
  for (const FlagDoc& f : flags) {
    std::string body = f.help;
    if (f.required && body.find("required") == std::string::npos) body += " (required)";
    std::string type = mdCode(f.valueType.empty() ? "bool" : f.valueType);
    if (!f.valueType.empty() && f.hasNoOptValue) type += " (optional)";
    out += "| " + flagNames(f, mdCode) + " | " + type + " | " + mdCode(f.defaultValue) + " | " + mdCode(f.env) +
           " | " + mdInline(body) + " |\n";
  }
}

}  // namespace

std::string PageName(const CommandDoc& c) {
  for (const std::string& word : c.path) {
    bool ok = !word.empty() && word[0] != '.' && word[0] != '-';
    for (char ch : word) {
      ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '_' || ch == '.');
    }
    if (!ok) throw std::invalid_argument("command name \"" + MarkdownText(word) + "\" is not usable as a page name");
  }
  return pageRef(c.path);
}

std::string RoffText(std::string_view s) {
  std::string out;
  forEachCodePoint(s, [&out](char32_t cp, std::string_view) {
    switch (cp) {
      case '\\': out += "\\e"; return;
      case '-': out += "\\-"; return;
      case '\'': out += "\\(aq"; return;
      case '`': out += "\\(ga"; return;
      case '^': out += "\\(ha"; return;
      case '~': out += "\\(ti"; return;
      case '\t': out += ' '; return;
      case '.':
        // A dot that begins a line would start a request.
        if (out.empty()) out += "\\&";
        out += '.';
        return;
      default: break;
    }
    if (isControl(cp)) cp = kReplacement;
    if (cp < 0x80) {
      out += char(cp);
      return;
    }
    // Dashes and quotes by their roff names, which man-db's whatis also reads.
    static constexpr std::pair<char32_t, const char*> kNamed[] = {
        {0x2013, "\\(en"}, {0x2014, "\\(em"}, {0x2018, "\\(oq"}, {0x2019, "\\(cq"}, {0x201C, "\\(lq"}, {0x201D, "\\(rq"}};
    for (const auto& [named, glyph] : kNamed) {
      if (cp == named) {
        out += glyph;
        return;
      }
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\[u%04X]", static_cast<unsigned>(cp));
    out += buf;
  });
  return out;
}

std::string MarkdownText(std::string_view s) {
  std::string out;
  forEachCodePoint(s, [&out](char32_t cp, std::string_view bytes) {
    switch (cp) {
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '<':
      case '>':
      case '|':
      case '~':
      case '&':
        out += '\\';
        out += char(cp);
        return;
      case '\t': out += ' '; return;
      default: break;
    }
    out += isControl(cp) ? kReplacementUTF8 : bytes;
  });
  return out;
}

std::string ManPage(const CommandDoc& c, const Edition& e) {
  const std::string name = PageName(c);
  std::string title;
  for (char ch : name) title += (ch >= 'a' && ch <= 'z') ? char(ch - 'a' + 'A') : ch;

  std::string out = ".\\\" Generated from the vesk command tree by vesk-docgen; change the command, not this page.\n";
  out += ".TH " + roffArg(title) + " 1 " + roffArg(e.date) + " " + roffArg("vesk " + e.version) + " " +
         roffArg("Vesk Cloud CLI") + "\n";
  // Flags and command names must stay whole and copyable.
  out += ".nh\n.ad l\n";
  out += ".SH NAME\n" + RoffText(name) + " \\- " + indexText(c.shortHelp) + "\n";

  out += ".SH SYNOPSIS\n";
  for (size_t i = 0; i < c.synopsis.size(); ++i) {
    if (i > 0) out += ".br\n";
    out += roffSynopsis(c, c.synopsis[i]) + "\n";
  }

  out += ".SH DESCRIPTION\n";
  roffBlocks(out, c.longHelp.empty() ? c.shortHelp : c.longHelp);
  if (!c.aliases.empty()) out += ".PP\nAlso called: " + RoffText(join(c.aliases, ", ")) + ".\n";

  if (!c.children.empty()) {
    out += ".SH COMMANDS\n";
    for (const auto& [child, summary] : c.children) {
      out += ".TP\n" + bold(child) + "\n" + RoffText(oneLine(summary)) + "\n";
    }
  }
  if (!c.flags.empty()) {
    out += ".SH OPTIONS\n";
    roffFlags(out, c.flags);
    for (const std::vector<std::string>& group : c.exclusive) {
      std::string names;
      for (size_t i = 0; i < group.size(); ++i) names += (i > 0 ? ", " : "") + bold("--" + group[i]);
      out += ".PP\nAt most one of " + names + " may be given.\n";
    }
  }
  if (!c.inherited.empty()) {
    out += ".SH GLOBAL OPTIONS\n";
    roffFlags(out, c.inherited);
  }
  if (!c.exitCodes.empty()) {
    out += ".SH EXIT STATUS\n";
    for (const auto& [code, meaning] : c.exitCodes) {
      out += ".TP\n" + bold(std::to_string(code)) + "\n" + RoffText(oneLine(meaning)) + "\n";
    }
  }
  if (!c.environment.empty()) {
    out += ".SH ENVIRONMENT\n";
    for (const auto& [variable, meaning] : c.environment) {
      out += ".TP\n" + bold(variable) + "\n" + RoffText(oneLine(meaning)) + "\n";
    }
  }
  if (!c.example.empty()) {
    out += ".SH EXAMPLES\n.nf\n";
    for (const std::string& line : exampleLines(c.example)) out += (line.empty() ? "\\&" : RoffText(line)) + "\n";
    out += ".fi\n";
  }

  std::vector<std::vector<std::string>> related;
  if (c.path.size() > 1) related.emplace_back(c.path.begin(), c.path.end() - 1);
  for (const auto& [child, summary] : c.children) {
    related.push_back(c.path);
    related.back().push_back(child);
  }
  if (!related.empty()) {
    out += ".SH SEE ALSO\n";
    for (size_t i = 0; i < related.size(); ++i) {
      out += ".BR " + RoffText(pageRef(related[i])) + " (1)" + (i + 1 < related.size() ? "," : "") + "\n";
    }
  }
  return out;
}

std::string MarkdownPage(const CommandDoc& c, const Edition& e) {
  const std::string path = join(c.path, " ");
  std::string out = "# " + MarkdownText(path) + "\n\n" + mdLine(oneLine(c.shortHelp)) + "\n";

  out += "\n## Synopsis\n\n";
  mdVerbatim(out, c.synopsis, "");

  out += "\n## Description\n\n";
  mdBlocks(out, c.longHelp.empty() ? c.shortHelp : c.longHelp);
  if (!c.aliases.empty()) out += "\nAlso called: " + mdInline(join(c.aliases, ", ")) + ".\n";

  if (!c.children.empty()) {
    out += "\n## Commands\n\n| Command | Description |\n| --- | --- |\n";
    for (const auto& [child, summary] : c.children) {
      std::vector<std::string> childPath = c.path;
      childPath.push_back(child);
      out += "| " + mdLink(child, childPath) + " | " + mdInline(summary) + " |\n";
    }
  }
  if (!c.flags.empty()) {
    out += "\n## Options\n\n";
    mdFlagTable(out, c.flags);
    for (const std::vector<std::string>& group : c.exclusive) {
      std::string names;
      for (size_t i = 0; i < group.size(); ++i) names += (i > 0 ? ", " : "") + mdCode("--" + group[i]);
      out += "\nAt most one of " + names + " may be given.\n";
    }
  }
  if (!c.inherited.empty()) {
    out += "\n## Global options\n\n";
    mdFlagTable(out, c.inherited);
  }
  if (!c.exitCodes.empty()) {
    out += "\n## Exit status\n\n| Code | Meaning |\n| --- | --- |\n";
    for (const auto& [code, meaning] : c.exitCodes) out += "| " + std::to_string(code) + " | " + mdInline(meaning) + " |\n";
  }
  if (!c.environment.empty()) {
    out += "\n## Environment\n\n| Variable | Meaning |\n| --- | --- |\n";
    for (const auto& [variable, meaning] : c.environment) {
      out += "| " + mdCode(variable) + " | " + mdInline(meaning) + " |\n";
    }
  }
  if (!c.example.empty()) {
    out += "\n## Examples\n\n";
    mdVerbatim(out, exampleLines(c.example), "sh");
  }
  if (c.path.size() > 1) {
    const std::vector<std::string> parent(c.path.begin(), c.path.end() - 1);
    out += "\n## See also\n\n- " + mdLink(join(parent, " "), parent) + "\n";
  }
  out += "\n---\n\nvesk " + MarkdownText(e.version) + ", " + MarkdownText(e.date) + " · [All commands](index.md)\n";
  return out;
}

std::string MarkdownIndex(const std::vector<CommandDoc>& all, const Edition& e) {
  std::string out = "# vesk command reference\n\nvesk " + MarkdownText(e.version) + ", " + MarkdownText(e.date) +
                    ". Every command, with its summary; each page holds its flags, global options, environment, "
                    "exit status and examples.\n\n| Command | Description |\n| --- | --- |\n";
  for (const CommandDoc& c : all) {
    out += "| " + mdLink(join(c.path, " "), c.path) + " | " + mdInline(c.shortHelp) + " |\n";
  }
  return out;
}

}  // namespace veskdoc
