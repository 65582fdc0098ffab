/*
 * Builds the bodies and pages that upload tests compare with, and examines what a run left in a
 * site's folder. Error pages are checked by taking out their two variable parts and rebuilding the
 * page around them, while refusal pages are written out in full. The folder helpers work from
 * names listed before and after a run.
 */
#include "tests/upload_outcome.h"

#include <algorithm>

namespace harness {
namespace {
// The text of out between after and the next until, advancing out past until; empty when absent.
bool Take(std::string_view& out, std::string_view after, std::string_view until,
          std::string_view& taken) {
  // On either failed search out stays as it was; it advances only once both marks are found.
  const auto start = out.find(after);
  if (start == std::string_view::npos) return false;
  const auto end = out.find(until, start + after.size());
  if (end == std::string_view::npos) return false;
  taken = out.substr(start + after.size(), end - start - after.size());
  out.remove_prefix(end + until.size());
  return true;
}
}  // namespace

bool IsWholeErrorPage(std::string_view out) {
  std::string_view rest = out, function, info;
  if (!Take(rest, "<b>Function:</b>", "<br>\r\n", function)) return false;
  if (!Take(rest, "<b>Error info:</b>", "\r\n<i>Please</i>", info)) return false;
  // Comparing with a rebuilt page catches missing, extra or doubled text anywhere, which finding
  // the two marks alone would not.
  return out == ErrorPage(function, info);
}

std::string OnlyKeptCopy(const Site& site) {
  const auto kept = KeptCopies(site);
  // EXPECT_EQ does not end the function, so the empty list still needs its own answer below.
  EXPECT_EQ(kept.size(), 1u);
  return kept.empty() ? std::string() : ReadFile(site.File(kept.front()));
}

std::vector<std::string> NewEntries(const Site& site, const std::vector<std::string>& before) {
  std::vector<std::string> added;
  for (const std::string& name : Entries(site.dir)) {
    // Compares names only: a file rewritten under its old name is not reported.
    if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
  }
  return added;
}

std::string RefusalResponse(std::string_view status, std::string_view what,
                            std::string_view ruleLine) {
  std::string out = "Status: ";
  out.append(status).append("\r\nContent-type: text/html\r\n\r\n");
  out.append("<html><head><title>Upload refused</title></head><body>\r\n");
  out.append("<h2>Upload refused</h2>\r\n");
  out.append("<p>").append(what).append("</p>\r\n");
  out.append("<p>").append(ruleLine).append("</p>\r\n");
  out.append("</body></html>\r\n");
  return out;
}

std::string OneFileBody(std::string_view boundary, std::string_view fileName,
                        std::string_view content) {
  return MultipartBody(boundary, {{"filename", std::string(content), std::string(fileName), true,
                                   "application/octet-stream"}});
}

}  // namespace harness
