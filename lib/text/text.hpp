// Small text helpers the program, the generated client and the simulator all
// need: ASCII case folding, trimming, hexadecimal in and out. Everything here is
// byte-wise and locale-free on purpose: protocol names, header fields and ids
// must compare the same on every machine, whatever its locale says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesktext {

// White space as the C locale knows it: blank, tab, newline, vertical tab, form feed, return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// Blank and tab only: the optional white space around an HTTP header value.
inline constexpr std::string_view kBlank = " \t";

// s with the ASCII capitals made small; every other byte as it is.
std::string Lower(std::string_view s);
// a and b equal when ASCII case is ignored.
bool EqualFold(std::string_view a, std::string_view b);

// s without the bytes of `set` at its ends (or only at its start, or only at its end).
std::string_view Trim(std::string_view s, std::string_view set = kSpace);
std::string_view TrimLeft(std::string_view s, std::string_view set = kSpace);
std::string_view TrimRight(std::string_view s, std::string_view set = kSpace);
// s without the slashes at its end: "https://h/v1//" -> "https://h/v1".
std::string_view TrimTrailingSlashes(std::string_view s);
// True when s is empty or white space only.
bool IsBlank(std::string_view s);

// Two lower-case hexadecimal digits a byte.
std::string Hex(std::string_view bytes);
// The value of one hexadecimal digit (either case), or -1.
int HexDigit(char c);
// The bytes of an even run of hexadecimal digits; nothing when s is not one.
std::optional<std::string> Unhex(std::string_view s);

}  // namespace vesktext
