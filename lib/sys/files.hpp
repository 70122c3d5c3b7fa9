// Reading files and naming system errors the way every vesk message does.
#pragma once

#include <string>

namespace vesksys {

// The system's text for an errno, its first word lower-cased unless it is an
// acronym ("no such file or directory", "input/output error").
std::string ErrorText(int err);

// Reads the whole file into out. Returns 0, or the errno with step naming the call
// that failed ("open" or "read").
int ReadFile(const std::string& path, std::string& out, const char*& step);

}  // namespace vesksys
