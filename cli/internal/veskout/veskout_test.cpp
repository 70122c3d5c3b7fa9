/*
 * Checks the bytes that veskout's writers put on a stream, together with the column choice, width
 * fitting, query and error handling behind them. Cases sit in local tables, and each loop sets a
 * scoped trace so that a failure names its case. Inputs are built from JSON text by one helper,
 * and a second helper collects Render's output in a string to compare with the exact expected
 * bytes. Tests that need a terminal width call the lower functions themselves, and failure tests
 * write to a stream buffer that refuses data and sets errno.
 */
#include "veskout/veskout.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <sstream>
#include <streambuf>

#include "jmespath/jmespath.hpp"

namespace veskout {
namespace {

using veskjson::Array;
using veskjson::Object;

// The tests count on objects listing their members in key order whatever the order of the literal:
// {"b":1,"a":[2]} gives the row for "a" first.
Value parse(const char* json) { return veskjson::Parse(json); }

// Leaves width at its default of 0, so no table made through this helper is shortened to a
// terminal.
std::string render(const Format& format, const Value& v, const std::vector<Column>& columns = {}) {
  std::ostringstream out;
  Render(out, format, v, columns);
  return out.str();
}

// A stream whose every write fails the way a closed pipe does.
class BrokenPipe : public std::streambuf {
 protected:
  // Reached for single characters, such as the newline put after a JSON document, since the buffer
  // has no put area. The end-of-file result makes the stream set badbit.
  int_type overflow(int_type) override {
    // errno has to be set during the write itself: the writers clear it first and read it back
    // after flushing to build the WriteFailure message.
    errno = EPIPE;
    return traits_type::eof();
  }
  // Block writes through ostream::write land here. Reporting 0 characters taken, fewer than asked
  // for, marks the stream bad. The class leaves sync alone, so a flush with no earlier write would
  // not fail.
  std::streamsize xsputn(const char*, std::streamsize) override {
    errno = EPIPE;
    return 0;
  }
};

// A named format wins whatever the output is; the terminal flag decides only for an empty request,
// giving a table on a terminal and JSON on a pipe.
TEST(Resolve, Formats) {
  const struct {
    const char* name;
    const char* requested;
    bool terminal;
    const char* want;
  } cases[] = {
      {"json on a terminal", "json", true, "json"},
      {"yaml on a pipe", "yaml", false, "yaml"},
      {"table on a pipe", "table", false, "table"},
      {"empty on a terminal", "", true, "table"},
      {"empty on a pipe", "", false, "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resolve(c.requested, c.terminal), c.want);
  }
}

// Names are matched exactly, so a capital letter or a trailing blank is refused. The message
// quotes the request, which is why a quote inside it comes back with a backslash.
TEST(Resolve, RefusesOtherNames) {
  const struct {
    const char* requested;
    const char* message;
  } cases[] = {
      {"JSON", R"(invalid output format "JSON" (want json|yaml|table))"},
      {"xml", R"(invalid output format "xml" (want json|yaml|table))"},
      {"json ", R"(invalid output format "json " (want json|yaml|table))"},
      {"a\"b", R"(invalid output format "a\"b" (want json|yaml|table))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    try {
      Resolve(c.requested, true);
      // Without this line a call that returned normally would pass unnoticed, as the expectations
      // stand in the catch block.
      ADD_FAILURE() << "no error";
    } catch (const FormatError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// The presence of the key decides, not its value: a null member is returned as null. The search
// stays at the top level, so an array of objects holding the key comes back whole.
TEST(UnwrapList, OnlyAnObjectHoldingTheKeyIsUnwrapped) {
  const struct {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"member array", R"({"servers":[1,2],"links":[]})", "[1,2]"},
      {"member null", R"({"servers":null})", "null"},
      {"member object", R"({"servers":{"a":1}})", R"({"a":1})"},
      {"object without the key", R"({"items":[1]})", R"({"items":[1]})"},
      {"array", R"([{"servers":[1]}])", R"([{"servers":[1]}])"},
      {"null", "null", "null"},
      {"text", R"("servers")", R"("servers")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnwrapList(parse(c.value), "servers"), parse(c.want));
  }
}

TEST(RenderJSON, Documents) {
  const struct {
    const char* name;
    Value value;
    const char* want;
  } cases[] = {
      {"empty object", Object{}, "{}\n"},
      {"empty array", Array{}, "[]\n"},
      {"null", Value(), "null\n"},
      {"html characters unescaped", Value("<b> & </b>"), "\"<b> & </b>\"\n"},
      {"sorted and indented", parse(R"({"b":[1,{"y":true,"x":null}],"a":"t"})"),
       "{\n  \"a\": \"t\",\n  \"b\": [\n    1,\n    {\n      \"x\": null,\n      \"y\": true\n    }\n  ]\n}\n"},
      {"number forms", Array{Value(3), Value(2.5), Value(1e21), Value(1e-7), Value(1e20), Value(0.000001)},
       "[\n  3,\n  2.5,\n  1e+21,\n  1e-7,\n  100000000000000000000,\n  0.000001\n]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render("json", c.value), c.want);
  }
}

// Written page by page, a list is byte for byte what Render gives the whole list, at
// every place the pages may be cut, and an empty walk is the empty list.
TEST(ListWriter, PagesGiveTheBytesOfTheWholeList) {
  // The seven elements mix what could upset joining pages: nested empty containers, quotes and
  // line breaks inside texts, null, and elements that are no objects.
  const Value whole = parse(R"([
    {"id": "a", "name": "web \"1\"", "addresses": {"net": [{"addr": "10.0.0.1", "version": 4}]}, "tags": []},
    {"id": "b", "metadata": {}, "n": 1.5e+300, "x": null, "t": true, "multi": "line one\nline two: yes"},
    {"id": "c", "list": [[1, 2], [], [{}]], "unicode": "\u00e9\u2028", "empty": ""},
    "a bare text", 7, [], {}
  ])");
  const Array& items = whole.asArray();
  // Table is left out because ListWriter::Streams refuses it: column widths depend on rows that
  // have not arrived yet.
  for (const Format format : {"json", "yaml"}) {
    SCOPED_TRACE(format);
    // With seven items, cut1 runs from 0 to 7 and cut2 from cut1 to 7, which gives 36 splits per
    // format. Where the cuts coincide or touch an end, a page is empty; add must skip it, or
    // finish would write a stray comma between pages.
    for (std::size_t cut1 = 0; cut1 <= items.size(); ++cut1) {
      for (std::size_t cut2 = cut1; cut2 <= items.size(); ++cut2) {
        ListWriter list(format);
        list.add(Value(Array(items.begin(), items.begin() + cut1)));
        list.add(Value(Array(items.begin() + cut1, items.begin() + cut2)));
        list.add(Value(Array(items.begin() + cut2, items.end())));
        std::ostringstream out;
        list.finish(out);
        ASSERT_EQ(out.str(), render(format, whole)) << "pages cut at " << cut1 << " and " << cut2;
      }
    }
    // An empty page stores nothing, so finish sees no pages and hands an empty array to Render
    // instead of writing brackets around nothing.
    ListWriter none(format);
    none.add(Value(Array{}));
    std::ostringstream out;
    none.finish(out);
    EXPECT_EQ(out.str(), render(format, Value(Array{})));
  }
}

// Sequence items under a mapping key are indented by four blanks, and a bare text is a whole
// document by itself.
TEST(RenderYAML, DocumentAsProduced) {
  const Value v = parse(R"({"name":"web","ports":[80,443]})");
  EXPECT_EQ(render("yaml", v), "name: web\nports:\n    - 80\n    - 443\n");
  EXPECT_EQ(render("yaml", Value("x")), "x\n");
  // A list far longer than the pieces the writer hands on, with keys whose digit runs
  // reorder them, comes out as the whole document would.
  Array many;
  // Byte order would put a10 before a9; natural order compares 10 with 9 as numbers and puts a9
  // first. The text "x: y" contains a colon and a blank, so it cannot stand as a plain scalar.
  for (int i = 0; i < 4000; ++i) many.push_back(Object{{"a10", i}, {"a9", "x: y"}, {"tags", Array{Value("t"), Value(i % 7 == 0)}}});
  // Compares the streamed path with the one that builds a string. It proves that the two agree,
  // not that either layout is right; the short documents above pin the layout.
  EXPECT_EQ(render("yaml", many), WriteYAML(many));
}

// A column is as wide as its widest cell plus two blanks: with "b22" under ID that is 3 + 2, so
// NAME starts after five characters. The last cell of a line gets no padding, but an empty last
// cell still leaves the padding before it, hence the expected lines that consist of blanks.
TEST(RenderTable, Layouts) {
  const std::vector<Column> idName = {{"ID", "id"}, {"NAME", "name"}};
  const struct {
    const char* name;
    Value value;
    std::vector<Column> columns;
    const char* want;
  } cases[] = {
      {"columns given", parse(R"([{"id":"a1","name":"web"},{"id":"b22","name":"db"}])"), idName,
       "ID   NAME\na1   web\nb22  db\n"},
      {"empty array with columns", Array{}, idName, "ID  NAME\n"},
      {"empty array without columns", Array{}, {}, "\n"},
      {"object as sorted key and value rows; columns ignored",
       parse(R"({"zone":"z1","name":"web","meta":{"owner":"ops team","purpose":"public load balancer front end","tier":2}})"),
       idName,
       "KEY   VALUE\n"
       "meta  {\"owner\":\"ops team\",\"purpose\":\"public load balancer front...\n"
       "name  web\n"
       "zone  z1\n"},
      {"empty object", Object{}, {}, "KEY  VALUE\n"},
      {"null", Value(), {}, "VALUE\n\n"},
      {"text", Value("hello"), idName, "VALUE\nhello\n"},
      {"number", Value(3), {}, "VALUE\n3\n"},
      {"texts keep the command's columns with empty cells", parse(R"(["a","b"])"), idName, "ID  NAME\n    \n    \n"},
      {"texts without columns", parse(R"(["a","bb"])"), {}, "VALUE\na\nbb\n"},
      {"mixed elements", parse(R"([{"id":"x"},7,null])"), {{"ID", "id"}, {"VALUE", "value"}},
       "ID  VALUE\nx   \n    7\n    \n"},
      {"missing key and path through a non-object", parse(R"([{"id":"a","spec":"flat"},{"name":"n","spec":{"size":4}}])"),
       {{"ID", "id"}, {"SIZE", "spec.size"}, {"NAME", "name"}},
       "ID  SIZE  NAME\na         \n    4     n\n"},
      {"generic columns", parse(R"([{"b":1,"a_x":"p"},{"c":true}])"), {}, "A X  B  C\np    1  \n        true\n"},
      {"widths count code points",
       parse(R"([{"id":"é1","name":"größe"},{"id":"abc","name":"x"},{"id":"日本","name":"y"}])"), idName,
       "ID   NAME\né1   größe\nabc  x\n日本   y\n"},
      {"tab and newline in a cell are written unchanged", parse(R"([{"id":"a\tb","name":"l1\nl2"}])"), idName,
       "ID   NAME\na\tb  l1\nl2\n"},
      {"a name that would retitle and clear the terminal",
       parse(R"([{"id":"a","name":"web\u001b]0;pwned\u0007\u001b[2J"}])"), idName,
       "ID  NAME\na   web\\u001b]0;pwned\\u0007\\u001b[2J\n"},
      {"a key from the platform as a header", parse(R"([{"x\u001b[31m":1}])"), {}, "X\\u001b[31M\n1\n"},
  };
  // In the case with a control character in a key, the header is upper-cased first and escaped
  // afterwards in align. The "m" therefore becomes "M" while the "u" of the escape stays small.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render("table", c.value, c.columns), c.want);
  }
}

// Worked example: widths 36, 30 and 6 in 50 characters. Two gaps take 4 and the narrow column 6,
// so 40 are left and both wide columns get 20. At 51 the common width is still 20, and the one
// spare character goes to the first cut column, giving 21, 20, 6.
TEST(FitColumns, WidestColumnsGiveWayFirst) {
  using Widths = std::vector<std::size_t>;
  const struct {
    const char* name;
    Widths natural, floor;
    std::size_t width;
    Widths want;
  } cases[] = {
      {"no terminal width keeps every column", {40, 30, 8}, {2, 4, 6}, 0, {40, 30, 8}},
      {"a table that fits exactly is unchanged", {10, 20, 6}, {2, 2, 2}, 40, {10, 20, 6}},
      {"only the widest column gives way while it is the widest", {36, 10, 6}, {2, 4, 6}, 50, {30, 10, 6}},
      {"two wide columns meet at one width", {36, 30, 6}, {2, 4, 6}, 50, {20, 20, 6}},
      {"the spare character goes to the first cut column", {36, 30, 6}, {2, 4, 6}, 51, {21, 20, 6}},
      {"narrow columns keep their width", {3, 60, 4, 50}, {2, 4, 6, 4}, 60, {3, 24, 4, 23}},
      {"never below the header's width, even when that overflows", {36, 30, 10}, {8, 12, 6}, 20, {8, 12, 6}},
      {"a column narrower than its floor keeps its own width", {36, 3, 30}, {2, 6, 4}, 30, {12, 3, 11}},
      {"one column", {120}, {5}, 80, {80}},
      {"no columns", {}, {}, 80, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Widths got = FitColumns(c.natural, c.floor, c.width);
    EXPECT_EQ(got, c.want);
    // Width 0 sets no limit to check, and for an empty result the unsigned size() - 1 below would
    // wrap around.
    if (c.width == 0 || got.empty()) continue;
    // Both sums start with the two-blank gaps, so they can be compared with the full table width.
    std::size_t total = 2 * (got.size() - 1), floors = 2 * (got.size() - 1);
    for (std::size_t k = 0; k < got.size(); ++k) {
      total += got[k];
      // A column narrower than its floor keeps its own width, so the smaller of the two is the
      // least it can take: natural 3 with floor 6 counts as 3.
      floors += std::min(c.natural[k], c.floor[k]);
    }
    // The table may exceed the width only when the floors force it. Floors 8, 12 and 6 plus 4 for
    // the gaps make 30, although 20 was asked for.
    EXPECT_LE(total, std::max(c.width, floors));
  }
}

TEST(RenderTable, FitsTheTerminal) {
  const std::vector<Column> cols = {{"ID", "id"}, {"NAME", "name"}, {"STATUS", "status"}};
  // Calls RenderTable directly because the shared render helper passes no width.
  const auto table = [&](const char* rows, std::size_t width) {
    std::ostringstream out;
    RenderTable(out, parse(rows), cols, width);
    return out.str();
  };
  // The natural widths are 16, 23 and 7, the last one set by SHUTOFF rather than by the header;
  // with two gaps the table needs 50 characters.
  const char* rows = R"([{"id":"0123456789abcdef","name":"web-frontend-production","status":"ACTIVE"},
                         {"id":"42","name":"db","status":"SHUTOFF"}])";
  // At width 45, 41 remain after the gaps; taking off 16 and 7 leaves 18 for NAME, that is 17
  // characters and the mark. At width 30, 26 remain; less 7 that is 19 for two columns, so the
  // common width is 9 and ID takes the spare one, ending at 10.
  const struct {
    const char* name;
    const char* rows;
    std::size_t width;
    const char* want;
  } cases[] = {
      {"wide enough: the bytes of today", rows, 80,
       "ID                NAME                     STATUS\n"
       "0123456789abcdef  web-frontend-production  ACTIVE\n"
       "42                db                       SHUTOFF\n"},
      {"unknown width: the bytes of today", rows, 0,
       "ID                NAME                     STATUS\n"
       "0123456789abcdef  web-frontend-production  ACTIVE\n"
       "42                db                       SHUTOFF\n"},
      {"the widest column is cut first", rows, 45,
       "ID                NAME                STATUS\n"
       "0123456789abcdef  web-frontend-prod…  ACTIVE\n"
       "42                db                  SHUTOFF\n"},
      {"then both wide ones, the spare character to the first", rows, 30,
       "ID          NAME       STATUS\n"
       "012345678…  web-fron…  ACTIVE\n"
       "42          db         SHUTOFF\n"},
      {"widths and cuts count characters, not bytes",
       R"([{"id":"ééééééééééééé","name":"日本語のなまえ","status":"ok"}])", 24,
       "ID       NAME     STATUS\n"
       "éééééé…  日本語のなまえ  ok\n"},
      {"headers are never cut, even when the table stays too wide", rows, 10,
       "ID  NAME  STATUS\n"
       "0…  web…  ACTIVE\n"
       "42  db    SHUTO…\n"},
  };
  // At width 10 the columns fall to their header widths 2, 4 and 6, so SHUTOFF is cut to five
  // characters and the mark while ACTIVE just fits. Widths count code points, not screen cells, so
  // a Japanese character counts as one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(table(c.rows, c.width), c.want);
  }
}

TEST(FitText, CutsCharactersNotBytes) {
  // The mark counts towards the width: at 8, seven characters are kept. The literal with invalid
  // bytes is split before "bc" because a hex escape would otherwise take those letters as further
  // digits.
  const struct {
    const char* name;
    const char* text;
    std::size_t width;
    const char* want;
  } cases[] = {
      {"no limit", "vesk: waiting", 0, "vesk: waiting"},
      {"fits exactly", "vesk: waiting", 13, "vesk: waiting"},
      {"cut", "vesk: waiting", 8, "vesk: w…"},
      {"multi-byte characters stay whole", "größe — ok", 4, "grö…"},
      {"an invalid byte counts as one", "a\xff\xfe" "bc", 3, "a\xff…"},
      {"width one leaves the mark", "abc", 1, "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FitText(c.text, c.width), c.want);
  }
}

// Two cuts follow each other. The compact JSON has 65 bytes, so it is first reduced to 57 and
// three dots; fitting to 20 then keeps 19 characters and adds "…", which drops the dots again.
TEST(RenderRecord, TableFitsTheTerminal) {
  const Record record = {{"name", "name", Value("a-rather-long-context-name")}, {"api", "api", Value("https://api.example")}};
  std::ostringstream out;
  RenderRecord(out, "table", record, 20);
  EXPECT_EQ(out.str(), "VALUE\n{\"name\":\"a-rather-l…\n");
}

// Render does not check the name: whatever is neither json nor yaml falls through to the table.
// Refusing unknown names is left to Resolve.
TEST(RenderTable, AnyUnknownFormatIsATable) {
  EXPECT_EQ(render("wide", Value(1)), "VALUE\n1\n");
}

TEST(TableColumns, RowsAndColumns) {
  // For an object the given columns are ignored and each member becomes a row with key and value.
  auto [cols, rows] = TableColumns(parse(R"({"b":1,"a":[2]})"), {{"X", "x"}});
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].header, "KEY");
  EXPECT_EQ(cols[1].path, "value");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], parse(R"({"key":"a","value":[2]})"));

