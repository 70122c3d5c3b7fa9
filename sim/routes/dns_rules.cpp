// The DNS rules the zone and record routes share: name qualification, record values
// checked per type, and the serial and status a change moves.
#include "sim/routes/dns_rules.hpp"

#include <algorithm>
#include <cctype>

#include "sim/address.hpp"
#include "sim/routes/public_dns.hpp"
#include "text/text.hpp"

namespace vesksim {

namespace {

// Splits at runs of spaces and tabs and yields no empty fields: "10  mail" gives "10" and "mail".
// Quotes mean nothing here, which is why CAA and TXT values are taken from the raw text instead.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Without this, blanks at the end of the text would add an empty last field.
    if (i >= s.size()) break;
    const std::size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// A label of a name as zones hold them: letters, digits, dashes and underscores (service
// labels such as _sip or _vesk-challenge); "*" alone as a wildcard.
bool label(std::string_view s) {
  if (s == "*") return true;
  // The empty case catches doubled dots: "a..example." has an empty second label.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
  });
}

bool domainName(const std::string& absolute) {
  // The 254 characters include the trailing dot. The lower bound refuses the bare root ".", and
  // the required last dot means the find below succeeds for every label.
  if (absolute.size() < 2 || absolute.size() > 254 || absolute.back() != '.') return false;
  std::size_t start = 0;
  while (start < absolute.size()) {
    const std::size_t dot = absolute.find('.', start);
    if (!label(std::string_view(absolute).substr(start, dot - start))) return false;
    // After the final dot start equals the size, which ends the loop without testing an empty
    // label behind it.
    start = dot + 1;
  }
  return true;
}

// Takes plain digits, so a sign or a blank is refused before std::stol runs. Leading zeros
// disappear when callers print the number again: "0010" is stored as "10".
std::optional<long> number(const std::string& s, long max) {
  if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
    return std::nullopt;
  }
  const long n = std::stol(s);
  if (n > max) return std::nullopt;
  return n;
}

// A host name in record data: qualified against the origin; "." where the type allows it.
std::optional<std::string> host(const std::string& s, const std::string& origin, bool dotAllowed) {
  // Has to come before QualifyName, which returns an empty text for ".". MX and SRV allow the lone
  // dot; CNAME and NS do not.
  if (dotAllowed && s == ".") return s;
  std::string q = QualifyName(s, origin);
  if (q.empty()) return std::nullopt;
  return q;
}

// Quoted strings of a TXT or CAA value: each balanced and at most 255 characters.
bool quotedStrings(std::string_view v, std::string* why) {
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    if (i >= v.size()) break;
    if (v[i] != '"') {
      *why = "text outside quotes after a quoted string";
      return false;
    }
    std::size_t len = 0;
    ++i;
    while (i < v.size() && v[i] != '"') {
      // A backslash takes the next character with it, so \" does not close the string and the pair
      // counts as one character towards the 255.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      ++i;
      ++len;
    }
    // Reaching the end here means the closing quote was not found; this is tested before stepping
    // over the quote.
    if (i >= v.size()) {
      *why = "unbalanced quotes";
      return false;
    }
    ++i;
    if (len > 255) {
      *why = "a TXT string holds at most 255 characters; split it into several quoted strings";
      return false;
    }
  }
  return true;
}

// Escapes quotes and backslashes so that quotedStrings reads the result as one balanced string:
// say "hi" becomes "say \"hi\"".
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

std::string QualifyName(std::string_view name, const std::string& origin) {
  std::string n = vesktext::Lower(vesktext::Trim(name, " \t\r\n"));
  if (n.empty()) return "";
  if (n == "@") return origin;
  if (n.back() != '.') n += "." + origin;
  return domainName(n) ? n : "";
}

bool InZone(const std::string& name, const std::string& zone) {
  // The dot in front of the zone keeps "badexample.com." out of "example.com.". The comparison is
  // exact, so both names must already be in the form QualifyName returns.
  return name == zone || (name.size() > zone.size() && name.ends_with("." + zone));
}

