// The settings reader: every form of line, every kind of bad line with the line it reports, and
// the number, switch and duration forms.
#include "cgi/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/failure.h"

namespace {

// One accepted text with the complete Settings it has to produce. Since the whole struct is
// compared, a key that also disturbs another field fails its case.
struct Good {
  const char* what;
  std::string text;
  Settings want;
};

// Starts from a default Settings and applies change to it, so a case lists only the fields that
// its text sets. Each field it leaves out is thereby expected to keep its default.
Settings With(auto change) {
  Settings s;
  change(s);
  return s;
}

// Each text is parsed from scratch and compared with a full Settings. The cases whose want is a
// plain Settings{} also pin defaults: Enabled = off and an empty Folder must equal what an empty
// file gives.
TEST(SettingsReader, ReadsEveryFormOfLine) {
  const Good cases[] = {
      {"empty file", "", Settings{}},
      {"only comments and blanks", "; a comment\n# another\n\n   \n\t; indented\n", Settings{}},
      {"every key",
       "[limits]\nMaxRequestBytes = 10M\nMaxFileBytes = 2K\nMaxFiles = 3\nMinFreeBytes = 1G\n"
       "[log]\nRequests = all\n"
       "[resumable]\nEnabled = yes\nFolder = D:\\uploads\\part files\nExpireAfter = 2h\n"
       "[pages]\nErrorStatus = 503\n[fastcgi]\nTimeout = 2m\n",
       With([](Settings& s) {
         // The suffixes of byte counts are powers of 1024: 10M is 10 * 2^20 = 10485760, and 2K
         // below is 2048.
         s.MaxRequestBytes = 10 << 20;
         s.MaxFileBytes = 2048;
         s.MaxFiles = 3;
         s.MinFreeBytes = std::int64_t{1} << 30;
         s.Log = LogRequests::All;
         s.ResumableEnabled = true;
         s.ResumableFolder = "D:\\uploads\\part files";
         // Durations are kept in seconds, so 2h becomes 2 * 3600 = 7200.
         s.ResumableExpireSeconds = 7200;
         s.ErrorStatus = 503;
         // In a duration m means minutes, so 2m is 120 seconds, while the same letter in a byte
         // count multiplies by 2^20.
         s.FastCgiTimeoutSeconds = 120;
       })},
      {"CR LF, case and spaces",
       "\xEF\xBB\xBF[ LIMITS ]\r\n  maxfilebytes=10m  \r\n[Log]\r\nREQUESTS\t=\tNone\r\n",
       With([](Settings& s) {
         // Reached only if the UTF-8 byte order mark before the first section is skipped, the
         // blanks inside the brackets are trimmed, and section, key and suffix are matched without
         // regard to case.
         s.MaxFileBytes = 10 << 20;
         s.Log = LogRequests::None;
       })},
      {"no line end on the last line", "[limits]\nMaxFiles = 0",
       With([](Settings& s) { s.MaxFiles = 0; })},
      {"a section given twice", "[limits]\nMaxFiles = 1\n[log]\n[limits]\nMaxFileBytes = 5\n",
       With([](Settings& s) {
         // Coming back to [limits] after [log] continues the section: the key from its first
         // appearance stays and the later one is added.
         s.MaxFiles = 1;
         s.MaxFileBytes = 5;
       })},
      {"empty folder keeps the default", "[resumable]\nFolder =\nEnabled = off\n", Settings{}},
      {"an = inside a value", "[resumable]\nFolder = a=b\n",
       With([](Settings& s) { s.ResumableFolder = "a=b"; })},
      {"a public path and origins",
       "[resumable]\nPublicUrl = /api/tus/\nAllowedOrigins = https://App.example.org,"
       "http://localhost:5173  *\n",
       With([](Settings& s) {
         // The slash at the end of /api/tus/ is dropped. By the same rule the path / alone becomes
         // the empty string in the last case.
         s.ResumablePublicUrl = "/api/tus";
         // Commas and runs of spaces both separate origins, and the list keeps the order of the
         // text. The host is stored in lower case, so App.example.org becomes app.example.org.
         s.ResumableAllowedOrigins = {"https://app.example.org", "http://localhost:5173", "*"};
       })},
      {"a public URL, the site's root, no origins",
       "[resumable]\nPublicUrl = https://files.example.org:8443/tus\nAllowedOrigins =\n",
       With([](Settings& s) { s.ResumablePublicUrl = "https://files.example.org:8443/tus"; })},
      {"the root of the site", "[resumable]\nPublicUrl = /\n",
       With([](Settings& s) { s.ResumablePublicUrl = ""; })},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.what);
    // The file name passed here matters only to error messages; the text comes from the first
    // argument, and no file is opened by the test.
    EXPECT_EQ(ParseSettings(c.text, "upload.ini"), c.want);
  }
}

