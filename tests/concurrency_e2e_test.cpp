// Requests running at the same time in one program folder and one temporary directory: no file
// is mixed up, lost or removed by a request that did not make it.
#include <algorithm>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "tests/upload_outcome.h"

namespace harness {
namespace {

// Runs count requests at once, each released by one latch so that they start together.
std::vector<Result> RunTogether(const Program& program, const Site& site, std::size_t count,
                                const std::function<std::vector<std::string>(std::size_t)>& env,
                                const std::function<Input(std::size_t)>& input) {
  std::vector<Result> results(count);
  std::latch start(static_cast<std::ptrdiff_t>(count));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const std::vector<std::string> e = env(i);
      const Input in = input(i);
      start.arrive_and_wait();
      results[i] = program.Run(site, e, in);
    });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

// Content that tells each upload apart in every block of it.
std::string DistinctContent(std::size_t i, std::size_t size) {
  std::string content;
  const std::string mark = "<upload " + std::to_string(i) + ">\r\n";
  while (content.size() < size) content += mark;
  return content;
}

class Concurrency : public ProgramTest {
 protected:
  // Under wine every process costs far more; fewer still race for the same names.
  std::size_t Scale(std::size_t native) const { return program().IsWindows() ? 20 : native; }
};

// The key that a redirect response hands on: each "%3D" of its key parameter is the digit D.
std::string KeyInRedirect(std::string_view out) {
  std::string key;
  const std::size_t at = out.find("&key=");
  if (at == std::string_view::npos) return key;
  for (std::size_t i = at + 5; i + 2 < out.size() && out[i] == '%'; i += 3) key += out[i + 2];
  return key;
}

// With a companion each redirect names the kept copy of its own upload; without one every
// request gets the success page, whose first writing the requests race for.
TEST_P(Concurrency, UploadsAtOnceEachKeepTheirOwnWholeCopy) {
  for (const bool companion : {false, true}) {
    SCOPED_TRACE(companion ? "handed on to the companion" : "no companion");
    const Site site = Install();
    if (companion) WriteFile(site.File("upload.vbs"), "");
    const auto before = Entries(site.dir);
    const std::size_t count = Scale(200);
    std::vector<std::string> bodies, contents;
    for (std::size_t i = 0; i < count; ++i) {
      contents.push_back(DistinctContent(i, 20000 + i * 97));
      bodies.push_back(OneFileBody("b", "a.bin", contents.back()));
    }
    // Bodies arrive in pieces with pauses, so that the requests are alive together.
    const auto results = RunTogether(
        program(), site, count, [&](std::size_t i) { return MultipartEnv("b", bodies[i].size()); },
        [&](std::size_t i) {
          return Input{bodies[i], bodies[i].size() / 3 + 1, std::chrono::milliseconds(20)};
        });
    for (std::size_t i = 0; i < count; ++i) {
      if (!companion) {
        EXPECT_EQ(results[i].out, SuccessResponse());
        continue;
      }
      const std::string key = KeyInRedirect(results[i].out);
      EXPECT_EQ(results[i].out, RedirectResponse(site, ".vbs", "%61%2E%62%69%6E", key));
      EXPECT_TRUE(ReadFile(site.File("upload_" + key + ".dat")) == contents[i]) << i;
    }
    const auto kept = KeptCopies(site);
    ASSERT_EQ(kept.size(), count);  // one name each: count distinct keys
    std::multiset<std::string> keptContents;
    for (const std::string& name : kept) keptContents.insert(ReadFile(site.File(name)));
    EXPECT_TRUE(keptContents == std::multiset<std::string>(contents.begin(), contents.end()));
    EXPECT_EQ(Entries(site.temp), std::vector<std::string>{});
    std::vector<std::string> added;
    if (!companion) added.push_back("upload.html");
    added.insert(added.end(), kept.begin(), kept.end());
    EXPECT_EQ(NewEntries(site, before), added);
  }
}

TEST_P(Concurrency, FirstRequestsRacingToWriteTheFormPageAllGetTheWholePage) {
  const Site site = Install();
  const auto results = RunTogether(
      program(), site, Scale(50),
      [](std::size_t) { return std::vector<std::string>{"REQUEST_METHOD=GET"}; },
      [](std::size_t) { return Input{}; });
  for (const Result& r : results) EXPECT_EQ(r.out, FormResponse());
  EXPECT_EQ(ReadFile(site.File("upload.htm")), kDefaultFormPage);
  EXPECT_EQ(Entries(site.dir, "upload."),
            (std::vector<std::string>{program().IsWindows() ? "upload.exe" : "upload.cgi",
                                      "upload.htm"}));
}

PARCELGATE_FOR_EVERY_BUILD(Concurrency);

// What one process did to the temporary files, from its strace record.
struct TempFileCalls {
  std::set<std::string> created;
  std::map<std::string, int> unlinks;  // every attempt, failed ones included
};

// The quoted path right after prefix at the start of line when it names a temporary file
// (uldrN.tmp), with the rest of the line after its closing quote; empty when it does not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view TempPathAfter(std::string_view line, std::string_view prefix,
                               std::string_view& rest) {
  if (!line.starts_with(prefix)) return {};
  line.remove_prefix(prefix.size());
  const std::size_t quote = line.find('"');
  if (quote == std::string_view::npos) return {};
  const std::string_view path = line.substr(0, quote);
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (!name.starts_with("uldr") || !name.ends_with(".tmp")) return {};
  name = name.substr(4, name.size() - 8);
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsDigit)) return {};
  rest = line.substr(quote + 1);
  return path;
}

