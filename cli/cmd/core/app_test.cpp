#include "cmd/core/app.hpp"

#include <gtest/gtest.h>

#include "veskclient/veskclient.hpp"

using veskcmd::Env;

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
  for (const auto& c : ints) EXPECT_EQ(veskcmd::envInt(env, c.name, 42), c.want) << c.name;
}

TEST(App, ErrAPIKeepsGatewayErrorsThroughWrapping) {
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
