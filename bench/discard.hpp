// A stream buffer for the writer benchmarks: it counts what it is given and drops it.
#pragma once

#include <cstddef>
#include <streambuf>

namespace benchdata {

// Counts and drops everything; a large put area keeps the stream's own cost low.
class CountingBuf : public std::streambuf {
 public:
  CountingBuf() { setp(buf_, buf_ + sizeof buf_); }
  std::size_t count() const { return count_ + static_cast<std::size_t>(pptr() - pbase()); }

 protected:
  int_type overflow(int_type c) override {
    count_ += static_cast<std::size_t>(pptr() - pbase());
    setp(buf_, buf_ + sizeof buf_);
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    count_ += static_cast<std::size_t>(n);
    (void)s;
    return n;
  }
  int sync() override { return 0; }

 private:
  char buf_[1 << 16];
  std::size_t count_ = 0;
};

}  // namespace benchdata