std::optional<std::string> CheckRecordValue(const std::string& type, std::string_view given, const std::string& origin,
                                            std::string* why) {
  // The type must arrive in upper case. What is returned is the text that gets stored, and the
  // callers drop duplicates by comparing it.
  const std::string v = std::string(vesktext::Trim(given, " \t\r\n"));
  if (v.empty()) {
    *why = "empty record value";
    return std::nullopt;
  }
  const std::vector<std::string> f = fields(v);
  if (type == "A" || type == "AAAA") {
    if (IsAddress(v, type == "A" ? 4 : 6)) return v;
    *why = v + " is not an IPv" + (type == "A" ? "4" : "6") + " address";
    return std::nullopt;
  }
  if (type == "CNAME" || type == "NS") {
    // The field count is tested before f[0] is read; a value with a blank inside is no host name.
    if (auto h = f.size() == 1 ? host(f[0], origin, false) : std::nullopt) return h;
    *why = v + " is not a host name";
    return std::nullopt;
  }
  if (type == "MX") {
    // With origin example.com., "10 mail" gives 10 and "mail.example.com." and is stored as "10
    // mail.example.com.". A wrong field count leaves both parts unset, so one message covers each
    // failure.
    auto pref = f.size() == 2 ? number(f[0], 65535) : std::nullopt;
    auto h = f.size() == 2 ? host(f[1], origin, true) : std::nullopt;
    if (pref && h) return std::to_string(*pref) + " " + *h;
    *why = "an MX value is \"<preference 0-65535> <host>\", not " + v;
    return std::nullopt;
  }
  if (type == "SRV") {
    std::optional<long> n[3];
    // With any other field count the loop does not run, the numbers stay unset and the message
    // below answers.
    for (int i = 0; i < 3 && f.size() == 4; ++i) n[i] = number(f[i], 65535);
    auto h = f.size() == 4 ? host(f[3], origin, true) : std::nullopt;
    if (n[0] && n[1] && n[2] && h) {
      return std::to_string(*n[0]) + " " + std::to_string(*n[1]) + " " + std::to_string(*n[2]) + " " + *h;
    }
    *why = "an SRV value is \"<priority> <weight> <port> <target>\", not " + v;
    return std::nullopt;
  }
  if (type == "CAA") {
    // Three fields or more, because the value after the tag may itself contain blanks.
    auto flags = f.size() >= 3 ? number(f[0], 255) : std::nullopt;
    const std::string tag = f.size() >= 3 ? vesktext::Lower(f[1]) : "";
    if (!flags || (tag != "issue" && tag != "issuewild" && tag != "iodef")) {
      *why = "a CAA value is \"<flags 0-255> issue|issuewild|iodef <value>\", not " + v;
      return std::nullopt;
    }
    // Cuts the value out of the raw text to keep its inner blanks. The flags are digits by now, so
    // the first match of f[1] is the tag: in 0 Issue "ca.example" it starts at 2, at becomes 7 and
    // the quoted part remains. A third field exists, so rest is not empty.
    const std::size_t at = v.find(f[1]) + f[1].size();
    std::string rest(vesktext::Trim(std::string_view(v).substr(at), " \t\r\n"));
    if (rest.front() != '"') rest = quote(rest);
    if (!quotedStrings(rest, why)) return std::nullopt;
    return std::to_string(*flags) + " " + tag + " " + rest;
  }
  if (type == "TXT") {
    // Unquoted text becomes a single string, blanks included. The limit is taken on the text
    // before quote adds its escapes.
    if (v.front() != '"') {
      if (v.size() > 255) {
        *why = "a TXT string holds at most 255 characters; split it into several quoted strings";
        return std::nullopt;
      }
      return quote(v);
    }
    if (!quotedStrings(v, why)) return std::nullopt;
    return v;
  }
  if (type == "SOA") {
    *why = "the zone's SOA record is managed by the platform";
    return std::nullopt;
  }
  // Built from kRecordTypes, so the message follows that list when a type is added; the type also
  // needs its own branch above.
  std::string known;
  for (const std::string& t : kRecordTypes) known += (known.empty() ? "" : ", ") + t;
  *why = "type " + type + " is not supported (" + known + ")";
  return std::nullopt;
}

