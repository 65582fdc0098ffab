// URL-encoded bodies end to end: decoding failures, the table limit, bodies in pieces.
#include "tests/harness.h"

namespace harness {
namespace {

// CONTENT_LENGTH stays last, because a test below replaces it through env.back().
std::vector<std::string> PostEnv(std::size_t length) {
  return {"REQUEST_METHOD=POST", "CONTENT_TYPE=application/x-www-form-urlencoded",
          "CONTENT_LENGTH=" + std::to_string(length)};
}

class UrlEncodedPost : public ProgramTest {};

TEST_P(UrlEncodedPost, BodiesAndTheirOutcomes) {
  const std::string unescapeFailed = TrappedErrorPage("Unescape", 13, "Type mismatch");
  // The escapes fail in three ways: nothing after the percent sign, one digit only, and two
  // characters that are not hex digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=1&b=%41+c", FormResponse()},
      {"x=100%", unescapeFailed},
      {"x=%4", unescapeFailed},
      {"x=%zz", unescapeFailed},
  };
  const Site site = Install();
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(program().Run(site, PostEnv(body.size()), {body}).out, expected) << body;
  }
}

TEST_P(UrlEncodedPost, ContentLengthMinusOneIsAnEmptyBodyAndBelowThatFails) {
  const Site site = Install();
  auto env = PostEnv(0);
  env.back() = "CONTENT_LENGTH=-1";
  // The body sent would give the Unescape page if it were decoded, so the form page shows that its
  // bytes were ignored.
  EXPECT_EQ(program().Run(site, env, {"x=%zz"}).out, FormResponse());
  env.back() = "CONTENT_LENGTH=-2";
  EXPECT_EQ(program().Run(site, env, {"x=%zz"}).out,
            TrappedErrorPage("GetURLEncodedInut", 5, "Invalid procedure call or argument"));
}

TEST_P(UrlEncodedPost, ABodyArrivingSlowlyInPiecesIsReadWhole) {
  std::string body;
  // The remainder keeps the names to 500 distinct ones at most, far below the table's limit.
  while (body.size() < 200000)
    body.append("name").append(std::to_string(body.size() % 500)).append("=v&");
  // The bad escape comes last, so its error page appears only if the body's tail was read.
  body += "x=%zz";
  const Site site = Install();
  const Result r =
      program().Run(site, PostEnv(body.size()), {body, 16384, std::chrono::milliseconds(5)});
  EXPECT_EQ(r.out, TrappedErrorPage("Unescape", 13, "Type mismatch"));
}

TEST_P(UrlEncodedPost, OneNameMoreThanTheTableHoldsFails) {
  std::string body;
  // Names n0 to n32766 make 32767; n0 again is a repeat, and last is the 32768th distinct name.
  for (int i = 0; i < 32767; ++i) body.append("n").append(std::to_string(i)).append("&");
  body += "n0=again&last";
  const Site site = Install();
  EXPECT_EQ(program().Run(site, PostEnv(body.size()), {body}).out,
            TrappedErrorPage("StoreField", 6, "Overflow"));
}

PARCELGATE_FOR_EVERY_BUILD(UrlEncodedPost);

}  // namespace
}  // namespace harness