  // Reuses the two bindings for the list case. RenderTable wraps list elements itself and calls
  // TableColumns just for other values, so this branch has to be checked here.
  std::tie(cols, rows) = TableColumns(parse(R"([{"a":1},"t"])"), {{"A", "a"}});
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].header, "A");
  // The text is wrapped under "value" even though the given column reads "a" and would show an
  // empty cell for it.
  EXPECT_EQ(rows[1], parse(R"({"value":"t"})"));
}

// What a --query selected keeps the command's columns only where they still describe
// it; otherwise the rows show by their own keys.
TEST(QueryColumns, CommandColumnsOnlyWhereARowHoldsOne) {
  // Only the part before the first dot is compared with a row's keys, so for the third column a
  // row needs just "flavor". The cell is still empty when that member is a text with no "id" below
  // it.
  const std::vector<Column> command = {{"ID", "id"}, {"NAME", "name"}, {"FLAVOR", "flavor.id"}};
  const struct {
    const char* name;
    const char* result;
    // A std::string, since two cases build their padding: an empty ID takes 2 + 2 blanks and an
    // empty NAME 4 + 2, ten in a row.
    std::string table;
  } cases[] = {
      {"texts", R"(["web","db"])", "VALUE\nweb\ndb\n"},
      {"numbers and null", R"([1,null])", "VALUE\n1\n\n"},
      {"filtered objects keep the columns", R"([{"id":"a1","name":"web","flavor":{"id":"f"},"x":1}])",
       "ID  NAME  FLAVOR\na1  web   f\n"},
      {"the first member of a dotted path is enough", R"([{"flavor":"small"}])", "ID  NAME  FLAVOR\n" + std::string(10, ' ') + "\n"},
      {"one row holding a column is enough", R"([{"n":1},{"name":"web"}])", "ID  NAME  FLAVOR\n" + std::string(10, ' ') + "\n    web   \n"},
      {"a projection gets its own keys", R"([{"n":"web","s":"ACTIVE"}])", "N    S\nweb  ACTIVE\n"},
      {"lists as rows", R"([["web","ACTIVE"]])", "VALUE\n[\"web\",\"ACTIVE\"]\n"},
      {"an empty list keeps the header", "[]", "ID  NAME  FLAVOR\n"},
      {"an object is a KEY/VALUE table", R"({"n":"web"})", "KEY  VALUE\nn    web\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value result = parse(c.result);
    // When QueryColumns returns no columns, the table derives them from the rows; texts and
    // numbers, wrapped under "value", then show below VALUE.
    EXPECT_EQ(render("table", result, QueryColumns(result, command)), c.table);
  }
  // A command without columns gets its empty list back before the rows are looked at.
  EXPECT_TRUE(QueryColumns(parse(R"(["web"])"), {}).empty());
}

// Keys are gathered row by row, sorted within each row, and a key seen before is not added again.
// Collection stops at the eighth column, so k9 never appears although its row is reached.
TEST(GenericColumns, FirstRowDecidesThenNewKeysInOrder) {
  const struct {
    const char* name;
    const char* rows;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"keys sorted within a row, new keys appended",
       R"([{"b":1,"a_x":2},{"c":3,"a_x":4}])",
       {{"A X", "a_x"}, {"B", "b"}, {"C", "c"}}},
      {"at most eight", R"([{"k1":1,"k2":1,"k3":1,"k4":1,"k5":1},{"k6":1,"k7":1,"k8":1,"k9":1}])",
       {{"K1", "k1"}, {"K2", "k2"}, {"K3", "k3"}, {"K4", "k4"}, {"K5", "k5"}, {"K6", "k6"}, {"K7", "k7"}, {"K8", "k8"}}},
      {"every underscore becomes a blank", R"([{"created__at_":1}])", {{"CREATED  AT ", "created__at_"}}},
      {"non-ASCII letters upper-cased", R"([{"név_ár":1}])", {{"NÉV ÁR", "név_ár"}}},
      {"no rows", "[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value rows = parse(c.rows);
    // Column defines no equality, so header and path are copied into pairs that can be compared
    // with the expected list.
    std::vector<std::pair<std::string, std::string>> got;
    const std::vector<Value> list(rows.asArray().begin(), rows.asArray().end());
    for (const Column& col : genericColumns(list)) got.emplace_back(col.header, col.path);
    EXPECT_EQ(got, c.want);
  }
}

// The path is split at each dot, so a member whose own name is "d.e" cannot be reached. An empty
// path looks for a member with an empty name. A missing member, a null one and a step through a
// text or number give the same null.
TEST(Dig, DottedPaths) {
  const Value row = parse(R"({"a":{"b":{"c":5},"flat":"x"},"n":null,"d.e":1})");
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"a.b.c", "5"},       {"a.b", R"({"c":5})"}, {"a.flat.c", "null"}, {"a.missing", "null"},
      {"n.x", "null"},      {"d.e", "null"},       {"", "null"},          {"a.b.c.d", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dig(row, c.path), parse(c.want));
  }
}

