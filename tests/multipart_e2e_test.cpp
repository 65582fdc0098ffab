// Multipart bodies end to end: files kept whole, plain fields, the hand-off and every message.
#include <random>

#include "tests/harness.h"

namespace harness {
namespace {

// Posts multipart bodies to the installed program and compares its answer, the kept copies and the
// temporary folder with what is expected. The part builders and MultipartBody make the body,
// PostFile lists the kept copies before and after a post to find the new one, and ExpectHandedOn
// checks that copy's bytes and the redirect that names its key. A companion has to be in the
// folder before the post, since without one an accepted file gets the success page instead of a
// redirect. The last test runs the native build alone.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  // Keeps the low 8 bits of each 32-bit draw; a given seed yields the same bytes on every run.
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Content dense in line ends, dashes and near-misses of the delimiter.
std::string StressBytes(std::size_t n, std::string_view boundary) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  // For the boundary XYZ the delimiter has 7 bytes, and the two cuts give CR LF --XY and --XY. No
  // piece starts with the last letter of a boundary used here, so joined pieces never complete
  // one, which would end the file early.
  const std::vector<std::string> pieces = {"\r\n",
                                           "\r",
                                           "\n",
                                           "-",
                                           "--",
                                           "----",
                                           "\r\n--",
                                           delimiter.substr(0, delimiter.size() - 1),
                                           delimiter.substr(2, delimiter.size() - 3),
                                           "x"};
  // The standard fixes the sequence of mt19937 for a seed, and the plain remainder below keeps the
  // content the same with every library, which a distribution would not promise.
  std::mt19937 generator(7);
  std::string bytes;
  while (bytes.size() < n) bytes += pieces[generator() % pieces.size()];
  bytes.resize(n);
  // A cut may leave a prefix of the delimiter at the end; the body's own CR LF then completes
  // nothing, since the boundary follows only after "\r\n--".
  return bytes;
}

Part FieldPart(std::string name, std::string value) {
  return {std::move(name), std::move(value), "", false, ""};
}

// The form field is called filename in each such part; a test picks the content and, where it
// matters, the file's name and type. An empty file name stands for a form sent with no file
// chosen.
Part FilePart(std::string content, std::string filename = "a.txt",
              std::string contentType = "application/octet-stream") {
  return {"filename", std::move(content), std::move(filename), true, std::move(contentType)};
}

class Multipart : public ProgramTest {
 protected:
  // The announced length is the body's true size; a test that needs another length, or input in
  // pieces, calls Run itself.
  Result Post(const Site& site, std::string_view boundary, const std::string& body) {
    return program().Run(site, MultipartEnv(boundary, body.size()), {body});
  }

  struct Upload {
    Result result;
    std::string kept;  // the kept copy this post made, empty when none or several
  };

  // The difference between the two listings is this post's copy, so a test may post many times to
  // one site. The first listing has to come before the post, or the copy would not show as new.
  // Two new copies leave kept empty, which ExpectHandedOn reports as a failure.
  Upload PostFile(const Site& site, std::string_view boundary, const std::string& body) {
    const std::vector<std::string> before = KeptCopies(site);
    Upload upload{Post(site, boundary, body), {}};
    std::vector<std::string> made = KeptCopies(site);
    std::erase_if(made, [&](const std::string& k) {
      return std::find(before.begin(), before.end(), k) != before.end();
    });
    if (made.size() == 1) upload.kept = made[0];
    return upload;
  }

  // Posts body and checks that the redirect names encodedName and the one new copy holds content.
  void ExpectHandedOn(const Site& site, std::string_view boundary, const std::string& body,
                      std::string_view encodedName, const std::string& content) {
    const Upload u = PostFile(site, boundary, body);
    // A failed ASSERT leaves this function alone; the calling test goes on with its next step.
    ASSERT_FALSE(u.kept.empty()) << u.result.out;
    EXPECT_EQ(u.result.out, RedirectResponse(site, ".vbs", encodedName, KeyOf(u.kept)));
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to a megabyte of
    // bytes.
    EXPECT_TRUE(ReadFile(site.File(u.kept)) == content) << "size " << content.size();
    EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
  }

  // Posts a body holding one file a.txt and checks that it is handed on whole.
  void ExpectKept(const Site& site, const std::string& content, std::string_view boundary) {
    // The name is a.txt with each byte in hex: a is 61, the dot 2E, t 74 and x 78.
    ExpectHandedOn(site, boundary, MultipartBody(boundary, {FilePart(content)}), "%61%2E%74%78%74",
                   content);
  }

