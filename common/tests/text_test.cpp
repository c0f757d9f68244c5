/*
 * Tests for the shared text and file helpers: duration and timestamp formatting, trimming and
 * splitting, the interface-name rule, JSON output and parsing, jitter bounds, and atomic writes
 * with capped reads. Each test feeds fixed inputs and compares exact strings or bounds, so any
 * change in output format fails an equality.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "common/json.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/timefmt.h"

using namespace common;
using namespace std::chrono;

// Below a minute the unit adapts and trailing fraction zeros go (1100ns is "1.1µs"); from a minute
// on, zero parts stay ("1h0m0s"). INT64_MIN expects a magnitude one nanosecond beyond INT64_MAX's.
TEST(Duration, Formats) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {250us, "250µs"},
      {1100ns, "1.1µs"},
      {23456us, "23.456ms"},
      {1ms, "1ms"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {90s, "1m30s"},
      {hours(2) + seconds(5), "2h0m5s"},
      {hours(1), "1h0m0s"},
      {minutes(10), "10m0s"},
      {-1500ms, "-1.5s"},
      {-3ns, "-3ns"},
      {nanoseconds(61'000'000'001), "1m1.000000001s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(Timestamp, Formats) {
  auto base = system_clock::time_point(seconds(1700000000));
  EXPECT_EQ(formatTimestamp(base), "2023-11-14T22:13:20Z");
  // Fractions drop trailing zeros: 120ms prints ".12".
  EXPECT_EQ(formatTimestamp(base + 120ms), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatTimestamp(base + 1ns), "2023-11-14T22:13:20.000000001Z");
  // The second argument is an offset in seconds east of UTC: 7200 moves the time past midnight and
  // prints "+02:00".
  EXPECT_EQ(formatTimestamp(base, 2 * 3600), "2023-11-15T00:13:20+02:00");
  EXPECT_EQ(formatTimestamp(base, -(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30");
  // This form truncates rather than rounds: 999ms still shows :20.
  EXPECT_EQ(formatRFC3339SecondsUTC(base + 999ms), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatTimestamp(system_clock::time_point(-1s)), "1969-12-31T23:59:59Z");
}

TEST(Strings, TrimAndCommaLists) {
  EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
  // Multi-byte UTF-8 space characters are trimmed as well as ASCII whitespace.
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe2\x80\x83"), "x");
  EXPECT_EQ(trimSpace(" \n "), "");
  using V = std::vector<std::string>;
  // Items are trimmed, empty ones dropped, and duplicates kept in their order.
  EXPECT_EQ(splitCommaList(" a, b,,c ,a,"), (V{"a", "b", "c", "a"}));
  EXPECT_EQ(splitCommaList(""), V{});
  EXPECT_EQ(splitCommaList(" , ,"), V{});
  EXPECT_EQ(fields(" default via 1.2.3.4\tdev  eth0\n"), (V{"default", "via", "1.2.3.4", "dev", "eth0"}));
}

TEST(Strings, InterfaceNameRule) {
  // The 15-letter name passes and the 16-letter one fails, so names are at most 15 bytes.
  for (const char* ok : {"eth0", "eth0:1", "a", "wlan-0_x.y", "abcdefghijklmno"}) EXPECT_TRUE(validInterfaceName(ok)) << ok;
  for (const char* bad : {"", "abcdefghijklmnop", "eth/0", "eth 0", "\xc3\xa9th0", "eth0\n"})
    EXPECT_FALSE(validInterfaceName(bad)) << bad;
}

TEST(JSON, EscapesAndKeepsKeyOrder) {
  boost::json::object o;
  o["z"] = "<a href=\"x\">&</a>";
  o["a"] = 1;
  o["m"] = boost::json::array{true, nullptr, 1.5, "\xe2\x80\xa8"};
  o["bad"] = std::string("\xff\x01", 2);
  EXPECT_EQ(toJSON(o),
            "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"a\":1,"
            "\"m\":[true,null,1.5,\"\\u2028\"],\"bad\":\"\\ufffd\\u0001\"}");
  // 1e21 and 1e-7 use exponent form, 0.000001 stays plain, and 0.0 prints as "0".
  EXPECT_EQ(toJSON(boost::json::value(1e21)), "1e+21");
  EXPECT_EQ(toJSON(boost::json::value(0.000001)), "0.000001");
  EXPECT_EQ(toJSON(boost::json::value(1e-7)), "1e-7");
  EXPECT_EQ(toJSON(boost::json::value(0.0)), "0");
  // Trailing non-space text after the value is an error; surrounding whitespace is not.
  EXPECT_FALSE(parseJSON("{\"a\":1} x").has_value());
  EXPECT_TRUE(parseJSON(" {\"a\":1} ").has_value());
}

TEST(Jitter, StaysWithinBoundsAndZeroForNonPositive) {
  EXPECT_EQ(jitterDuration(0s), 0ns);
  EXPECT_EQ(jitterDuration(-5s), 0ns);
  bool sawNeg = false, sawPos = false;
  // 2000 draws check that the range is closed at ±d and that both signs occur.
  for (int i = 0; i < 2000; ++i) {
    auto j = jitterDuration(10ns);
    ASSERT_GE(j, -10ns);
    ASSERT_LE(j, 10ns);
    sawNeg |= j < 0ns;
    sawPos |= j > 0ns;
  }
  EXPECT_TRUE(sawNeg && sawPos);
}

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "common/files.h"

TEST(Files, AtomicWriteReplacesWholeAndReadReportsPaths) {
  namespace fs = std::filesystem;
  // The process ID keeps concurrent runs apart; remove_all clears any leftovers.
  fs::path dir = fs::temp_directory_path() / ("files-test-" + std::to_string(getpid()));
  fs::remove_all(dir);
  std::string target = (dir / "a" / "b" / "token").string();
  // Without makeParents a missing directory is an error naming the file.
  auto noDir = writeFileAtomic(target, "x", 0600, false);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().message(), "create temporary file for " + target + ": no such file or directory");
  // With makeParents the missing a/b directories are created, at mode 0755.
  ASSERT_TRUE(writeFileAtomic(target, "first\n", 0600, true));
  // Rewriting replaces the content and applies the new mode to an existing file.
  ASSERT_TRUE(writeFileAtomic(target, "second", 0640, true));
  EXPECT_EQ(*readFile(target), "second");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms(0755));
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir / "a" / "b")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);  // no temporary left behind
  EXPECT_EQ(*readFile(target, 3), "seco");  // capped reads show that there was more
  auto missing = readFile((dir / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope").string() + ": no such file or directory");
  fs::remove_all(dir);
}