TEST(CellString, Forms) {
  // Brackets and quotes take 4 bytes and the digits 56, which lands exactly on the limit of 60.
  const std::string sixty = R"(["12345678901234567890123456789012345678901234567890123456"])";
  // Asserted first, because the boundary case below means nothing if the literal has another
  // length.
  ASSERT_EQ(sixty.size(), 60u);
  // Whole numbers inside the int64 range go through an integer, which turns -0.0 into "0". The
  // range excludes 2^63, so that value is written from its shortest digits, padded with zeros.
  // 9007199254740993 has no exact double, and the literal itself already rounds to ...992.
  const struct {
    const char* name;
    Value value;
    std::string want;
  } cases[] = {
      {"null", Value(), ""},
      {"true", Value(true), "true"},
      {"false", Value(false), "false"},
      {"integer", Value(3), "3"},
      {"negative integer", Value(-42), "-42"},
      {"negative zero", Value(-0.0), "0"},
      {"fraction", Value(2.5), "2.5"},
      {"small number without exponent", Value(0.0000001), "0.0000001"},
      {"large integral beyond int64", Value(1e21), "1000000000000000000000"},
      {"2^63 does not fit: shortest digits", Value(9223372036854775808.0), "9223372036854776000"},
      {"-2^63 fits", Value(-9223372036854775808.0), "-9223372036854775808"},
      {"largest exact integer", Value(9007199254740993.0), "9007199254740992"},
      {"text unchanged", Value("a\tb\nc <&>"), "a\tb\nc <&>"},
      {"array with html escaping", parse(R"(["<a>&"])"), R"(["\u003ca\u003e\u0026"])"},
      {"object", parse(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})"},
      {"sixty bytes stay whole", parse(sixty.c_str()), sixty},
      {"sixty-one bytes are cut to 57 and dots",
       parse(R"(["123456789012345678901234567890123456789012345678901234567"])"),
       R"(["1234567890123456789012345678901234567890123456789012345...)"},
      {"not writable as JSON", Array{Value(std::nan(""))}, "[NaN]"},
      {"a cut never splits a character: bytes 57 and 58 hold é",
       parse(R"(["123456789012345678901234567890123456789012345678901234é6789"])"),
       R"(["123456789012345678901234567890123456789012345678901234...)"},
      {"escape, carriage return, DEL and C1 controls made visible", Value("a\x1b[2Jb\rc\x7f\xc2\x9b" "d"),
       "a\\u001b[2Jb\\u000dc\\u007f\\u009bd"},
      {"controls inside nested JSON that JSON leaves raw", parse(R"(["\u007f\u0085"])"), "[\"\\u007f\\u0085\"]"},
      {"ordinary text, other scripts and invalid UTF-8 unchanged", Value("größe 日本 \x9b\xff"), "größe 日本 \x9b\xff"},
  };
  // In the case with é at bytes 57 and 58, a plain cut after 57 bytes would keep half of it. The
  // cut steps back over the continuation byte to 56 bytes, then adds the dots. An array holding
  // NaN cannot be written as JSON and takes the FormatDefault text instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CellString(c.value), c.want);
  }
}