// A bad line: the page's description names the file and the line; the key, its value and the
// reason are the detail, for the log alone.
struct Bad {
  std::string text;
  int line;
  // Quotes key and value as the file spells them. For a key given twice it is the second spelling,
  // as in requests after Requests.
  std::string detail;
};

// Each text has one bad line, and the parse must end there with a Failure. The size cases sit just
// past the limit: 9223372036854775808 is 2^63 itself, and 8589934592G is 2^33 * 2^30, again 2^63.
TEST(SettingsReader, ReportsTheFileLineAndKeyOfABadLine) {
  const Bad cases[] = {
      {"[limits]\nMaxFileByte = 10M\n", 2, "key MaxFileByte: unknown key in [limits]"},
      {"; ok\n\n[limit]\n", 3, "unknown section [limit]"},
      {"[limits\n", 1, "a section line that does not end with ]"},
      {"[limits] MaxFiles = 1\n", 1, "a section line that does not end with ]"},
      {"MaxFiles = 1\n", 1, "key MaxFiles: a key before any [section]"},
      {"[limits]\r\nMaxFiles\r\n", 2,
       "a line that is neither [section], Key = value, a comment nor blank"},
      {"[limits]\n= 5\n", 2, "a line that is neither [section], Key = value, a comment nor blank"},
      {"[log]\nRequests = all\nrequests = none\n", 3, "key requests: a key given twice"},
      {"[limits]\nMaxFiles = 10 M\n", 2,
       "key MaxFiles: the value \"10 M\" is not a whole number (digits with K, M or G) up to "
       "2^63 - 1"},
      {"[limits]\nMaxFileBytes = 9223372036854775808\n", 2,
       "key MaxFileBytes: the value \"9223372036854775808\" is not a whole number of bytes (digits "
       "with K, M or G) up to 2^63 - 1"},
      {"[limits]\nMaxFileBytes = 8589934592G\n", 2,
       "key MaxFileBytes: the value \"8589934592G\" is not a whole number of bytes (digits with K, "
       "M or G) up to 2^63 - 1"},
      {"[limits]\nMinFreeBytes = ; none\n", 2,
       "key MinFreeBytes: the value \"; none\" is not a whole number of bytes (digits with K, M or "
       "G) up to 2^63 - 1"},
      {"[log]\nRequests = some\n", 2,
       "key Requests: the value \"some\" is not one of none, errors, all"},
      {"[resumable]\nEnabled = maybe\n", 2, "key Enabled: the value \"maybe\" is not yes or no"},
      {"[resumable]\nExpireAfter = 1w\n", 2,
       "key ExpireAfter: the value \"1w\" is not a duration (digits with s, m, h or d)"},
      {"[fastcgi]\nTimeout = 0\n", 2,
       "key Timeout: the value \"0\" is not a duration from 1 s to 1 d (digits with s, m, h or d)"},
      {"[fastcgi]\nTimeout = 2d\n", 2,
       "key Timeout: the value \"2d\" is not a duration from 1 s to 1 d (digits with s, m, h or "
       "d)"},
      {"[resumable]\nFolder = a\rb\n", 2,
       "key Folder: the value \"a\rb\" is not a folder name: it holds a control character"},
      {"[limits]\n<b>x</b> = 1\n", 2, "key <b>x</b>: unknown key in [limits]"},
      {"[limits]\nMaxFiles = 5 # five\n", 2,
       "key MaxFiles: the value \"5 # five\" is not a whole number (digits with K, M or G) up to "
       "2^63 - 1; a comment stands on a line of its own"},
      {"[limits]\nMaxRequestBytes =\n", 2,
       "key MaxRequestBytes: the value is empty, not a whole number of bytes (digits with K, M or "
       "G) up to 2^63 - 1"},
      {"[pages]\nErrorStatus = 404\n", 2,
       "key ErrorStatus: the value \"404\" is not a server error status (500, 501, 502, 503, 504, "
       "507 or 511)"},
      {"[pages]\nErrorStatus = 599\n", 2,
       "key ErrorStatus: the value \"599\" is not a server error status (500, 501, 502, 503, 504, "
       "507 or 511)"},
      {"[resumable]\nPublicUrl = api/tus\n", 2,
       "key PublicUrl: the value \"api/tus\" is not a path from / or an http:// or https:// URL"},
      {"[resumable]\nPublicUrl = http:///tus\n", 2,
       "key PublicUrl: the value \"http:///tus\" is not a path from / or an http:// or https:// "
       "URL"},
      {"[resumable]\nPublicUrl = /tus?x=1\n", 2,
       "key PublicUrl: the value \"/tus?x=1\" is not a path from / or an http:// or https:// URL"},
      {"[resumable]\nAllowedOrigins = https://app.example.org/\n", 2,
       "key AllowedOrigins: the value \"https://app.example.org/\" is not a list of origins "
       "(scheme://host or scheme://host:port) or *"},
      {"[resumable]\nAllowedOrigins = app.example.org\n", 2,
       "key AllowedOrigins: the value \"app.example.org\" is not a list of origins (scheme://host "
       "or scheme://host:port) or *"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseSettings(c.text, "upload.ini");
      // Reached only when the parse returns normally. ADD_FAILURE records the failure without
      // leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.number(), failure::kTypeMismatch);
      EXPECT_EQ(f.description(), "Type mismatch - upload.ini line " + std::to_string(c.line));
      EXPECT_EQ(f.detail(), c.detail);
    }
  }
}

