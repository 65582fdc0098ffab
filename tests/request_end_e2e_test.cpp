// However a request ends, it first takes the rest of its body, as a refusal does: a server that
// cannot hand the whole body to the program (Apache, fcgiwrap) drops the answer, and the client
// sees an empty reply instead of the error page.
#include <functional>

#include "tests/upload_outcome.h"

namespace harness {
namespace {

class RequestEnd : public ProgramTest {};

TEST_P(RequestEnd, TheErrorPageTakesTheRestOfTheBodyFirst) {
  struct Case {
    std::string label;
    std::function<void(Site&)> spoil;
    bool windows;  // the case runs under wine too
  };
  const Case cases[] = {
      {"an unusable settings file",
       [](Site& site) { WriteFile(site.File("upload.ini"), "[limits]\nMaxFiles = x\n"); }, true},
      // A folder that nothing made, in a folder that nothing made either.
      {"a missing temporary folder", [](Site& site) { site.temp = site.dir / "missing" / "tmp"; },
       false},
  };
  for (const Case& c : cases) {
    if (program().IsWindows() && !c.windows) continue;
    for (const std::size_t size : {std::size_t{6}, std::size_t{3} << 20, std::size_t{20} << 20}) {
      SCOPED_TRACE(c.label + ", " + std::to_string(size) + " bytes");
      Site site = Install();
      c.spoil(site);
      const std::string body = OneFileBody("b", "f.bin", std::string(size, 'f'));
      const Result r = program().Run(site, MultipartEnv("b", body.size()), {body});
      EXPECT_TRUE(IsWholeErrorPage(r.out)) << r.out;
      EXPECT_FALSE(r.inputCut);
      EXPECT_EQ(r.status, 1);
    }
  }
}

PARCELGATE_FOR_EVERY_BUILD(RequestEnd);

}  // namespace
}  // namespace harness