// Only "json" gives the envelope; yaml, table and a format not yet resolved share the plain line,
// which leaves out the status. That line turns control characters into visible escapes but keeps a
// line break in the message.
TEST(WriteError, Report) {
  const struct {
    const char* name;
    const char* format;
    const char* code;
    const char* message;
    int64_t status;
    const char* want;
  } cases[] = {
      {"json envelope", "json", "not_found", "server <x> & co not found", 404,
       R"({"error":{"code":"not_found","message":"server <x> & co not found","status":404}})"
       "\n"},
      {"json without status", "json", "usage", "bad \"flag\"\n", 0,
       R"({"error":{"code":"usage","message":"bad \"flag\"\n","status":0}})"
       "\n"},
      {"yaml line", "yaml", "not_found", "no such server", 404, "error: not_found: no such server\n"},
      {"table line", "table", "not_found", "no such server", 404, "error: not_found: no such server\n"},
      {"unresolved format", "", "config_error", "cannot read", 0, "error: config_error: cannot read\n"},
      {"a plain line shows controls as escapes", "table", "not\x1b_found", "gone\x1b]0;x\x07\nsecond line", 404,
       "error: not\\u001b_found: gone\\u001b]0;x\\u0007\nsecond line\n"},
      {"json keeps its own escaping", "json", "e", "a\x1b" "b", 0,
       R"({"error":{"code":"e","message":"a\u001bb","status":0}})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    WriteError(out, c.format, c.code, c.message, c.status);
    EXPECT_EQ(out.str(), c.want);
  }
}

