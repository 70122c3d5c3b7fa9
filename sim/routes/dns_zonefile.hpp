// Reading a zone file the way the platform's importer does: BIND master-file syntax
// ($ORIGIN, $TTL, "@", relative and absolute owners, an owner left blank for the
// previous one, TTL and class in either order, parentheses across lines, quoted
// strings, ";" comments) or a pasted list of records. Lines it cannot read are
// reported with their number instead of stopping the read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesksim {

// One record of the file: owner absolute and lower case, type upper case, the value as
// written (names in it not yet qualified), the TTL that applies to it.
struct ZoneFileRecord {
  int line = 0;
  std::string name, type, value;
  int64_t ttl = 0;
  std::string origin;  // the $ORIGIN in force, for names in the value
};

struct ZoneFileError {
  int line = 0;
  std::string text;   // the line as written, cut to 200 characters
  std::string error;
};

struct ZoneFile {
  std::vector<ZoneFileRecord> records;
  std::vector<ZoneFileError> errors;
};

// origin is the zone's absolute name ("example.com."), defaultTTL the zone's TTL.
ZoneFile ParseZoneFile(std::string_view text, const std::string& origin, int64_t defaultTTL);

// A BIND TTL ("3600", "1h", "1h30m", "2w"), in seconds; -1 when it is none.
int64_t ParseTTL(std::string_view s);

}  // namespace vesksim
