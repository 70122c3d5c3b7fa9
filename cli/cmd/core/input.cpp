/*
 * Reads a stream into memory under a cap, turning a nonzero error number into a thrown failure.
 */
#include "cmd/core/input.hpp"

#include <cerrno>

#include "cmd/core/app.hpp"
#include "sys/files.hpp"

namespace veskcmd {

std::string readInput(std::istream& in, std::size_t limit, std::string_view what, std::string_view tooLarge) {
  std::string data;
  if (const int err = vesksys::ReadStream(in, data, limit)) {
    // EFBIG alone can take the caller's words; other errors keep the system's.
    const std::string why = err == EFBIG && !tooLarge.empty() ? std::string(tooLarge) : vesksys::ErrorText(err);
    throw failure(std::string(what) + ": " + why);
  }
  return data;
}

}  // namespace veskcmd