// WriteError is noexcept, so an exception leaving it would end the whole test program; getting
// past both calls is the main check.
TEST(WriteError, BrokenStreamIsIgnored) {
  BrokenPipe buf;
  std::ostream out(&buf);
  WriteError(out, "json", "error", "x", 1);
  WriteError(out, "table", "error", "x", 1);
  // Shows that a write did reach the buffer and fail. The second call met a stream that was
  // already bad.
  EXPECT_TRUE(out.bad());
}

// Each format reaches the stream by its own route, and each must still report the system's reason.
TEST(Render, WriteFailureNamesTheReason) {
  for (const char* format : {"json", "yaml", "table"}) {
    SCOPED_TRACE(format);
    // A new buffer and stream per format, because a failed stream stays failed and would hide
    // which writer set the reason.
    BrokenPipe buf;
    std::ostream out(&buf);
    try {
      Render(out, format, parse(R"({"a":1})"), {});
      ADD_FAILURE() << "no error";
    } catch (const WriteFailure& e) {
      EXPECT_STREQ(e.what(), "write /dev/stdout: broken pipe");
    }
  }
}

TEST(WriteText, WritesExactlyOrNamesTheReason) {
  std::ostringstream ok;
  // The escape sequence must pass through untouched, as WriteText serves output that needs its
  // exact bytes and does not use TerminalText.
  WriteText(ok, "raw\tpayload\n\x1b[0m");
  EXPECT_EQ(ok.str(), "raw\tpayload\n\x1b[0m");

  BrokenPipe buf;
  std::ostream out(&buf);
  try {
    WriteText(out, "x");
    ADD_FAILURE() << "no error";
  } catch (const WriteFailure& e) {
    EXPECT_STREQ(e.what(), "write /dev/stdout: broken pipe");
  }
}