// An openat that created the file exclusively and succeeded: O_EXCL among the flags, a
// descriptor as its result.
bool CreatedExclusively(std::string_view rest) {
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return false;
  const std::string_view result = rest.substr(close);
  return rest.substr(0, close).find("O_EXCL") != std::string_view::npos &&
         result.starts_with(") = ") && result.size() > 4 && IsDigit(result[4]);
}

TempFileCalls ReadCalls(const fs::path& trace) {
  TempFileCalls calls;
  std::istringstream lines(ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest;
    const std::string_view opened = TempPathAfter(line, "openat(AT_FDCWD, \"", rest);
    if (!opened.empty() && CreatedExclusively(rest)) calls.created.emplace(opened);
    for (std::string_view call : {"unlinkat(AT_FDCWD, \"", "unlink(\""}) {
      const std::string_view removed = TempPathAfter(line, call, rest);
      if (!removed.empty()) ++calls.unlinks[std::string(removed)];
    }
  }
  return calls;
}

// A name this process has deleted may be another request's file a moment later: removing it
// again would destroy that upload. Under strace, each request removes exactly the temporary
// files it made, each once, whether it ends normally or on the error page.
TEST(ConcurrencyTrace, EachTemporaryFileIsRemovedOnceByTheRequestThatMadeIt) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempDir root;
  const Site site = Native()->Install(root.path(), "upload");
  const std::string body =
      MultipartBody("b", {{"one", "first", "1.txt", true, ""},
                          {"two", "second", "2.txt", true, ""},
                          {"three", DistinctContent(3, 5000), "3.txt", true, ""}});
  const std::string cut = body.substr(0, body.size() - 100);
  WriteFile(root.path() / "whole.in", body);
  WriteFile(root.path() / "cut.in", cut);
  constexpr int kRequests = 20;
  std::string script;
  for (int i = 0; i < kRequests; ++i) {
    const std::string in = i % 2 ? "cut.in" : "whole.in";
    script += "CONTENT_LENGTH=" + std::to_string(body.size()) + " ./upload.cgi < ../" + in +
              " > ../out" + std::to_string(i) + " &\n";
  }
  script += "wait\n";
  WriteFile(root.path() / "race.sh", script);
  const Result r = RunProcess(
      {"/usr/bin/strace", "-ff", "-qq", "-e", "signal=none", "-e", "trace=openat,unlink,unlinkat",
       "-o", (root.path() / "trace").string(), "/bin/sh", (root.path() / "race.sh").string()},
      {"TMPDIR=" + site.temp.string(), "REQUEST_METHOD=POST", "CONTENT_TYPE=" + MultipartType("b")},
      {}, site.dir);
  if (r.status != 0) GTEST_SKIP() << "strace cannot trace here";
  for (int i = 0; i < kRequests; ++i) {
    const std::string out = ReadFile(root.path() / ("out" + std::to_string(i)));
    if (i % 2) {
      EXPECT_TRUE(IsWholeErrorPage(out)) << out;
    } else {
      EXPECT_EQ(out, SuccessResponse());
    }
  }
  std::size_t requests = 0;
  for (const std::string& name : Entries(root.path(), "trace.")) {
    const TempFileCalls calls = ReadCalls(root.path() / name);
    if (calls.created.empty()) continue;  // the shell
    ++requests;
    EXPECT_EQ(calls.created.size(), 3u) << name;
    for (const auto& [path, times] : calls.unlinks) {
      EXPECT_TRUE(calls.created.count(path)) << name << " removed another request's " << path;
      EXPECT_EQ(times, 1) << name << " removed " << path << " more than once";
    }
    EXPECT_EQ(calls.unlinks.size(), calls.created.size()) << name << " left a file";
  }
  EXPECT_EQ(requests, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
}

}  // namespace
}  // namespace harness