  void AddCompanions(const Site& site, std::initializer_list<std::string_view> extensions) {
    // Empty files are enough, since the redirect depends on the name being there.
    for (auto extension : extensions) WriteFile(site.File(site.base + std::string(extension)), "");
  }
};

TEST_P(Multipart, AFileAndAFieldAreHandedOnToTheCompanion) {
  const Site site = Install();
  AddCompanions(site, {".vbs"});
  const std::string body = MultipartBody(
      "XYZ", {FilePart("hello", "C:\\dir\\a.txt", "text/plain"), FieldPart("note", "hello")});
  ExpectHandedOn(site, "XYZ", body, "%61%2E%74%78%74", "hello");
}

TEST_P(Multipart, TheCompanionScriptComesBeforeThePageAndWithoutEitherTheSuccessPage) {
  // One site goes through three stages: no companion gives the success page, .asp alone gives the
  // .asp redirect, and .asp with .vbs gives the .vbs one. The order matters, since companions are
  // added and not taken away.
  const Site site = Install();
  const std::string body = MultipartBody("XYZ", {FilePart("x", "a b.txt")});
  const std::string name = "%61%20%62%2E%74%78%74";
  Upload u = PostFile(site, "XYZ", body);
  EXPECT_EQ(u.result.out, SuccessResponse());
  EXPECT_EQ(ReadFile(site.File("upload.html")), kDefaultSuccessPage);
  EXPECT_EQ(ReadFile(site.File(u.kept)), "x");
  AddCompanions(site, {".asp"});
  u = PostFile(site, "XYZ", body);
  EXPECT_EQ(u.result.out, RedirectResponse(site, ".asp", name, KeyOf(u.kept)));
  AddCompanions(site, {".vbs"});
  u = PostFile(site, "XYZ", body);
  EXPECT_EQ(u.result.out, RedirectResponse(site, ".vbs", name, KeyOf(u.kept)));
}

TEST_P(Multipart, FilesOfEveryShapeAreKeptByteForByte) {
  const Site site = Install();
  AddCompanions(site, {".vbs"});
  const std::string browser = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  // An empty file that has a name is kept as a copy of 0 bytes, unlike a part whose file name is
  // empty.
  ExpectKept(site, "", "XYZ");
  ExpectKept(site, RandomBytes(1 << 20, 1), browser);
  ExpectKept(site, StressBytes(300000, browser), browser);
  ExpectKept(site, StressBytes(100000, "XYZ"), "XYZ");
}

// A web server's pipe brings the body in reads of every size: the bytes of each are written out
// before the next read, and a file must come out whole whichever way the reads cut it.
TEST_P(Multipart, FilesArrivingInPiecesOfEverySizeAreKeptByteForByte) {
  const Site site = Install();
  AddCompanions(site, {".vbs"});
  const std::string boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  const std::string content = StressBytes(1 << 20, boundary);
  const std::string body = MultipartBody(boundary, {FilePart(content)});
  // The body is a little over 1 MiB, so 600001 cuts it into two pieces and 4099 into some 256. The
  // sizes are odd, so the cuts shift against any block size that is a power of two.
  for (std::size_t piece : {4099, 70001, 600001}) {
    SCOPED_TRACE(piece);
    const std::vector<std::string> before = KeptCopies(site);
    // Run is called directly because the input needs a piece size and a pause, which Post does not
    // pass on.
    const Result result = program().Run(site, MultipartEnv(boundary, body.size()),
                                        {body, piece, std::chrono::milliseconds(1)});
    std::vector<std::string> made = KeptCopies(site);
    std::erase_if(made, [&](const std::string& k) {
      return std::find(before.begin(), before.end(), k) != before.end();
    });
    ASSERT_EQ(made.size(), 1u) << result.out;
    EXPECT_EQ(result.out, RedirectResponse(site, ".vbs", "%61%2E%74%78%74", KeyOf(made[0])));
    EXPECT_TRUE(ReadFile(site.File(made[0])) == content);
    EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
  }
}

TEST_P(Multipart, OnlyTheFirstOfTwoFilesIsKeptAndBothTemporaryFilesGo) {
  const Site site = Install();
  AddCompanions(site, {".vbs"});
  // The redirect has to name one.txt. ExpectHandedOn accepts a single new copy, so keeping the
  // second file as well would fail the test.
  const std::string body = MultipartBody(
      "XYZ", {FilePart("first", "one.txt"), FieldPart("note", "n"), FilePart("second", "two.txt")});
  ExpectHandedOn(site, "XYZ", body, "%6F%6E%65%2E%74%78%74", "first");
}

TEST_P(Multipart, DelimiterTextInsideTheContentEndsThePartThere) {
  const Site site = Install();
  AddCompanions(site, {".vbs"});
  // The marker is found without a CR LF before it: the content ends at --XYZ, and the two bytes
  // ahead of it, here bc, are dropped in the place of the line end, which leaves a.
  const std::string body = MultipartBody("XYZ", {FilePart("abc--XYZ--rest")});
  const Result r = Post(site, "XYZ", body);
  const auto kept = KeptCopies(site);
  ASSERT_EQ(kept.size(), 1u) << r.out;
  EXPECT_EQ(ReadFile(site.File(kept[0])), "a");
}

TEST_P(Multipart, WithoutAChosenFile) {
  const Site site = Install();
  // A file part with an empty name ends in error 52, while a body of fields alone gets the form
  // page; neither keeps a copy.
  const std::string empty = MultipartBody("XYZ", {FilePart("", "")});
  EXPECT_EQ(Post(site, "XYZ", empty).out,
            TrappedErrorPage("main - call CGI_Main", 52, "Bad file name or number"));
  const std::string fieldsOnly =
      MultipartBody("XYZ", {FieldPart("a", "1"), FieldPart("b", "line\r\nbreak")});
  EXPECT_EQ(Post(site, "XYZ", fieldsOnly).out, FormResponse());
  EXPECT_EQ(KeptCopies(site), std::vector<std::string>{});
  EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
}

// Header lines where the empty line is due are passed over with it; without an empty line the
// part ends on the error page.
TEST_P(Multipart, TheFileStartsAfterTheEmptyLineThatEndsItsHeader) {
  const Site site = Install();
  AddCompanions(site, {".vbs"});
  const std::string disposition =
      "--XYZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n";
  const std::string end = "\r\n--XYZ--\r\n";
  // Some contents start with a line end or hold an empty line themselves: only the first empty
  // line ends the header, and what follows must reach the file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Content-Type: text/plain\r\n\r\n", "\r\nstarts with a line end"},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n\r\n", "hello"},
      {"Content-Transfer-Encoding: binary\r\n\r\n", "hello"},
      {"Content-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\nX-Note: two\r\n\r\n",
       "a\r\n\r\nb"},
      {"Content-Type: text/plain;\r\n charset=UTF-8\r\n\r\n", "folded"},
  };
  for (const auto& [header, content] : cases) {
    SCOPED_TRACE(header);
    ExpectHandedOn(site, "XYZ", disposition + header + content + end, "%61%2E%74%78%74", content);
  }
  // The Content-Type line is already taken when the check fails, so the remaining data on the page
  // starts at X-Note.
  const std::string noEmptyLine = "Content-Type: text/plain\r\nX-Note: y\r\nhello";
  EXPECT_EQ(Post(site, "XYZ", disposition + noEmptyLine + end).out,
            ErrorPage("DecodeMultiPartFile",
                      "Multipart/form-data - the header of the file part did not end with an "
                      "empty line<br>Remaining data was X-Note: y\r\nhello\r\n--XYZ--\r\n"));
  // One copy for each case in the table, 5 in all; the refused post adds none.
  EXPECT_EQ(KeptCopies(site).size(), cases.size());
  EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
}