// A write made straight to the stream earlier is reported when the run flushes it,
// with the reason that write left.
TEST(Flush, NamesTheReasonOfAnEarlierFailedWrite) {
  std::ostringstream ok;
  ok << "fine";
  EXPECT_NO_THROW(Flush(ok));

  BrokenPipe buf;
  std::ostream out(&buf);
  // This write fails here and leaves EPIPE in errno. Flush clears errno only while the stream is
  // still good, so the reason survives; code placed between the two that changes errno would alter
  // the message.
  out << "lost" << std::flush;
  try {
    Flush(out);
    ADD_FAILURE() << "no error";
  } catch (const WriteFailure& e) {
    EXPECT_STREQ(e.what(), "write /dev/stdout: broken pipe");
  }
}

// A configuration context as its command renders it.
Record contextRecord(std::string cacert) {
  // Each entry holds the JSON key, the YAML key, the value and omitEmpty. Most JSON keys here
  // carry an underscore that the YAML key lacks, so mixing them up shows in the output; cacert is
  // the one field marked omitEmpty.
  return {
      {"api_url", "apiurl", Value("https://api.example.test"), false},
      {"issuer_url", "issuerurl", Value("https://id.example.test"), false},
      {"factory_url", "factoryurl", Value("https://kaas.example.test"), false},
      {"billing_url", "billingurl", Value("https://billing.example.test"), false},
      {"mcp_url", "mcpurl", Value("https://mcp.example.test/mcp"), false},
      {"cacert", "cacert", Value(std::move(cacert)), true},
      {"cluster_namespace", "clusternamespace", Value("kaas"), false},
  };
}

