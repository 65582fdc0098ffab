// Sweeps over one good upload: the body cut short at every length, the delimiter at every offset
// across both edges of the decoder's 30,000-byte buffer, and standard input one byte per read.
#include "tests/upload_outcome.h"

namespace harness {
namespace {

class Sweep : public ProgramTest {};

// A file part, then a plain field, then a second file: a cut can land in each kind of part.
const Part kFirstFile{"filename", "first line\r\n--c- and -b\r\n-\r\nlast", "a.txt", true,
                      "text/plain"};
const std::string kBody = MultipartBody(
    "b",
    {kFirstFile, {"note", "hello", "", false, ""}, {"more", "second file", "b.bin", true, ""}});

enum class End { kErrorPage, kFormPage, kUpload };

// How a body cut after its first cut bytes must end.
End ExpectedEnd(std::size_t cut) {
  const std::string_view kept = std::string_view(kBody).substr(0, cut);
  // The closing "--" is the last byte the decoder needs; the final CR LF is optional.
  if (cut >= kBody.size() - 2) return End::kUpload;
  // A body that stops after a delimiter line ends the decode as it stands: the parts before it
  // are the whole upload.
  if (kept.size() > 5 && kept.ends_with("\r\n--b\r\n")) return End::kUpload;
  // Only the first delimiter line, or "--" (which the search for the missing boundary drops):
  // no part at all, a request without a file.
  if (cut == 5 || cut == 2) return End::kFormPage;
  return End::kErrorPage;
}

TEST_P(Sweep, EveryCutOfTheBodyEndsWithAnErrorPageOrTheWholeUpload) {
  // Under wine each run costs far more: every seventh length still reaches each part.
  const std::size_t step = program().IsWindows() ? 7 : 1;
  for (bool honestLength : {false, true}) {
    for (std::size_t cut = 0; cut <= kBody.size(); cut += step) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + (honestLength ? ", length told" : ""));
      const Site site = Install();
      const std::size_t length = honestLength ? cut : kBody.size();
      const Result r = program().Run(site, MultipartEnv("b", length), {kBody.substr(0, cut)});
      ASSERT_FALSE(r.timedOut);
      switch (ExpectedEnd(cut)) {
        case End::kUpload:
          EXPECT_EQ(r.out, SuccessResponse());
          EXPECT_EQ(OnlyKeptCopy(site), kFirstFile.content);
          break;
        case End::kFormPage:
          EXPECT_EQ(r.out, FormResponse());
          EXPECT_EQ(KeptCopies(site), std::vector<std::string>{});
          break;
        case End::kErrorPage:
          EXPECT_TRUE(IsWholeErrorPage(r.out)) << r.out;
          EXPECT_EQ(KeptCopies(site), std::vector<std::string>{});
          break;
      }
      EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
    }
  }
}

TEST_P(Sweep, TheDelimiterIsFoundAtEveryOffsetAcrossTheBufferEdge) {
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  const std::string delimiter = "\r\n--" + boundary;
  const std::size_t header = OneFileBody(boundary, "edge.bin", "").find("\r\n\r\n") + 4;
  // The decoder's 30,000-byte buffer is counted from the body's start when it first fills, and
  // from the file's content once it streams: at each edge the delimiter is placed to end before,
  // straddle and begin after it.
  const std::vector<std::pair<std::string, std::size_t>> edges = {
      {"the first buffer, from the body's start", header},
      {"the streaming buffer, from the content's start", 0},
  };
  for (const auto& [edge, start] : edges) {
    for (std::size_t at = 30000 - delimiter.size() - 2; at <= 30000 + 2; ++at) {
      SCOPED_TRACE(edge + ": delimiter at offset " + std::to_string(at));
      std::string content;
      for (std::size_t i = 0; content.size() < at - start; ++i)
        content += "-\r\n-----WebKit"[i % 14];
      const std::string body = OneFileBody(boundary, "edge.bin", content);
      ASSERT_EQ(body.find(delimiter), header + content.size());
      const Site site = Install();
      const Result r = program().Run(site, MultipartEnv(boundary, body.size()), {body});
      EXPECT_EQ(r.out, SuccessResponse());
      EXPECT_EQ(OnlyKeptCopy(site), content);
      EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
    }
  }
}

TEST_P(Sweep, StandardInputDeliveringOneBytePerReadGivesTheSameUpload) {
  const Site site = Install();
  Input input{kBody, 1, std::chrono::milliseconds(1)};
  const Result r = program().Run(site, MultipartEnv("b", kBody.size()), input);
  EXPECT_EQ(r.out, SuccessResponse());
  EXPECT_EQ(OnlyKeptCopy(site), kFirstFile.content);
  EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
}

PARCELGATE_FOR_EVERY_BUILD(Sweep);

}  // namespace
}  // namespace harness
