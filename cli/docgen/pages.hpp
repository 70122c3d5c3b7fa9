// Manual pages and a Markdown reference, written from the command tree's records:
// one page per command, named after its command path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmdtree/describe.hpp"

namespace veskdoc {

// What every page's header and footer name.
struct Edition {
  std::string version;  // "0.3.1"
  std::string date;     // "2026-12-15"
};

// The page name of a command: its path joined by "-" ("vesk-compute-instance-create").
// Throws std::invalid_argument for a path word that is not a safe file name
// (letters, digits, "_", "-", "." and not first).
std::string PageName(const cmdtree::CommandDoc& c);

// A man(7) page for section 1.
std::string ManPage(const cmdtree::CommandDoc& c, const Edition& e);
// A Markdown page; links to other pages are relative ("vesk-compute.md").
std::string MarkdownPage(const cmdtree::CommandDoc& c, const Edition& e);
// The reference's front page: every command with its summary, linked to its page.
std::string MarkdownIndex(const std::vector<cmdtree::CommandDoc>& all, const Edition& e);

// Text as it must stand in a roff text line (never a request): backslashes, dashes,
// quotes and a leading dot escaped, anything beyond ASCII as a named code point,
// control characters and broken UTF-8 as U+FFFD.
std::string RoffText(std::string_view s);
// Text as it must stand in Markdown so that it shows as itself: punctuation that
// would mark up, link, open HTML or end a table cell is escaped; controls as U+FFFD.
std::string MarkdownText(std::string_view s);

}  // namespace veskdoc