std::string renderRecord(const Format& format, const Record& r) {
  std::ostringstream out;
  RenderRecord(out, format, r);
  return out.str();
}

TEST(RenderRecord, JSONKeepsFieldOrderAndLeavesOutEmptyOptionalFields) {
  // The empty cacert disappears from between mcp_url and cluster_namespace without leaving a
  // doubled comma.
  EXPECT_EQ(renderRecord("json", contextRecord("")),
            "{\n"
            "  \"api_url\": \"https://api.example.test\",\n"
            "  \"issuer_url\": \"https://id.example.test\",\n"
            "  \"factory_url\": \"https://kaas.example.test\",\n"
            "  \"billing_url\": \"https://billing.example.test\",\n"
            "  \"mcp_url\": \"https://mcp.example.test/mcp\",\n"
            "  \"cluster_namespace\": \"kaas\"\n"
            "}\n");
  const std::string withCA = renderRecord("json", contextRecord("/etc/ca <lab>.pem"));
  EXPECT_NE(withCA.find("  \"mcp_url\": \"https://mcp.example.test/mcp\",\n  \"cacert\": \"/etc/ca <lab>.pem\",\n"),
            std::string::npos)
      << withCA;
  // An empty record closes at once, with no line break between the braces.
  EXPECT_EQ(renderRecord("json", {}), "{}\n");
  // "z" stays ahead of "a", which proves that the fields are not sorted. The nested object is
  // indented on its own first, then each of its later lines moves in by two more blanks.
  EXPECT_EQ(renderRecord("json", {{"z", "z", parse(R"({"b":[1]})"), false}, {"a", "a", Value(1), false}}),
            "{\n  \"z\": {\n    \"b\": [\n      1\n    ]\n  },\n  \"a\": 1\n}\n");
}

