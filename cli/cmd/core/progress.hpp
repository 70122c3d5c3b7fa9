// One line of progress on a terminal, written in place and taken away again before
// anything else reaches the terminal it shares.
#pragma once

#include <ostream>
#include <streambuf>
#include <string_view>

namespace veskcmd {

class ProgressLine {
 public:
  explicit ProgressLine(std::ostream& terminal);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The stream for everything else bound for the terminal: its first write after a
  // show clears the line, so a note, a prompt or an error report starts on a clean line.
  std::ostream& stream() { return stream_; }
  // Shows line in place of the one shown before; line must fit the terminal's width.
  void show(std::string_view line);
  // Takes the line away, if one is shown.
  void clear();

 private:
  class ClearingBuf : public std::streambuf {
   public:
    ClearingBuf(ProgressLine& line, std::streambuf* dest) : line_(line), dest_(dest) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    ProgressLine& line_;
    std::streambuf* dest_;
  };

  std::ostream& terminal_;
  ClearingBuf buf_;
  std::ostream stream_;
  bool shown_ = false;
};

}  // namespace veskcmd
