/*
 * Checks App through what a user would see: values read from variables, mapped errors, line
 * widths, and the exact bytes of notes and progress. Output is captured in string streams, while a
 * pseudo-terminal only lends a descriptor that passes for a terminal of a chosen width. appWith
 * builds each App from a given map, so the real environment plays no part.
 */
#include "cmd/core/app.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "veskclient/veskclient.hpp"

using veskcmd::Env;

// A bare "y" is not true here, though App::confirm accepts it as an answer. I_HUGE is beyond even
// uint64_t, so it fails in from_chars, before the INT64_MAX checks.
TEST(App, EnvironmentMirrors) {
  Env env({{"B_TRUE", "TRUE"}, {"B_ON", "  on "}, {"B_ONE", "1"}, {"B_Y", "y"}, {"B_EMPTY", ""},
           {"I_SPACED", " 5 "}, {"I_NEG", "-12"}, {"I_PLUS", "+7"}, {"I_BAD", "abc"}, {"I_FRAC", "1.5"},
           {"I_SIGN", "-"}, {"I_HUGE", "99999999999999999999"}});
  const struct {
    const char* name;
    bool want;
  } bools[] = {{"B_TRUE", true}, {"B_ON", true}, {"B_ONE", true}, {"B_Y", false}, {"B_EMPTY", false}, {"UNSET", false}};
  for (const auto& c : bools) EXPECT_EQ(veskcmd::envBool(env, c.name), c.want) << c.name;
  const struct {
    const char* name;
    int64_t want;
  } ints[] = {{"I_SPACED", 5}, {"I_NEG", -12}, {"I_PLUS", 7}, {"I_BAD", 42}, {"I_FRAC", 42},
              {"I_SIGN", 42},  {"I_HUGE", 42}, {"UNSET", 42}};
  // 42 is the value of no variable above, so getting it proves the fallback was taken.
  for (const auto& c : ints) EXPECT_EQ(veskcmd::envInt(env, c.name, 42), c.want) << c.name;
}

TEST(App, ErrAPIKeepsGatewayErrorsThroughWrapping) {
  // Throws inner and wraps it while it is being handled, because throw_with_nested captures the
  // exception current at that moment.
  auto nested = [](auto inner, const char* outer) -> std::exception_ptr {
    try {
      try {
        throw inner;
      } catch (...) {
        std::throw_with_nested(std::runtime_error(outer));
      }
    } catch (...) {
      return std::current_exception();
    }
  };
  const veskclient::Error api(404, "not_found", "no such server");
  // Built by hand, since passing an exception_ptr to nested would throw the pointer itself and not
  // the exception it holds.
  std::exception_ptr twice;
  try {
    try {
      try {
        throw api;
      } catch (...) {
        std::throw_with_nested(std::runtime_error("refresh"));
      }
    } catch (...) {
      std::throw_with_nested(std::runtime_error("auth: refresh"));
    }
  } catch (...) {
    twice = std::current_exception();
  }
  // A gateway error wins over the texts wrapped around it, while a plain chain reports its
  // outermost message: "outer", not "mid".
  const struct {
    const char* name;
    std::exception_ptr error;
    std::string code, message;
    int64_t status;
  } cases[] = {
      {"gateway error", std::make_exception_ptr(api), "not_found", "no such server", 404},
      {"wrapped once", nested(api, "auth: x"), "not_found", "no such server", 404},
      {"wrapped twice", twice, "not_found", "no such server", 404},
      {"wrapped plain error", nested(std::runtime_error("mid"), "outer"), "error", "outer", 0},
      {"plain error", std::make_exception_ptr(std::runtime_error("boom")), "error", "boom", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      const veskcmd::CliError mapped = veskcmd::errAPI(e);
      EXPECT_EQ(mapped.exit(), 1);
      EXPECT_EQ(mapped.payload().code, c.code);
      EXPECT_EQ(mapped.payload().message, c.message);
      EXPECT_EQ(mapped.payload().status, c.status);
    }
  }
}

namespace {

// A pseudo-terminal of the given width, closed at the end of the case.
class Terminal {
 public:
  explicit Terminal(unsigned short columns) {
    winsize size{};
    size.ws_col = columns;
    // Zero rows go with zero columns, to stand for a terminal that does not know its size.
    size.ws_row = columns > 0 ? 24 : 0;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) master_ = slave_ = -1;
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  int fd() const { return slave_; }