// Reads recordsets as well as zones. A member that is not a string gives "" just like an absent
// one.
std::string ZoneText(const Resource& r, std::string_view key) {
  const Value* v = r.body.find(key);
  return v && v->isString() ? v->asString() : "";
}

std::vector<Resource*> ZoneRecordsets(World& w, Clock::time_point now, const Resource& zone) {
  std::vector<Resource*> out;
  for (Resource* rs : w.collection(coll::kRecordsets).with("zone_id", zone.id, now)) {
    if (rs->project == zone.project) out.push_back(rs);
  }
  return out;
}

// Sorted and without duplicates, so neither order nor repetition makes two recordsets differ.
// Entries that are not strings are passed over, and a value that is no array gives an empty set.
std::vector<std::string> ComparableValues(const std::string& type, const Value& records) {
  std::vector<std::string> out;
  if (!records.isArray()) return out;
  for (const Value& v : records.asArray()) {
    if (!v.isString()) continue;
    out.push_back(type == "TXT" ? TxtText(v.asString()) : vesktext::Lower(v.asString()));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void ZoneChanged(World& w, Resource& zone, Wall at) {
  // Clears what an earlier change left pending before the new wait for ACTIVE is set up.
  zone.pending.clear();
  // Each call moves the serial by one, so an import that writes five recordsets moves it by five.
  zone.body.set("serial", NumberOr(zone.body, "serial", 1) + 1);
  zone.body.set("updated_at", RFC3339(at));
  SettleLater(w, zone, {{"status", "PENDING"}}, Object{{"status", "ACTIVE"}});
}

// Checks nothing itself: the callers must have settled name, type, values and conflicts. An absent
// ttl is stored as null, which the import reads as the zone's own TTL.
Resource& AddRecordset(World& w, Resource& zone, const std::string& name, const std::string& type,
                       std::vector<std::string> records, std::optional<int64_t> ttl, const std::string& description,
                       Wall at) {
  Array values;
  for (std::string& v : records) values.push_back(std::move(v));
  Resource rs;
  rs.id = NewUUID();
  rs.project = zone.project;
  rs.body = Object{{"id", rs.id},
                   {"zone_id", zone.id},
                   {"zone_name", ZoneText(zone, "name")},
                   {"name", name},
                   {"type", type},
                   {"records", std::move(values)},
                   {"ttl", ttl ? Value(*ttl) : Value()},
                   {"description", description.empty() ? Value() : Value(description)},
                   {"created_at", RFC3339(at)},
                   {"updated_at", Value()}};
  // rs is moved from here, so the status and the returned reference belong to the stored copy;
  // createZone marks its apex records through that reference.
  Resource& stored = w.collection(coll::kRecordsets).insert(std::move(rs));
  SettleLater(w, stored, {{"status", "PENDING"}}, Object{{"status", "ACTIVE"}});
  ZoneChanged(w, zone, at);
  return stored;
}

void UpdateRecordset(World& w, Resource& zone, Resource& rs, const std::optional<std::vector<std::string>>& records,
                     std::optional<int64_t> ttl, Wall at) {
  // An absent argument leaves the stored member alone, so a ttl can be replaced here but not taken
  // back to null.
  if (records) {
    Array values;
    for (const std::string& v : *records) values.push_back(v);
    rs.body.set("records", std::move(values));
  }
  if (ttl) rs.body.set("ttl", *ttl);
  rs.body.set("updated_at", RFC3339(at));
  rs.pending.clear();
  SettleLater(w, rs, {{"status", "PENDING"}}, Object{{"status", "ACTIVE"}});
  ZoneChanged(w, zone, at);
}

}  // namespace vesksim
