// Hostile and wrong requests of the resumable mode: each gets its status and whole answer, and
// leaves the upload, its data and the folders exactly as they were.
#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/resumable_client.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

class ResumableRefusals : public ProgramTest {};

struct Refused {
  std::string label;
  TusRequest request;  // "<id>" in path, headers or body stands for the open upload's id
  std::string want;
};

std::string WithId(std::string text, const std::string& id) {
  for (auto at = text.find("<id>"); at != std::string::npos; at = text.find("<id>")) {
    text.replace(at, 4, id);
  }
  return text;
}

TusRequest WithId(TusRequest request, const std::string& id) {
  request.path = WithId(request.path, id);
  for (std::string& header : request.headers) header = WithId(header, id);
  return request;
}

std::vector<Refused> Cases() {
  const std::string bad = "400 Bad Request";
  const auto patch = [](std::string offset, std::string body, std::vector<std::string> more = {}) {
    more.push_back("HTTP_UPLOAD_OFFSET=" + offset);
    return TusRequest{"PATCH", "/<id>", more, std::move(body)};
  };
  const auto create = [](std::vector<std::string> headers) {
    return TusRequest{"POST", "", std::move(headers), ""};
  };
  const std::string offsetNumber = "Upload-Offset is not a non-negative integer";
  const std::string lengthNumber = "Upload-Length is not a non-negative integer";
  const std::string noSuch = "No such upload";
  const std::string metadata = "Upload-Metadata is not a list of unique keys with Base64 values";
  return {
      {"wrong offset", patch("3", "xx"),
       TusRefusal("409 Conflict", "Upload-Offset is not the upload's offset")},
      {"offset ahead", patch("11", ""),
       TusRefusal("409 Conflict", "Upload-Offset is not the upload's offset")},
      {"checksum mismatch", patch("5", " world", {"HTTP_UPLOAD_CHECKSUM=" + Sha1Checksum("world")}),
       TusRefusal("460 Checksum Mismatch", "The piece does not match Upload-Checksum")},
      {"unknown checksum algorithm",
       patch("5", " world", {"HTTP_UPLOAD_CHECKSUM=md5 XrY7u+Ae7tCTyyK7j1rNww=="}),
       TusRefusal(bad, "Upload-Checksum is not sha1 or sha256 with a Base64 digest")},
      {"version",
       {"HEAD", "/<id>", {"HTTP_TUS_RESUMABLE=0.2.2"}, ""},
       TusRefusal("412 Precondition Failed", "This server speaks tus 1.0.0",
                  {"Tus-Version: 1.0.0"})},
      {"content type", patch("5", " world", {"CONTENT_TYPE=application/octet-stream"}),
       TusRefusal("415 Unsupported Media Type", "A PATCH is application/offset+octet-stream")},
      {"body longer than the upload", patch("5", " world!"),
       TusRefusal("413 Content Too Large", "The body is longer than the rest of the upload")},
      {"offset negative", patch("-1", ""), TusRefusal(bad, offsetNumber)},
      {"offset huge", patch("99999999999999999999", ""), TusRefusal(bad, offsetNumber)},
      {"offset not a number", patch("five", ""), TusRefusal(bad, offsetNumber)},
      {"offset repeated", patch("5, 5", ""), TusRefusal(bad, offsetNumber)},
      {"no offset", {"PATCH", "/<id>", {}, ""}, TusRefusal(bad, "Upload-Offset is missing")},
      {"length changed", patch("5", "", {"HTTP_UPLOAD_LENGTH=12"}),
       TusRefusal(bad, "Upload-Length cannot change")},
      {"path ../", {"HEAD", "/../<id>", {}, ""}, TusRefusal("404 Not Found", noSuch)},
      {"path %2e%2e", {"HEAD", "/%2e%2e/<id>", {}, ""}, TusRefusal("404 Not Found", noSuch)},
      {"id too short",
       {"PATCH", "/0123456789abcdef0123456789abcde", {"HTTP_UPLOAD_OFFSET=0"}, ""},
       TusRefusal("404 Not Found", noSuch)},
      {"id with a slash after it",
       {"DELETE", "/<id>/", {}, ""},
       TusRefusal("404 Not Found", noSuch)},
      {"id of no upload",
       {"DELETE", "/0123456789abcdef0123456789abcdef", {}, ""},
       TusRefusal("404 Not Found", noSuch)},
      {"no id", {"HEAD", "", {}, ""}, TusRefusal("404 Not Found", noSuch)},
      {"creation on an id",
       {"POST", "/<id>", {"HTTP_UPLOAD_LENGTH=1"}, ""},
       TusRefusal("405 Method Not Allowed", "Uploads are created at the program's own URL",
                  {"Allow: HEAD, PATCH, DELETE"})},
      {"a method tus does not have",
       {"PUT", "/<id>", {}, ""},
       TusRefusal("405 Method Not Allowed", "Not a method of the tus protocol",
                  {"Allow: OPTIONS, POST, HEAD, PATCH, DELETE"})},
      {"length negative", create({"HTTP_UPLOAD_LENGTH=-1"}), TusRefusal(bad, lengthNumber)},
      {"length huge", create({"HTTP_UPLOAD_LENGTH=18446744073709551616"}),
       TusRefusal(bad, lengthNumber)},
      {"length not a number", create({"HTTP_UPLOAD_LENGTH=ten"}), TusRefusal(bad, lengthNumber)},
      {"length repeated", create({"HTTP_UPLOAD_LENGTH=5, 5"}), TusRefusal(bad, lengthNumber)},
      {"length above MaxFileBytes", create({"HTTP_UPLOAD_LENGTH=1048577"}),
       TusRefusal("413 Content Too Large",
                  "The upload is longer than the largest this site takes, 1048576 bytes")},
      {"no length", create({}),
       TusRefusal(bad, "A new upload takes either Upload-Length or Upload-Defer-Length: 1")},
      {"length and deferred", create({"HTTP_UPLOAD_LENGTH=1", "HTTP_UPLOAD_DEFER_LENGTH=1"}),
       TusRefusal(bad, "A new upload takes either Upload-Length or Upload-Defer-Length: 1")},
      {"deferred not 1", create({"HTTP_UPLOAD_DEFER_LENGTH=2"}),
       TusRefusal(bad, "Upload-Defer-Length is not 1")},
      {"metadata not Base64",
       create({"HTTP_UPLOAD_LENGTH=1", "HTTP_UPLOAD_METADATA=filename a.txt"}),
       TusRefusal(bad, metadata)},
      {"metadata key twice", create({"HTTP_UPLOAD_LENGTH=1", "HTTP_UPLOAD_METADATA=a YQ==,a YQ=="}),
       TusRefusal(bad, metadata)},
      {"file name of 10 KB",
       create({"HTTP_UPLOAD_LENGTH=1",
               "HTTP_UPLOAD_METADATA=filename " + Base64(std::string(10240, 'n'))}),
       TusRefusal(bad, "The filename of Upload-Metadata is longer than 1024 bytes")},
      {"body without its content type",
       {"POST", "", {"HTTP_UPLOAD_LENGTH=5", "CONTENT_TYPE=text/plain"}, "hello"},
       TusRefusal("415 Unsupported Media Type",
                  "The body of a creation is application/offset+octet-stream")},
      {"first piece that fails its checksum",
       {"POST",
        "",
        {"HTTP_UPLOAD_LENGTH=5", "HTTP_UPLOAD_CHECKSUM=" + Sha1Checksum("hallo")},
        "hello"},
       TusRefusal("460 Checksum Mismatch", "The piece does not match Upload-Checksum")},
      {"concatenation of another site's path",
       create({"HTTP_UPLOAD_CONCAT=final;/cgi-bin/other.cgi/<id>"}),
       TusRefusal(bad, "Upload-Concat names an upload that is not one of this program's")},
      {"concatenation of an unfinished upload",
       create({"HTTP_UPLOAD_CONCAT=final;/cgi-bin/upload.cgi/<id>"}),
       TusRefusal(bad, "Upload-Concat names an upload that is not a finished partial upload")},
      {"concatenation with a length",
       create({"HTTP_UPLOAD_CONCAT=final;/cgi-bin/upload.cgi/<id>", "HTTP_UPLOAD_LENGTH=5"}),
       TusRefusal(bad, "A final upload takes no Upload-Length")},
      {"concatenation misspelt", create({"HTTP_UPLOAD_CONCAT=Final;/cgi-bin/upload.cgi/<id>"}),
       TusRefusal(bad, "Upload-Concat is not partial or final")},
  };
}