 private:
  // The master stays open as long as the slave is in use, since closing it hangs the slave up.
  int master_ = -1, slave_ = -1;
};

// Has to return the temporary directly: App can be neither copied nor moved, so a named local
// would not compile.
veskcmd::App appWith(std::map<std::string, std::string, std::less<>> vars) {
  return veskcmd::App(Env(std::move(vars)), vesksys::Clock::Stepped({}));
}

}  // namespace

TEST(App, LineWidthHonoursColumnsOnATerminalOnly) {
  const Terminal wide(100), unknown(0);
  ASSERT_GE(wide.fd(), 0);
  // 99999999999 fits in int64_t, so that case reaches the cap of 100000 and not the parse
  // fallback.
  const struct {
    const char* name;
    const char* columns;  // nullptr: unset
    int fd;
    std::size_t want;
  } cases[] = {
      {"the terminal's own width", nullptr, wide.fd(), 100},
      {"COLUMNS first", "60", wide.fd(), 60},
      {"COLUMNS with blanks", " 70 ", wide.fd(), 70},
      {"COLUMNS zero is no width", "0", wide.fd(), 100},
      {"COLUMNS not a number", "wide", wide.fd(), 100},
      {"COLUMNS negative", "-5", wide.fd(), 100},
      {"COLUMNS bounded", "99999999999", wide.fd(), 100000},
      {"a terminal of unknown size", nullptr, unknown.fd(), 0},
      {"COLUMNS on a terminal of unknown size", "60", unknown.fd(), 60},
      {"no terminal, whatever COLUMNS says", "60", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string, std::less<>> vars;
    if (c.columns) vars["COLUMNS"] = c.columns;
    EXPECT_EQ(appWith(vars).lineWidth(c.fd), c.want);
  }
}

TEST(App, NotesAreEscapedLinesOnStandardError) {
  // The bytes c2 9b are one character, the control U+009B, hence a single escape. A carriage
  // return is escaped too, while newline and tab pass through.
  const struct {
    const char* name;
    std::string text;
    veskcmd::NoteOptions options;
    std::string want;
  } cases[] = {
      {"prefixed", "wrote /tmp/x", {}, "vesk: wrote /tmp/x\n"},
      {"platform text escaped", "host \033]0;owned\007 is \xc2\x9bready\r", {}, "vesk: host \\u001b]0;owned\\u0007 is \\u009bready\\u000d\n"},
      {"lines and tabs kept", "claimed:\n  1. TXT\tx", {}, "vesk: claimed:\n  1. TXT\tx\n"},
      {"bare", "WARNING: shown ONCE", {.prefix = false}, "WARNING: shown ONCE\n"},
      {"bare escaped", "https://h/\033[2J", {.prefix = false}, "https://h/\\u001b[2J\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    veskcmd::App app = appWith({});
    app.attachStreams({&out, &err, nullptr, -1, -1, -1});
    app.note(c.text, c.options);
    EXPECT_EQ(err.str(), c.want);
    EXPECT_EQ(out.str(), "");
  }
}

TEST(App, ProgressStandsOnOneLineOfATerminal) {
  const Terminal tty(100);
  ASSERT_GE(tty.fd(), 0);
  // Back to the first column, then erase to the end of the line.
  const std::string clear = "\r\033[K";
  std::ostringstream out, err;
  veskcmd::App app = appWith({{"COLUMNS", "24"}});
  // Only the descriptor belongs to the terminal; the text itself still lands in err.
  app.attachStreams({&out, &err, nullptr, -1, tty.fd(), -1});
  app.progress("creating the listener");
  app.progress("waiting \033]0;owned\007");
  app.note("a note");
  app.progress("adding member 1");
  app.pollProgress()("PENDING_UPDATE", std::chrono::seconds(3));
  app.clearProgress();
  // The second call finds nothing to clear, so the expected text ends in a single clear.
  app.clearProgress();
  // Each line one character short of the width, text from the platform escaped.
  EXPECT_EQ(err.str(), clear + "vesk: creating the lis…" + clear + "vesk: waiting \\u001b]0…" + clear +
                           "vesk: a note\n" + clear + "vesk: adding member 1" + clear + "vesk: adding member 1 …" +
                           clear);

  // On a pipe a run carries no progress at all.
  std::ostringstream piped;
  // The same App is attached again, so the progress set up for the terminal must not carry over.
  app.attachStreams({&out, &piped, nullptr, -1, -1, -1});
  app.progress("creating the listener");
  // Only fetched, not called: the function is empty here, and calling an empty std::function
  // throws.
  app.pollProgress();
  app.note("a note");
  app.clearProgress();
  EXPECT_EQ(piped.str(), "vesk: a note\n");
  EXPECT_FALSE(app.pollProgress());
}