// omitEmpty has no effect in YAML: the empty cacert is kept, written as a quoted empty text so
// that it does not read back as null.
TEST(RenderRecord, YAMLWritesEveryFieldInOrder) {
  EXPECT_EQ(renderRecord("yaml", contextRecord("")),
            "apiurl: https://api.example.test\n"
            "issuerurl: https://id.example.test\n"
            "factoryurl: https://kaas.example.test\n"
            "billingurl: https://billing.example.test\n"
            "mcpurl: https://mcp.example.test/mcp\n"
            "cacert: \"\"\n"
            "clusternamespace: kaas\n");
}

TEST(RenderRecord, TableShowsOneCutJSONCell) {
  // The first 57 bytes end right after "https" of the second URL, and the three dots follow.
  EXPECT_EQ(renderRecord("table", contextRecord("")),
            "VALUE\n{\"api_url\":\"https://api.example.test\",\"issuer_url\":\"https...\n");
  // The table cell uses compact JSON with HTML characters escaped, unlike the record's own JSON
  // output.
  EXPECT_EQ(renderRecord("table", {{"a", "a", Value("<x>"), false}}), "VALUE\n{\"a\":\"\\u003cx\\u003e\"}\n");
}

TEST(RecordValue, JSONKeysWithEmptyOptionalFieldsLeftOut) {
  const Value v = RecordValue(contextRecord(""));
  // Six of the seven fields remain, since the empty optional one is dropped.
  EXPECT_EQ(v.asObject().size(), 6u);
  EXPECT_FALSE(v.asObject().contains("cacert"));
  EXPECT_EQ(v.getString("cluster_namespace"), "kaas");
  EXPECT_EQ(RecordValue(contextRecord("/ca.pem")).getString("cacert"), "/ca.pem");
}

TEST(ApplyQuery, SelectsOrPassesThrough) {
  // Sizes 1 and 3 lie on either side of the filter's limit of 2, so just "b" passes; the pipe then
  // lets [0] pick from the filtered list as a whole.
  const Value data = parse(R"({"items":[{"name":"a","size":1},{"name":"b","size":3}]})");
  const struct {
    const char* name;
    const char* expression;
    const char* want;
  } cases[] = {
      {"empty expression", "", R"({"items":[{"name":"a","size":1},{"name":"b","size":3}]})"},
      {"projection", "items[].name", R"(["a","b"])"},
      {"filter", "items[?size > `2`].name | [0]", R"("b")"},
      {"missing field is null", "nothing", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplyQuery(data, c.expression), parse(c.want));
  }
  // A query that finds nothing is no error: it prints null as a document.
  EXPECT_EQ(render("json", ApplyQuery(data, "nothing")), "null\n");
}

TEST(ApplyQuery, FailuresNameTheExpressionAndKeepTheCause) {
  // Three kinds of failure: broken syntax, an unknown function and an argument of the wrong type,
  // as abs receives an array.
  for (const char* expression : {"items[", "unknown_fn(items)", "abs(items)"}) {
    SCOPED_TRACE(expression);
    try {
      ApplyQuery(parse(R"({"items":[]})"), expression);
      ADD_FAILURE() << "no error";
    } catch (const QueryError& e) {
      const std::string prefix = "invalid --query " + veskjson::Quote(expression) + ": ";
      const std::string what = e.what();
      EXPECT_EQ(what.substr(0, prefix.size()), prefix);
      // The text must go on after the prefix, so that the reason is really there.
      EXPECT_GT(what.size(), prefix.size());
      try {
        // ApplyQuery throws with the jmespath error nested inside. Rethrowing it gives the cause,
        // whose text must equal the rest of the message; the failure line below is reached only
        // when nothing was nested.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "cause not nested";
      } catch (const jmespath::Error& cause) {
        EXPECT_EQ(what.substr(prefix.size()), cause.what());
      }
    }
  }
}

}  // namespace
}  // namespace veskout
