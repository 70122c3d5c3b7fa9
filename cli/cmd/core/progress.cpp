// Progress on standard error while it is a terminal: the current step of a long
// operation on one line rewritten in place, cleared before the result.
#include "cmd/core/progress.hpp"

#include <chrono>

#include "cmd/core/app.hpp"
#include "veskwait/poll.hpp"

namespace veskcmd {

namespace {

// Goes back to the start of the line and erases it.
constexpr std::string_view kClearLine = "\r\033[K";

}  // namespace

ProgressLine::ProgressLine(std::ostream& terminal)
    : terminal_(terminal), buf_(*this, terminal.rdbuf()), stream_(&buf_) {
  // As unbuffered as the terminal stream itself: a note is there before the next step.
  stream_.setf(std::ios::unitbuf);
}

void ProgressLine::show(std::string_view line) {
  terminal_ << kClearLine << line << std::flush;
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  shown_ = false;
  terminal_ << kClearLine << std::flush;
}

ProgressLine::ClearingBuf::int_type ProgressLine::ClearingBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  line_.clear();
  return dest_->sputc(traits_type::to_char_type(c));
}

std::streamsize ProgressLine::ClearingBuf::xsputn(const char* s, std::streamsize n) {
  line_.clear();
  return dest_->sputn(s, n);
}

int ProgressLine::ClearingBuf::sync() { return dest_->pubsync(); }

void App::attachStreams(Streams s) {
  streams = s;
  progress_.reset();
  step_.clear();
  if (!isTerminal(s.errFd) || s.err == nullptr) return;
  progress_ = std::make_unique<ProgressLine>(*s.err);
  streams.err = &progress_->stream();
}

void App::progress(std::string_view step) {
  step_ = std::string(step);
  showProgress(step_);
}

void App::clearProgress() {
  if (progress_) progress_->clear();
}

void App::showProgress(std::string_view text) {
  if (!progress_) return;
  // One character short of the width: a line that filled it would wrap on some
  // terminals, and the next step would then rewrite only its second half.
  const std::size_t width = lineWidth(streams.errFd);
  progress_->show(veskout::FitText("vesk: " + veskout::TerminalText(text), width > 1 ? width - 1 : 0));
}

std::function<void(const std::string&, std::chrono::nanoseconds)> App::pollProgress() {
  if (!progress_) return {};
  return [this, step = step_](const std::string& state, veskwait::Duration elapsed) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    showProgress(step + " — " + (state.empty() ? "…" : state) + " (" + veskwait::FormatDuration(secs) + ")");
  };
}

}  // namespace veskcmd