TEST_P(ResumableRefusals, EachGetsItsStatusAndChangesNothing) {
  const Site site = Install();
  WriteFile(site.File("upload.ini"), "[resumable]\nEnabled = yes\n[limits]\nMaxFileBytes = 1M\n");
  const auto run = [&](const TusRequest& request) {
    return program().Run(site, TusEnv(request), {request.body});
  };
  const std::string id = CreatedId(
      run({"POST", "", {"HTTP_UPLOAD_LENGTH=11", "HTTP_UPLOAD_METADATA=filename YQ=="}, ""}).out);
  run({"PATCH", "/" + id, {"HTTP_UPLOAD_OFFSET=0"}, "hello"});
  const std::string head = run({"HEAD", "/" + id, {}, ""}).out;
  const auto siteBefore = Entries(site.dir);
  const fs::path folder = site.dir / "upload";
  const auto folderBefore = Entries(folder);
  for (const Refused& c : Cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(WithId(c.request, id)).out, c.want);
    EXPECT_EQ(run({"HEAD", "/" + id, {}, ""}).out, head);
    EXPECT_EQ(ReadFile(folder / (id + ".bin")), "hello");
    EXPECT_EQ(Entries(folder), folderBefore);
    EXPECT_EQ(Entries(site.dir), siteBefore);
  }
}

PARCELGATE_FOR_EVERY_BUILD(ResumableRefusals);

}  // namespace
}  // namespace harness
