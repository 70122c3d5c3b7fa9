// What a command is handed on standard input.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

namespace veskcmd {

// The whole of in, at most limit bytes, so that a device or a runaway pipe cannot hold
// the program. A failure is exit 1, what and then why ("read stdin: …"): tooLarge once
// more than limit bytes arrive (the system's words when it is empty), the system's
// words when the stream fails.
std::string readInput(std::istream& in, std::size_t limit, std::string_view what, std::string_view tooLarge = {});

}  // namespace veskcmd