// A bad form gives an empty optional rather than an exception. The bound applies after the suffix:
// 8589934591G is (2^33 - 1) * 2^30 and still fits in 63 bits, whereas one more G would reach 2^63.
TEST(SettingsReader, NumberForms) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"1k", 1024},
      {"1K", 1024},
      {"3M", 3 << 20},
      {"2g", std::int64_t{2} << 30},
      {"9223372036854775807", INT64_MAX},
      {"8589934591G", std::int64_t{8589934591} << 30},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.5M", std::nullopt},
      {"1MB", std::nullopt},
      {"1T", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseByteCount(text), want) << text;
}

// A bare number is in seconds. 106751991167301d is the first day count that overflows: times 86400
// it gives 9223372036854806400, past INT64_MAX, while one day less would fit. 2d is valid here
// although [fastcgi] Timeout refuses it, so that key's range of 1 s to 1 d is checked outside
// ParseDuration.
TEST(SettingsReader, DurationAndSwitchForms) {
  const std::pair<const char*, std::optional<std::int64_t>> durations[] = {
      {"90", 90},
      {"90s", 90},
      {"15m", 900},
      {"24h", 86400},
      {"2d", 172800},
      {"1D", 86400},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"1.5h", std::nullopt},
      {"106751991167301d", std::nullopt},
  };
  for (const auto& [text, want] : durations) EXPECT_EQ(ParseDuration(text), want) << text;
  for (const char* on : {"yes", "On", "TRUE", "1"}) EXPECT_EQ(ParseSwitch(on), true) << on;
  // An empty optional does not equal false, so these words must be recognised as off, not merely
  // fail to mean on.
  for (const char* off : {"no", "OFF", "False", "0"}) EXPECT_EQ(ParseSwitch(off), false) << off;
  // Other words give no value instead of counting as off, which lets ParseSettings report Enabled
  // = maybe as a bad line.
  for (const char* neither : {"", "y", "2", "enabled"})
    EXPECT_EQ(ParseSwitch(neither), std::nullopt);
}

}  // namespace
