// Runs every case of the published compliance suite (folder from VESK_TESTDATA).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "jmespath/jmespath.hpp"

namespace {

using veskjson::Value;

// Gives an error kind the spelling that the "error" field of a case uses, so the two can be
// compared as text. The "?" after the switch is reached only by a value outside the enumerators.
const char* kindName(jmespath::ErrorKind k) {
  switch (k) {
    case jmespath::ErrorKind::Syntax: return "syntax";
    case jmespath::ErrorKind::InvalidType: return "invalid-type";
    case jmespath::ErrorKind::InvalidValue: return "invalid-value";
    case jmespath::ErrorKind::InvalidArity: return "invalid-arity";
    case jmespath::ErrorKind::UnknownFunction: return "unknown-function";
    case jmespath::ErrorKind::TooLarge: return "too-large";
  }
  return "?";
}

// Binary mode hands the parser the bytes as they are stored, with no translation of line ends.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What evaluating the expression gave: a value, or the kind and text of the error.
struct Outcome {
  bool failed = false;
  std::string errorKind;
  std::string message;
  Value value;
};

// Compile and Search share one try block, so a case may expect an error from either stage. An
// exception that is not a jmespath::Error becomes "foreign exception", a text kindName does not
// produce, so it cannot pass for an expected kind.
Outcome run(const std::string& expression, const Value& given) {
  Outcome o;
  try {
    o.value = jmespath::Expression::Compile(expression).Search(given);
  } catch (const jmespath::Error& e) {
    o.failed = true;
    o.errorKind = kindName(e.kind());
    o.message = e.what();
  } catch (const std::exception& e) {
    o.failed = true;
    o.errorKind = "foreign exception";
    o.message = e.what();
  }
  return o;
}

TEST(Compliance, EveryCaseOfEveryFile) {
  const char* root = std::getenv("VESK_TESTDATA");
  // Must stop the test here: the path below cannot be built from a null pointer.
  ASSERT_NE(root, nullptr) << "VESK_TESTDATA is not set";
  const std::filesystem::path dir = std::filesystem::path(root) / "jmespath-compliance";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // The directory iterator gives no fixed order; sorting keeps the failure list in the same order
  // from run to run.
  std::sort(files.begin(), files.end());
  // Without this check a folder with no .json file would run no case and still pass.
  ASSERT_FALSE(files.empty()) << "no compliance files in " << dir;

  for (const auto& file : files) {
    const Value doc = veskjson::Parse(readFile(file));
    const auto& groups = doc.asArray();
    ASSERT_FALSE(groups.empty()) << file;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // A group without "given" is searched as a default-constructed Value.
      const Value given = groups[g].get("given") ? *groups[g].get("given") : Value();
      const auto& cases = groups[g].get("cases")->asArray();
      for (std::size_t c = 0; c < cases.size(); ++c) {
        const std::string expression = cases[c].getString("expression");
        const std::string where = file.filename().string() + " group " + std::to_string(g) + " case " +
                                  std::to_string(c) + ": " + expression;
        const Outcome got = run(expression, given);
        if (const Value* want = cases[c].get("result")) {
          if (got.failed) {
            // ADD_FAILURE records the mismatch and lets the loops go on, so one run reports all
            // failing cases instead of the first.
            ADD_FAILURE() << where << "\n  want " << veskjson::Write(*want) << "\n  got " << got.errorKind
                          << " error: " << got.message;
          } else if (!(got.value == *want)) {
            ADD_FAILURE() << where << "\n  want " << veskjson::Write(*want) << "\n  got  "
                          << veskjson::Write(got.value);
          }
        } else if (const Value* kind = cases[c].get("error")) {
          if (!got.failed) {
            ADD_FAILURE() << where << "\n  want " << kind->asString() << " error\n  got  "
                          << veskjson::Write(got.value);
          } else if (got.errorKind != kind->asString()) {
            ADD_FAILURE() << where << "\n  want " << kind->asString() << " error\n  got  " << got.errorKind
                          << " error: " << got.message;
          }
        } else if (cases[c].get("bench")) {
          // A benchmark case states no expected value; it only has to evaluate without an error.
          if (got.failed) ADD_FAILURE() << where << "\n  benchmark case failed: " << got.message;
        } else {
          // Reports a case whose form is not known here, which would otherwise be skipped
          // unnoticed.
          ADD_FAILURE() << where << "\n  case has neither result, error nor bench";
        }
      }
    }
  }
}

}  // namespace
