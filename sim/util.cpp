/*
 * Supplies the simulator's random identifiers, encodings, digests, timestamps and small text
 * helpers as free functions without shared state. Tokens, UUIDs, hex ids and user codes all draw
 * on RandomBytes, which throws if the random source fails. Both base64 forms go through one
 * encoder, and one decoder reads either. The decoder and the timestamp parser report bad input
 * with nullopt, while failures of OpenSSL throw std::runtime_error.
 */
#include "util.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <ctime>
#include <stdexcept>

namespace vesksim {

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string RandomToken(std::string_view prefix, std::size_t bytes) {
  // Three bytes become four characters, so 24 bytes add 32 characters to the prefix.
  return std::string(prefix) + Base64URL(RandomBytes(bytes));
}

namespace {

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xFF would otherwise widen to a
    // negative number and set bits outside its place.
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One byte left over fills two characters, the low four bits of the second being zero: "M"
  // (0x4D) gives indexes 19 and 16, "TQ", then "==" if padded.
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}
}  // namespace

std::string NewUUID() {
  std::string b = RandomBytes(16);
  // Fixes the bits a version-4 UUID prescribes: the 13th hex digit becomes 4 and the 17th one of
  // 8, 9, a or b.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = Hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string NewHexID() { return Hex(RandomBytes(16)); }

std::string NewUserCode() {
  static constexpr char kLetters[] = "BCDFGHJKLMNPQRSTVWXZ";
  const std::string r = RandomBytes(8);
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    // The unsigned cast keeps the index from going negative. A byte of 45 gives 45 % 20 = 5, the
    // letter H.
    out += kLetters[static_cast<unsigned char>(r[i]) % 20];
  }
  return out;
}

std::string Base64(std::string_view data) {
  return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

std::string Base64URL(std::string_view data) {
  return encode(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// Padding is stripped without being counted, and text that is empty or all padding decodes to an
// empty string, not nullopt.
std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else return std::nullopt;
    // acc is not cleared: older bits shift out at the top, and bits says how many low ones are
    // still unread. "TQ" gives 19 and 16, so acc is 1232 with 12 bits; 1232 >> 4 = 77, "M", and
    // the 4 bits left over are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits >= 6) return std::nullopt;  // one stray character cannot end a quantum
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), md, &len) == nullptr) {
    throw std::runtime_error("hmac-sha256 failed");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string RFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string NowRFC3339() { return RFC3339(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  // The cursor is shared by both lambdas; digits moves it only when all n characters are digits,
  // expect only on a match.
  std::size_t i = 0;
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (i + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char ch = text[i + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + (ch - '0');
    }
    i += n;
    return v;
  };
  auto expect = [&](char want) {
    if (i < text.size() && (text[i] == want || (want == 'T' && (text[i] == 't' || text[i] == ' ')))) {
      ++i;
      return true;
    }
    return false;
  };
  const auto y = digits(4);
  if (!y || !expect('-')) return std::nullopt;
  const auto mo = digits(2);
  if (!mo || !expect('-')) return std::nullopt;
  const auto d = digits(2);
  if (!d || !expect('T')) return std::nullopt;
  const auto h = digits(2);
  if (!h || !expect(':')) return std::nullopt;
  const auto mi = digits(2);
  if (!mi || !expect(':')) return std::nullopt;
  const auto s = digits(2);
  // A leap second, written as 60, is refused.
  if (!s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Refuses days the month does not have, such as 30 February, before the date is turned into a
  // day count.
  if (!date.ok()) return std::nullopt;
  nanoseconds fraction{0};
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Nanoseconds for a 1 in the first place after the point: .25 adds 200000000 and 50000000.
    // After nine digits scale reaches 0, so further ones are read but add nothing.
    std::int64_t scale = 100000000;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      fraction += nanoseconds((text[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  minutes offset{0};
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i] == '-' ? -1 : 1;
    ++i;
    const auto oh = digits(2);
    if (!oh || !expect(':')) return std::nullopt;
    const auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = minutes(sign * (*oh * 60 + *om));
  } else {
    return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // Local time minus its offset is UTC: 12:00:00+01:00 becomes 11:00:00Z.
  const auto t = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction - offset;
  return time_point_cast<system_clock::duration>(t);
}

std::string TextOr(const veskjson::Object& o, std::string_view key, std::string fallback) {
  const veskjson::Value* v = o.find(key);
  // Absent, not a string and empty all lead to the fallback, so a caller cannot tell them apart.
  return v && v->isString() && !v->asString().empty() ? v->asString() : fallback;
}

std::string Numbered(std::string_view stem, std::size_t seq) {
  std::string n = std::to_string(seq);
  // 7 becomes 00007, while 123456 keeps its six digits.
  if (n.size() < 5) n.insert(0, 5 - n.size(), '0');
  return std::string(stem) + n;
}

}  // namespace vesksim