// One bad request and the whole answer it must get; label only names the case when a check fails.
struct Malformed {
  std::string label;
  std::string contentType;
  std::string body;
  std::string expected;
  std::size_t length = std::string::npos;  // CONTENT_LENGTH when it differs from the body's
};

TEST_P(Multipart, MalformedBodiesGetTheirMessages) {
  const std::string header = "--XYZ\r\nContent-Disposition: form-data; name=";
  const std::string type = MultipartType("XYZ");
  const std::string truncated =
      "Multipart/form-data - the request body ended before the boundary marker that ends the file";
  const std::string fileStart = header + "\"f\"; filename=\"a.txt\"\r\n\r\nhello wor";
  const std::string longValue(30000, 'v');
  const std::string quotedBody = MultipartBody("XYZ", {FilePart("x")});
  const std::vector<Malformed> cases = {
      {"too short a header", type, "--XYZ\r\nContent-Disposition: form\r\n",
       ErrorPage("DecodeMultiPart",
                 "Multipart/form-data - expected 'Content-Disposition: form-data; ', but not "
                 "enough data left<br>Remaining data was Content-Disposition: form\r\n")},
      {"two blanks after the colon", type,
       "--XYZ\r\nContent-Disposition:  form-data; name=\"a\"\r\n\r\nv\r\n--XYZ--\r\n",
       ErrorPage("DecodeMultiPart",
                 "Multipart/form-data - expected 'Content-Disposition: form-data; name=', but "
                 "string not found<br>Data found was Content-Disposition:  form-data; "
                 "name=&quot;a&quot;\r\n\r\nv\r\n--XYZ--\r\n")},
      {"no blank line after a field header", type, header + "\"<a>\"\r\nv\r\n--XYZ--\r\n",
       ErrorPage("DecodeMultiPart - call DecodeMultiPartField",
                 "Found field name of &lt;a&gt;<br>but this was not followed by the expected "
                 "blank line<br>Remaining data was v\r\n--XYZ--\r\n")},
      {"a field value of 30,000 characters", type,
       header + "\"a\"\r\n\r\n" + longValue + "\r\n--XYZ--\r\n",
       ErrorPage("DecodeMultiPartField",
                 "Error in data - found the field name, but did not find the boundry marker to "
                 "mark the end of the field value<br>Remaining data was " +
                     longValue)},
      {"a file header without a blank after the semicolon", type,
       header + "\"f\";filename=\"a.txt\"\r\n\r\nx\r\n--XYZ--\r\n",
       ErrorPage("DecodeMultiPart - call DecodeMultiPartFile",
                 "Found field name of f<br>but this was not followed by the expected '; "
                 "'<br>Remaining data was ;filename=&quot;a.txt&quot;\r\n\r\nx\r\n--XYZ--\r\n")},
      {"no filename", type, header + "\"f\"; other=\"x\"\r\n\r\nx\r\n--XYZ--\r\n",
       ErrorPage("DecodeMultiPart - call DecodeMultiPartFile",
                 "Found field name of f but did not fine expected file name<br><br>Remaining "
                 "data was ; other=&quot;x&quot;\r\n\r\nx\r\n--XYZ--\r\n")},
      {"neither a line end nor a semicolon", type, header + "\"abc\"",
       TrappedErrorPage("DecodeMultiPartFile", 5, "Invalid procedure call or argument")},
      {"a body cut short in the file", type, fileStart,
       ErrorPage("DecodeMultiPartFile", truncated)},
      {"a body shorter than its length", type, fileStart,
       ErrorPage("DecodeMultiPartFile", truncated), fileStart.size() + 1000},
      {"no boundary parameter", "multipart/form-data; charset=x", fileStart,
       ErrorPage("GetBoundryString",
                 "Multipart/form-data - no boundary parameter in the content type")},
      // Once a file part is decoded, the decoder's own label is back for the next part's header.
      {"a wrong header after a file part", type,
       header + "\"f\"; filename=\"a.txt\"\r\n\r\nx\r\n--XYZ\r\nContent-Type: x\r\n--XYZ--\r\n",
       ErrorPage("DecodeMultiPart",
                 "Multipart/form-data - expected 'Content-Disposition: form-data; ', but not "
                 "enough data left<br>Remaining data was Content-Type: x\r\n--XYZ--\r\n")},
      // The quotes become part of the boundary, which the body then does not contain.
      {"a quoted boundary", "multipart/form-data; boundary=\"XYZ\"", quotedBody,
       ErrorPage("DecodeMultiPart",
                 "Multipart/form-data - expected 'Content-Disposition: form-data; name=', but "
                 "string not found<br>Data found was "
                 "\nContent-Disposition: form-data; name=&quot;filename&quot;; "
                 "filename=&quot;a.txt&quot;\r\nContent-Type: "
                 "application/octet-stream\r\n\r\nx\r\n--XYZ--\r\n")},
  };
  // One site serves all the cases, and the two checks after the loop cover them together: no
  // refused body may leave a copy or a temporary file.
  const Site site = Install();
  for (const Malformed& c : cases) {
    // With npos the body's true size is announced. The case with 1000 more announces bytes that
    // never come, and the program has to answer when the input ends instead of waiting until the
    // run times out.
    const std::size_t length = c.length == std::string::npos ? c.body.size() : c.length;
    const Result r = program().Run(site,
                                   {"REQUEST_METHOD=POST", "CONTENT_TYPE=" + c.contentType,
                                    "CONTENT_LENGTH=" + std::to_string(length)},
                                   {c.body});
    EXPECT_EQ(r.out, c.expected) << c.label;
    EXPECT_FALSE(r.timedOut) << c.label;
  }
  EXPECT_EQ(KeptCopies(site), std::vector<std::string>{});
  EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
}

PARCELGATE_FOR_EVERY_BUILD(Multipart);

// Uses the native build alone and sets TMPDIR for it. Without the fixture it makes its own root
// directory, which has to outlive the site inside it.
TEST(MultipartNative, AMissingTemporaryDirectoryIsCreated) {
  TempDir root;
  const Site site = Native()->Install(root.path(), "upload");
  WriteFile(site.File("upload.vbs"), "");
  const auto missing = site.temp / "made";
  const std::string body = MultipartBody("XYZ", {FilePart("x")});
  auto env = MultipartEnv("XYZ", body.size());
  // The path ends in a slash and names a directory that is not there yet. The program makes it and
  // leaves it behind empty, its temporary file being gone by then.
  env.push_back("TMPDIR=" + missing.string() + "/");
  const Result r = Native()->Run(site, env, {body});
  EXPECT_TRUE(std::filesystem::is_directory(missing));
  EXPECT_EQ(Entries(missing), std::vector<std::string>{});
  ASSERT_EQ(KeptCopies(site).size(), 1u) << r.out;
}

}  // namespace
}  // namespace harness
