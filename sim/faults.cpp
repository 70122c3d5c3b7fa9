/*
 * Turns JSON fault descriptions into checked records, writes them back as JSON and picks the
 * answer for a request. Parsing throws std::invalid_argument on the first bad member, so a caller
 * gets a whole fault or none. The caller owns the list of faults; matching walks it in order,
 * counts each use in the fault itself and removes it once spent.
 */
#include "faults.hpp"

#include <stdexcept>

namespace vesksim {

using veskjson::Array;
using veskjson::Kind;
using veskjson::Object;
using veskjson::Value;

namespace {

std::int64_t integer(const Value& v, const char* name) {
  if (!v.isNumber() || v.asNumber() < 0 || v.asNumber() != static_cast<double>(static_cast<std::int64_t>(v.asNumber()))) {
    throw std::invalid_argument(std::string(name) + " must be a non-negative integer");
  }
  return static_cast<std::int64_t>(v.asNumber());
}

std::string text(const Value& v, const char* name) {
  if (!v.isString()) throw std::invalid_argument(std::string(name) + " must be text");
  return v.asString();
}

bool flag(const Value& v, const char* name) {
  if (!v.isBool()) throw std::invalid_argument(std::string(name) + " must be true or false");
  return v.asBool();
}

FaultAnswer parseAnswer(const Value& v) {
  if (!v.isObject()) throw std::invalid_argument("an answer must be an object");
  // The last five names belong to the fault, not the answer. They are accepted because a fault
  // without "answers" is itself passed here as its single answer.
  static const char* const kKnown[] = {"pass",   "status",   "body",      "json",        "content_type",
                                       "headers", "delay_ms", "hang",      "hang_ms",     "reset",
                                       "truncate_at", "pad_to", "method", "path", "query", "times", "answers"};
  for (const auto& [k, val] : v.asObject()) {
    bool known = false;
    for (const char* n : kKnown) known = known || k == n;
    if (!known) throw std::invalid_argument("unknown fault member \"" + k + "\"");
  }
  FaultAnswer a;
  bool replaces = false;
  if (const Value* x = v.get("status")) {
    a.status = static_cast<int>(integer(*x, "status"));
    if (a.status < 100 || a.status > 599) throw std::invalid_argument("status must be 100-599");
    replaces = true;
  }
  if (const Value* x = v.get("body")) {
    a.body = text(*x, "body");
    replaces = true;
  }
  // The body sources are read in turn and the last one given wins: json replaces body, and pad_to
  // replaces both.
  if (const Value* x = v.get("json")) {
    a.body = veskjson::Write(*x);
    replaces = true;
  }
  if (const Value* x = v.get("pad_to")) {
    // A large body for size limits: a JSON object padded to exactly this many bytes.
    const auto n = static_cast<std::size_t>(integer(*x, "pad_to"));
    const std::string head = "{\"pad\":\"";
    const std::string tail = "\"}";
    // The frame takes 10 bytes, so pad_to 100 gives 90 fill characters. Anything below 10 still
    // gives the 10-byte empty frame.
    a.body = head + std::string(n > head.size() + tail.size() ? n - head.size() - tail.size() : 0, 'x') + tail;
    replaces = true;
  }
  if (const Value* x = v.get("content_type")) a.contentType = text(*x, "content_type");
  if (const Value* x = v.get("headers")) {
    if (!x->isObject()) throw std::invalid_argument("headers must be an object of texts");
    for (const auto& [k, hv] : x->asObject()) a.headers.emplace_back(k, text(hv, "a header value"));
  }
  if (const Value* x = v.get("delay_ms")) a.delayMs = integer(*x, "delay_ms");
  if (const Value* x = v.get("hang")) a.hang = flag(*x, "hang");
  if (const Value* x = v.get("hang_ms")) a.hangMs = integer(*x, "hang_ms");
  if (const Value* x = v.get("reset")) a.reset = flag(*x, "reset");
  if (const Value* x = v.get("truncate_at")) a.truncateAt = static_cast<std::size_t>(integer(*x, "truncate_at"));
  const Value* pass = v.get("pass");
  if (pass) a.pass = flag(*pass, "pass");
  // Without an explicit pass, {"delay_ms": 500} lets the service answer late, while a status, a
  // body, a hang or a reset turns passing off.
  if (!pass) a.pass = !replaces && !a.hang && !a.reset;
  if (a.pass && replaces) throw std::invalid_argument("an answer cannot both pass and replace the response");
  return a;
}

}  // namespace

Fault ParseFault(const Value& v) {
  if (!v.isObject()) throw std::invalid_argument("a fault must be a JSON object");
  Fault f;
  if (const Value* x = v.get("method")) f.method = text(*x, "method");
  // Only ASCII letters are raised, so "get" becomes "GET"; the path and query globs keep their
  // case.
  for (char& c : f.method) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (const Value* x = v.get("path")) f.path = text(*x, "path");
  if (const Value* x = v.get("query")) f.query = text(*x, "query");
  if (const Value* answers = v.get("answers")) {
    if (!answers->isArray() || answers->asArray().empty()) {
      throw std::invalid_argument("answers must be a non-empty array");
    }
    for (const Value& a : answers->asArray()) f.answers.push_back(parseAnswer(a));
  } else {
    f.answers.push_back(parseAnswer(v));
  }
  // By default each answer is given once: three answers serve three requests. An explicit times of
  // 0 keeps the fault in place for good.
  f.times = static_cast<std::int64_t>(f.answers.size());
  if (const Value* x = v.get("times")) f.times = integer(*x, "times");
  return f;
}

Value FaultToJSON(const Fault& f) {
  Array answers;
  for (const FaultAnswer& a : f.answers) {
    Object o{{"pass", a.pass}, {"delay_ms", a.delayMs}, {"hang", a.hang}, {"reset", a.reset}};
    if (!a.pass && !a.hang && !a.reset) {
      o.set("status", a.status);
      // Only the listing is cut to 4096 bytes; the stored body stays whole.
      o.set("body", a.body.size() > 4096 ? Value(a.body.substr(0, 4096) + "…") : Value(a.body));
      o.set("content_type", a.contentType);
    }
    if (a.hangMs) o.set("hang_ms", a.hangMs);
    if (a.truncateAt) o.set("truncate_at", *a.truncateAt);
    answers.push_back(std::move(o));
  }
  return Object{{"id", f.id},       {"method", f.method}, {"path", f.path},   {"query", f.query},
                {"times", f.times}, {"used", f.used},     {"answers", answers}};
}

std::optional<std::pair<std::string, FaultAnswer>> TakeFault(std::vector<Fault>& faults, const Request& req) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    Fault& f = *it;
    if (!GlobMatch(f.method, req.method) || !GlobMatch(f.path, req.path)) continue;
    if (!f.query.empty() && !GlobMatch(f.query, req.query)) continue;
    // The index stops at the last answer: two answers with times 4 are served as 0, 1, 1, 1.
    // ParseFault guarantees at least one answer, without which the subtraction would wrap around.
    const std::size_t i = std::min(static_cast<std::size_t>(f.used), f.answers.size() - 1);
    // Copied before the erase below, which would leave f and its answers dangling.
    auto out = std::make_pair(f.id, f.answers[i]);
    ++f.used;
    if (f.times > 0 && f.used >= f.times) faults.erase(it);
    return out;
  }
  return std::nullopt;
}

}  // namespace vesksim
