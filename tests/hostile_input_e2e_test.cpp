// Hostile bodies and environments, one table: each row's whole response, its kept copy if any,
// and never a temporary file left behind.
#include <optional>

#include "cgi/text.h"
#include "cgi/urlencoded.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

struct Hostile {
  std::string label;
  std::vector<std::string> env;
  std::string body;
  std::string expected;                     // the whole response; unused when redirectName is set
  std::optional<std::string> kept;          // the one kept copy's content, or none at all
  std::optional<std::string> redirectName;  // the redirect to the companion names this file
};

std::string Field(std::string_view boundary, std::string_view name, std::string_view value) {
  return MultipartBody(boundary, {{std::string(name), std::string(value), "", false, ""}});
}

std::string Repeated(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// The message of a part header that does not start as it must; escaped is the data found, as
// the page shows it.
std::string HeaderMessage(std::string_view escaped) {
  return "Multipart/form-data - expected 'Content-Disposition: form-data; name=', but string not "
         "found<br>Data found was " +
         std::string(escaped);
}

std::vector<std::string> Upload(const std::string& body) { return MultipartEnv("b", body.size()); }

std::vector<std::string> WithLength(std::string_view length) {
  return {"REQUEST_METHOD=POST", "CONTENT_TYPE=" + MultipartType("b"),
          "CONTENT_LENGTH=" + std::string(length)};
}

std::vector<Hostile> ManyPartRows() {
  const std::string tiny = "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n";
  const std::string noFile =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\n\r\n\r\n";
  const std::string oneByte =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n1\r\n";
  const std::string manyFields = Repeated(tiny, 100000) + "--b--\r\n";
  const std::string manyEmpty = Repeated(noFile, 100000) + "--b--\r\n";
  const std::string manyFiles = Repeated(oneByte, 100000) + "--b--\r\n";
  return {
      {"100,000 tiny fields of one name", Upload(manyFields), manyFields, FormResponse(), {}, {}},
      // The 16-bit limits: the file table holds 32,767 rows, the counter names 32,767 files.
      {"100,000 file inputs left empty",
       Upload(manyEmpty),
       manyEmpty,
       TrappedErrorPage("StoreFileFields", 6, "Overflow"),
       {},
       {}},
      {"100,000 one-byte files",
       Upload(manyFiles),
       manyFiles,
       TrappedErrorPage("MakeTempFile", 6, "Overflow"),
       {},
       {}},
  };
}

std::vector<Hostile> LayoutRows() {
  const std::string longLine =
      "--b\r\nContent-Disposition: form-data; name=\"" + std::string(1 << 20, 'h') + "\"\r\n\r\n";
  const std::string boundary200(200, 'Z');
  const std::string long200 = OneFileBody(boundary200, "a.txt", "Z-Z--Z\r\n--ZZ");
  const std::string short1 = MultipartBody("x", {{"f", "-x--X\r\n-", "a.txt", true, ""}});
  const std::string junk = Repeated("junk <&\"> \r\n--", 300000);
  const std::string before = junk + OneFileBody("b", "a.txt", "after junk");
  // The 30,000 bytes of junk after the first two, escaped: 2,142 of its pieces and 12 bytes more.
  const std::string junkShown =
      Repeated("nk &lt;&amp;&quot;&gt; \r\n--ju", 2142) + "nk &lt;&amp;&quot;&gt; \r\n--";
  const std::string after = OneFileBody("b", "a.txt", "before junk") + junk;
  const std::string fake = OneFileBody("b", "f.txt", "before\r\n--bFAKE after");
  const std::string nearMisses = "-b --B --\r\nb \r\n-b\r\n--";
  const std::string nearMiss = OneFileBody("b", "f.txt", nearMisses);
  const std::string blank = "--b\r\n " + Field("b", "k", "v").substr(5);
  std::vector<Hostile> rows;
  // The decoder's buffer after a file that passed through it in many fills: the page shows the
  // 30,000 bytes after the delimiter, wherever they lie in the read-ahead block.
  for (std::size_t size : {240000, 500000, 520000}) {
    const std::string afterFile =
        "--b\r\nContent-Disposition: form-data; name=\"f\"; "
        "filename=\"a.txt\"\r\n\r\n" +
        Repeated("x-\r\n--\r-", size / 8) + "\r\n--b\r\n" + junk;
    rows.push_back({"a bad part after a file of " + std::to_string(size) + " bytes",
                    Upload(afterFile),
                    afterFile,
                    ErrorPage("DecodeMultiPart", HeaderMessage(HtmlEscape(junk.substr(0, 30000)))),
                    {},
                    {}});
  }
  std::vector<Hostile> fixed = {
      {"a 1 MiB header line",
       Upload(longLine),
       longLine,
       TrappedErrorPage("DecodeMultiPartFile", 5, "Invalid procedure call or argument"),
       {},
       {}},
      {"a boundary of 200 characters",
       MultipartEnv(boundary200, long200.size()),
       long200,
       SuccessResponse(),
       "Z-Z--Z\r\n--ZZ",
       {}},
      {"a boundary of 1 character",
       MultipartEnv("x", short1.size()),
       short1,
       SuccessResponse(),
       "-x--X\r\n-",
       {}},
      {"junk of several MiB before the first delimiter",
       Upload(before),
       before,
       ErrorPage("DecodeMultiPart", HeaderMessage(junkShown)),
       {},
       {}},
      {"junk of several MiB after the last delimiter",
       Upload(after),
       after,
       SuccessResponse(),
       "before junk",
       {}},
      {"a fake delimiter in the content ends the part there",
       Upload(fake),
       fake,
       ErrorPage("DecodeMultiPart",
                 "Multipart/form-data - expected 'Content-Disposition: form-data; ', but not "
                 "enough data left<br>Remaining data was KE after\r\n--b--\r\n"),
       {},
       {}},
      {"near misses of the delimiter stay content",
       Upload(nearMiss),
       nearMiss,
       SuccessResponse(),
       nearMisses,
       {}},
      {"a header line that starts with a blank",
       Upload(blank),
       blank,
       ErrorPage("DecodeMultiPart",
                 HeaderMessage(
                     " Content-Disposition: form-data; name=&quot;k&quot;\r\n\r\nv\r\n--b--\r\n")),
       {},
       {}},
  };
  rows.insert(rows.end(), fixed.begin(), fixed.end());
  return rows;
}

Hostile NameRow(std::string label, std::string clientPath, std::string encoded) {
  const std::string body = OneFileBody("b", clientPath, "named");
  return {std::move(label), Upload(body), body, "", "named", std::move(encoded)};
}

std::vector<Hostile> NameRows() {
  const std::string crlf = OneFileBody("b", "a\r\nb.txt", "lost");
  const std::string markupField =
      "--b\r\nContent-Disposition: form-data; name=\"<img src=x>\";filename=\"a\"\r\n\r\n";
  const std::string markupName =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; file=\"<script>\"\r\n\r\n";
  return {
      NameRow("a relative path up the tree", "../../x", "%78"),
      NameRow("an absolute path", "/etc/x", "%78"),
      NameRow("a device name", "NUL.txt", "%4E%55%4C%2E%74%78%74"),
      NameRow("HTML markup", "<i>\"", "%3C%69%3E%22"),
      NameRow("an escape in the name", "%22", "%25%32%32"),
      NameRow("a lone CR and a lone LF", "a\rb\n", "%61%0D%62%0A"),
      NameRow("a NUL byte", std::string("\0z", 2), "%00%7A"),
      // A CR LF ends the name's line at once: a file input without a file, which has no copy.
      {"a CR LF in the name",
       Upload(crlf),
       crlf,
       TrappedErrorPage("main - call CGI_Main", 52, "Bad file name or number"),
       {},
       {}},
      {"markup in a field name shown on the error page",
       Upload(markupField),
       markupField,
       ErrorPage("DecodeMultiPart - call DecodeMultiPartFile",
                 "Found field name of &lt;img src=x&gt;<br>but this was not followed by the "
                 "expected '; '<br>Remaining data was ;filename=&quot;a&quot;\r\n\r\n"),
       {},
       {}},
      {"markup in the part shown on the error page",
       Upload(markupName),
       markupName,
       ErrorPage("DecodeMultiPart - call DecodeMultiPartFile",
                 "Found field name of f but did not fine expected file name<br><br>Remaining data "
                 "was ; file=&quot;&lt;script&gt;&quot;\r\n\r\n"),
       {},
       {}},
  };
}

std::vector<Hostile> EnvironmentRows() {
  const std::string body = OneFileBody("b", "a.txt", "data");
  const std::string cutAt = std::to_string(body.rfind("data") + 2);
  std::vector<std::string> crowded{"REQUEST_METHOD=GET"};
  for (int i = 0; i < 40000; ++i)
    crowded.push_back(std::string("V").append(std::to_string(i)) + "=x");
  std::vector<std::string> proxied = Upload(body);
  proxied.push_back("HTTP_PROXY=http://127.0.0.1:9/");
  const std::string truncated =
      "Multipart/form-data - the request body ended before the boundary marker that ends the file";
  return {
      {"CONTENT_LENGTH larger than the body",
       WithLength(std::to_string(body.size() + 1000)),
       body,
       SuccessResponse(),
       "data",
       {}},
      {"CONTENT_LENGTH of 2147483647",
       WithLength("2147483647"),
       body,
       SuccessResponse(),
       "data",
       {}},
      {"CONTENT_LENGTH smaller than the body",
       WithLength(cutAt),
       body,
       ErrorPage("DecodeMultiPartFile", truncated),
       {},
       {}},
      {"CONTENT_LENGTH negative",
       WithLength("-1"),
       body,
       TrappedErrorPage("FillBuffer", 5, "Invalid procedure call or argument"),
       {},
       {}},
      {"CONTENT_LENGTH 2147483648",
       WithLength("2147483648"),
       body,
       TrappedErrorPage("GetEnvironmentVariables", 6, "Overflow"),
       {},
       {}},
      {"an environment of 40,000 entries",
       crowded,
       "",
       TrappedErrorPage("GetEnvironmentVariables", 6, "Overflow"),
       {},
       {}},
      {"an HTTP_PROXY variable", proxied, body, SuccessResponse(), "data", {}},
  };
}

class HostileInput : public ProgramTest {
 protected:
  void Check(const Hostile& row) {
    SCOPED_TRACE(row.label);
    const Site site = Install();
    if (row.redirectName) WriteFile(site.File("upload.vbs"), "' the companion\r\n");
    const auto before = Entries(site.dir);
    // 100,000 parts take long on a loaded machine (32,768 temporary files made and removed,
    // under the sanitizers too): the deadline only tells a hang from slow progress.
    const Result r = program().Run(site, row.env, {row.body, 0, {}, std::chrono::seconds(600)});
    ASSERT_FALSE(r.timedOut);
    const auto kept = KeptCopies(site);
    if (row.kept) {
      EXPECT_EQ(OnlyKeptCopy(site), *row.kept);
    } else {
      EXPECT_EQ(kept, std::vector<std::string>{});
    }
    if (row.redirectName) {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(r.out, RedirectResponse(site, ".vbs", *row.redirectName, KeyOf(kept.front())));
      // The client's name is never a path: the copy is all the upload wrote.
      EXPECT_EQ(NewEntries(site, before), kept);
    } else {
      EXPECT_EQ(r.out, row.expected);
    }
    EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
  }
};

TEST_P(HostileInput, ManyPartsMeetTheLimitsOfTheTables) {
  for (const Hostile& row : ManyPartRows()) {
    // 32,768 file creations take minutes under wine; the limit is the same code in both builds.
    if (program().IsWindows() && row.label == "100,000 one-byte files") continue;
    Check(row);
  }
}

TEST_P(HostileInput, OddLayoutsEndAsTheDecoderReadsThem) {
  for (const Hostile& row : LayoutRows()) Check(row);
}

TEST_P(HostileInput, ClientFileNamesAreEncodedAndEscapedNeverUsed) {
  for (const Hostile& row : NameRows()) Check(row);
}

TEST_P(HostileInput, HostileLengthsAndEnvironments) {
  for (const Hostile& row : EnvironmentRows()) Check(row);
}

PARCELGATE_FOR_EVERY_BUILD(HostileInput);

// The program never makes a request, so a proxy setting has nothing to act on: under strace the
// whole upload makes no network call at all.
TEST(HostileInputTrace, AnHttpProxyVariableMakesNoNetworkCall) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempDir root;
  const Site site = Native()->Install(root.path(), "upload");
  const std::string body = OneFileBody("b", "a.txt", "data");
  const fs::path trace = root.path() / "network.trace";
  std::vector<std::string> env{"TMPDIR=" + site.temp.string(), "HTTP_PROXY=http://127.0.0.1:9/"};
  for (const std::string& e : Upload(body)) env.push_back(e);
  const Result r =
      RunProcess({"/usr/bin/strace", "-f", "-qq", "-e", "signal=none", "-e", "trace=%network", "-o",
                  trace.string(), (site.dir / "upload.cgi").string()},
                 env, {body}, site.dir);
  if (r.status != 0 && !fs::exists(trace)) GTEST_SKIP() << "strace cannot trace here";
  EXPECT_EQ(r.out, SuccessResponse());
  EXPECT_EQ(ReadFile(trace), "");
}

// Found by the URL-encoded fuzz target: an escape at the very end leaves an empty view with no
// data pointer, which the search once passed to memmem (undefined; the sanitizer build stops).
TEST(FuzzFindings, AnEscapeThatEndsTheTextLeavesNothingToSearch) {
  EXPECT_EQ(Find(std::string_view(), "%"), 0);
  EXPECT_EQ(Unescape("J%C3%BCrgen+M%FC"), "J\xC3\xBCrgen M\xFC");
}

}  // namespace
}  // namespace harness
