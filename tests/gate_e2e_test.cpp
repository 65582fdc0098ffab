// The gate of the form path: [accept] Extensions and Types refuse a file before anything is kept,
// [check] Command runs on the file about to be kept and decides, [handoff] Digest tells the
// companion the file's SHA-256, and the log names who sent it. Natively, in FastCGI mode and
// under wine.
#include <gtest/gtest.h>

#include "tests/harness.h"
#include "tests/upload_outcome.h"

namespace harness {
namespace {

// The SHA-256 of "hello gate\n", as sha256sum gives it.
constexpr std::string_view kContent = "hello gate\n";
// Both the UPLOAD_SHA256 that the check sees and the sha256 in the companion's query are compared
// with this, so it changes together with kContent. The newline counts: it makes the 11 bytes
// expected as UPLOAD_SIZE.
constexpr std::string_view kContentSha256 =
    "65908086586bd5d3a0ec127ce9a2b2b1465900df1031077e65cdd2d6a7da0b71";

// The arguments go into the expected page as they are, so a caller passes text already escaped for
// HTML, as in "the name has the extension &quot;exe&quot;".
std::string Unsupported(std::string_view fileName, std::string_view reason, std::string_view rule) {
  return RefusalResponse("415 Unsupported Media Type",
                         "The file &quot;" + std::string(fileName) +
                             "&quot; is not of a kind this site accepts (" + std::string(reason) +
                             ").",
                         "Rule: " + std::string(rule));
}

// text as cmd's echo shows it: its redirections and command separator escaped.
std::string CmdEscaped(std::string_view text) {
  // Left bare, a < or > would make echo redirect and an & would start a second command. "<FOUND> &
  // more" becomes "^<FOUND^> ^& more", which echo prints as the original. The caret is escaped
  // too, since cmd would otherwise swallow it.
  std::string escaped;
  for (const char c : text) {
    if (c == '<' || c == '>' || c == '&' || c == '|' || c == '^') escaped += '^';
    escaped += c;
  }
  return escaped;
}

std::string FixturePath(std::string_view name) {
  return std::string(PARCELGATE_SOURCE_DIR) + "/tests/fixtures/types/" + std::string(name);
}

// A case installs a site, takes a snapshot of its folder in before_, posts a form and compares the
// folder with the snapshot. There is one snapshot per fixture, so it describes the site set up
// last, and the checks for that site must come before the next is set up.
class Gate : public ProgramTest {
 protected:
  // The snapshot is taken after upload.ini is written, so that the settings file does not count as
  // something the request left behind. Cases with a check program do these steps by hand, because
  // the command's value depends on the installed site's folder.
  Site SiteWith(std::string_view settings) {
    Site site = Install();
    WriteFile(site.File("upload.ini"), settings);
    before_ = Entries(site.dir);
    return site;
  }

  // The boundary is fixed to "b", so body must be built with the same one. The variables in extra
  // come last, after the sender's address that the expected log lines name.
  Result Post(const Site& site, const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> env = MultipartEnv("b", body.size());
    env.push_back("REMOTE_ADDR=192.0.2.1");
    env.insert(env.end(), extra.begin(), extra.end());
    return program().Run(site, env, {body});
  }

  // Holds for the site of the latest snapshot. Files that a check script writes itself have to be
  // added to before_ first, or they would be reported as kept.
  void ExpectNothingKept(const Site& site) {
    EXPECT_EQ(Entries(site.temp), std::vector<std::string>{});
    EXPECT_EQ(NewEntries(site, before_), std::vector<std::string>{});
  }

  // A check program in the site's folder that writes its environment to seen-env and its input
  // to seen-input, prints message and ends with code; the value of [check] Command that runs it.
  std::string CheckProgram(const Site& site, int code, std::string_view message,
                           std::string_view more = "") {
    // %~dp0 is the batch file's own folder, so the output lands in the site whatever the current
    // directory is. This variant does not save its input, so seen-input exists only for the shell
    // script.
    if (program().IsWindows()) {
      WriteFile(site.File("check.cmd"), "@echo off\r\nset > \"%~dp0seen-env\"\r\necho " +
                                            CmdEscaped(message) + "\r\necho to the log 1>&2\r\n" +
                                            std::string(more) + "exit /b " + std::to_string(code) +
                                            "\r\n");
      // The program under wine needs a Windows path, so the site's folder is named by its last
      // component below C:\sites. The argument after the quoted path makes the value a command
      // line and not just a path.
      return "\"C:\\sites\\" + site.dir.filename().string() + "\\check.cmd\" --quiet";
    }
    const fs::path script = site.File("check.sh");
    // The tools are called by their full paths, so the script does not depend on the PATH it is
    // given. The message stands in single quotes and so must not contain one. The second line lets
    // a case show that a refusal quotes the first line alone.
    WriteFile(script,
              "#!/bin/sh\n/usr/bin/env > \"$(/usr/bin/dirname \"$0\")/seen-env\"\n"
              "/bin/cat > \"$(/usr/bin/dirname \"$0\")/seen-input\"\n"
              "echo '" +
                  std::string(message) + "'\necho 'second line'\necho 'to the log' >&2\n" +
                  std::string(more) + "exit " + std::to_string(code) + "\n");
    // A newly written file is normally not executable, and the command starts the script directly
    // and not through a shell.
    fs::permissions(script, fs::perms::owner_all);
    return "\"" + script.string() + "\" --quiet";
  }

  // The environment the check saw, one "NAME=value" a line; CR LF read as LF.
  std::string SeenEnvironment(const Site& site) {
    std::string env = ReadFile(site.File("seen-env"));
    std::erase(env, '\r');
    // The newline in front lets the first variable be found like the others: a search for
    // "\nNAME=" matches at the start of a line and not inside a longer name or a value.
    return "\n" + env;
  }

  std::vector<std::string> before_;
};

TEST_P(Gate, ExtensionsTakeTheLastExtensionOfEveryFilePart) {
  const std::string settings = "[accept]\nExtensions = png, JPG pdf\n";
  // The refusal shows the list as it was read, not as it was written: in lower case and without
  // the comma, so "png, JPG pdf" becomes "png jpg pdf".
  const std::string rule = "Extensions = png jpg pdf";
  struct Case {
    std::string name;
    std::string reason;  // empty: accepted
  };
  // Only what follows the last dot counts, so a.exe.jpg passes and a.png.exe does not. A trailing
  // dot gives an empty extension, which is reported differently from having none, and a trailing
  // space stays part of the extension, so "png " is not png.
  const std::vector<Case> cases = {
      {"a.png", ""},
      {"A.PNG", ""},
      {"a.exe.jpg", ""},
      {"C:\\photos\\b.pdf", ""},
      {"a.png.exe", "the name has the extension &quot;exe&quot;"},
      {"README", "the name has no extension"},
      {"a.png.", "the name has the extension &quot;&quot;"},
      {"a.png ", "the name has the extension &quot;png &quot;"},
  };
  // A fresh site for each case, so that the one kept copy found is this case's own.
  for (const Case& c : cases) {
    const Site site = SiteWith(settings);
    const Result r = Post(site, OneFileBody("b", c.name, kContent));
    if (c.reason.empty()) {
      EXPECT_EQ(r.out, SuccessResponse()) << c.name;
      EXPECT_EQ(OnlyKeptCopy(site), kContent) << c.name;
      continue;
    }
    EXPECT_EQ(r.out, Unsupported(c.name, c.reason, rule)) << c.name;
    ExpectNothingKept(site);
  }

  // One refused part refuses the request, even after an accepted one; a part without a file
  // has no name to judge.
  const Site site = SiteWith(settings);
  const std::string body =
      MultipartBody("b", {{"a", "first", "a.png", true, "image/png"},
                          {"none", "", "", true, ""},
                          {"b", std::string(200000, 'x'), "b.exe", true, "text/plain"}});
  const Result r = Post(site, body);
  EXPECT_EQ(r.out, Unsupported("b.exe", "the name has the extension &quot;exe&quot;", rule));
  // The log names the refused part, not the accepted one before it, and escapes the quotes in the
  // reason with backslashes where the page uses &quot;.
  EXPECT_EQ(WithoutDuration(r.err),
            "outcome=refused method=POST file=b.exe reason=\"the name has the extension "
            "\\\"exe\\\"\" rule=Extensions addr=192.0.2.1 ms=N\n");
  ExpectNothingKept(site);
}

TEST_P(Gate, TypesJudgeTheContentNeverTheClaimedType) {
  if (program().IsWindows()) {
    // Windows names no types as the rule does: the setting is refused with the settings error.
    const Site site = SiteWith("[accept]\nTypes = image/png\n");
    const Result r = Post(site, OneFileBody("b", "image.png", kContent));
    EXPECT_EQ(r.out, TrappedErrorPage("ReadSettings", 13, "Type mismatch - upload.ini line 2"));
    EXPECT_NE(r.err.find("key Types: the value \\\"image/png\\\" is not usable here"),
              std::string::npos)
        << r.err;
    return;
  }
  const std::string rule = "Types = image/png application/pdf image/jpeg text/*";
  struct Case {
    std::string fixture;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"image.png", ""},
      {"photo.jpg", ""},
      {"document.pdf", ""},
      {"text.png", ""},
      {"archive.png", "the content is application/zip"},
  };
  for (const Case& c : cases) {
    const Site site = SiteWith("[accept]\nTypes = image/png application/pdf image/jpeg text/*\n");
    const std::string content = ReadFile(FixturePath(c.fixture));
    const Result r = Post(site, OneFileBody("b", c.fixture, content));
    if (c.reason.empty()) {
      EXPECT_EQ(r.out, SuccessResponse()) << c.fixture;
      EXPECT_EQ(OnlyKeptCopy(site), content) << c.fixture;
      continue;
    }
    EXPECT_EQ(r.out, Unsupported(c.fixture, c.reason, rule)) << c.fixture;
    ExpectNothingKept(site);
  }

  // A family takes its members only; text named .png and sent as image/png is text. A file far
  // longer than the bytes identified is judged by its first bytes, and refused before its end.
  const Site site = SiteWith("[accept]\nTypes = image/*\n");
  const std::string text = ReadFile(FixturePath("text.png")) + std::string(3 << 20, 'a');
  const Result refused = Post(site, OneFileBody("b", "text.png", text));
  EXPECT_EQ(refused.out, Unsupported("text.png", "the content is text/plain", "Types = image/*"));
  EXPECT_EQ(WithoutDuration(refused.err),
            "outcome=refused method=POST file=text.png reason=\"the content is text/plain\" "
            "rule=Types addr=192.0.2.1 ms=N\n");
  ExpectNothingKept(site);
  // The mebibyte of zeros after the image does not change the verdict, since the first bytes
  // already identify a PNG.
  const std::string png = ReadFile(FixturePath("image.png")) + std::string(1 << 20, '\0');
  EXPECT_EQ(Post(site, OneFileBody("b", "image.png", png)).out, SuccessResponse());
}

TEST_P(Gate, ACheckThatAnswersZeroSeesTheFileAndItIsKept) {
  Site site = Install();
  WriteFile(site.File("upload.ini"),
            "[check]\nCommand = " + CheckProgram(site, 0, "clean") + "\n[log]\nRequests = all\n");
  before_ = Entries(site.dir);
  // REMOTE_USER has to reach the check while the other two must not. The folder in the file name
  // has to be gone, leaving UPLOAD_NAME=note.txt.
  const Result r = Post(site, OneFileBody("b", "C:\\docs\\note.txt", kContent),
                        {"REMOTE_USER=alice", "HTTP_USER_AGENT=probe", "QUERY_STRING=q=1"});
  EXPECT_EQ(r.out, SuccessResponse());
  const auto kept = KeptCopies(site);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(ReadFile(site.File(kept.front())), kContent);

  const std::string env = SeenEnvironment(site);
  for (const std::string& line :
       std::vector<std::string>{"\nUPLOAD_NAME=note.txt\n", "\nUPLOAD_SIZE=11\n",
                                "\nUPLOAD_SHA256=" + std::string(kContentSha256) + "\n",
                                "\nREMOTE_USER=alice\n", "\nREMOTE_ADDR=192.0.2.1\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << " not in" << env;
  }
  // The check gets a selection of variables, not the request's whole environment. A variable newly
  // passed on to it would show up here if it is one of these.
  for (const std::string& absent :
       std::vector<std::string>{"HTTP_USER_AGENT", "QUERY_STRING", "REQUEST_METHOD", "CONTENT_TYPE",
                                "CONTENT_LENGTH", "TMPDIR"}) {
    EXPECT_EQ(env.find("\n" + absent + "="), std::string::npos) << absent << " in" << env;
  }
  // The path differs from run to run, so only the variable's presence is tested.
  EXPECT_NE(env.find("\nUPLOAD_FILE="), std::string::npos);
  if (!program().IsWindows()) {
    EXPECT_NE(env.find("\nUPLOAD_TYPE=text/plain\n"), std::string::npos) << env;
    EXPECT_EQ(ReadFile(site.File("seen-input")), kContent);
  }
  // These variables carry the metadata of a resumable upload, and a form has none.
  EXPECT_EQ(env.find("\nUPLOAD_META_"), std::string::npos);
  const std::string log = WithoutDuration(r.err);
  EXPECT_NE(log.find("outcome=success-page method=POST key="), std::string::npos) << log;
  // The closing quote is left out of the search because the text ends differently by platform:
  // cmd's echo keeps the space before its redirection and ends the line with CR LF.
  EXPECT_NE(log.find(" check_stderr=\"to the log"), std::string::npos) << log;
  EXPECT_NE(log.find(" user=alice addr=192.0.2.1 ms=N\n"), std::string::npos) << log;
  EXPECT_EQ(TempLeftovers(site), std::vector<std::string>{});
}

TEST_P(Gate, ACheckThatAnswersOneRefusesWithItsFirstLine) {
  Site site = Install();
  WriteFile(
      site.File("upload.ini"),
      "[check]\nCommand = " + CheckProgram(site, 1, "stream: Eicar-Test <FOUND> & more") + "\n");
  before_ = Entries(site.dir);
  const Result r = Post(site, OneFileBody("b", "x<y>.txt", kContent), {"REMOTE_USER=bob"});
  // The page escapes both the file's name and the check's message for HTML, while the log below
  // holds them raw. The script's second line must not appear in the reason.
  EXPECT_EQ(r.out,
            RefusalResponse("403 Forbidden",
                            "The file &quot;x&lt;y&gt;.txt&quot; was refused by the site's check.",
                            "Reason: stream: Eicar-Test &lt;FOUND&gt; &amp; more"));
  const std::string log = WithoutDuration(r.err);
  // Only the start and the end of the line are compared, as other fields may stand between the
  // rule and the user.
  EXPECT_EQ(log.find("outcome=refused method=POST file=x<y>.txt reason=\"stream: Eicar-Test "
                     "<FOUND> & more\" rule=Command "),
            0u)
      << log;
  EXPECT_NE(log.find(" user=bob addr=192.0.2.1 ms=N\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(site.File("upload.html")));
  // The script ran and wrote these itself, so they are expected in the folder and are not copies
  // of the upload.
  before_.push_back("seen-env");
  before_.push_back("seen-input");
  ExpectNothingKept(site);
}

// Only 0 and 1 are answers. Another exit code, a command that cannot start, a signal and a timeout
// all give the visitor the same error 70, and the cause is found in the log alone.
TEST_P(Gate, ACheckThatEndsAnyOtherWayFailsClosed) {
  struct Case {
    std::string name;
    int code;
    std::string more;  // script lines before the exit
    std::string settings;
    std::string reason;  // what the log's reason holds after the command's name
  };
  std::vector<Case> cases = {
      {"exit 2", 2, "", "", "exited with 2"},
      {"missing program", 0, "", "Command = /nonexistent/check --scan\n", "could not be started"},
  };
  if (!program().IsWindows()) {
    cases.push_back({"signal", 0, "kill -9 $$\n", "", "was ended by signal 9"});
    // The background sleep inherits the script's output and can outlive the shell, so the timeout
    // is also tried with a second process holding that output open.
    cases.push_back({"timeout", 0, "/bin/sleep 30 &\n/bin/sleep 30\n", "Timeout = 1s\n",
                     "was still running after 1 s and was killed"});
  }
  for (const Case& c : cases) {
    Site site = Install();
    const std::string command = CheckProgram(site, c.code, "never read", c.more);
    WriteFile(site.File("upload.ini"),
              "[check]\n" + (c.settings.starts_with("Command")
                                 ? c.settings
                                 : "Command = " + command + "\n" + c.settings));
    before_ = Entries(site.dir);
    before_.push_back("seen-env");
    before_.push_back("seen-input");
    std::sort(before_.begin(), before_.end());
    const Result r = Post(site, OneFileBody("b", "a.txt", kContent));
    EXPECT_EQ(r.out, TrappedErrorPage("CheckUpload", 70,
                                      "Permission denied - the site's check of the upload did "
                                      "not answer"))
        << c.name;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(KeptCopies(site), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(Entries(site.temp), std::vector<std::string>{}) << c.name;
  }
}

// The script would answer 0 if it ran, so the missing seen-env is what shows that it was never
// started. The request still ends in an error, because no file was sent.
TEST_P(Gate, AFileInputLeftEmptyIsNotChecked) {
  Site site = Install();
  WriteFile(site.File("upload.ini"), "[check]\nCommand = " + CheckProgram(site, 0, "ran") + "\n");
  const Result r = Post(site, MultipartBody("b", {{"filename", "", "", true, ""}}));
  EXPECT_EQ(r.out, TrappedErrorPage("main - call CGI_Main", 52, "Bad file name or number"));
  EXPECT_FALSE(fs::exists(site.File("seen-env")));
}

TEST_P(Gate, DigestPutsTheSha256InTheCompanionsQuery) {
  const Site site = SiteWith("[handoff]\nDigest = SHA256\n");
  // With a companion in place the response is a redirect to it instead of the success page, and
  // the digest travels in that URL.
  WriteFile(site.File("upload.vbs"), "companion");
  const Result r = Post(site, OneFileBody("b", "a.txt", kContent));
  const auto kept = KeptCopies(site);
  ASSERT_EQ(kept.size(), 1u);
  std::string key;
  // The key is made of digits, and the code of a digit is hexadecimal 30 plus its value, so 7 is
  // written %37. The file's name is encoded the same way, but the digest is plain.
  for (const char digit : KeyOf(kept.front())) key += "%3" + std::string(1, digit);
  EXPECT_EQ(r.out, std::string(kHeader) +
                       "<html><head><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; "
                       "URL=upload.vbs?file=%61%2E%74%78%74&key=" +
                       key + "&sha256=" + std::string(kContentSha256) +
                       "\"></head><body></body></html>\r\n");
}

// TEST_P only defines the cases; without this line they would not be run for any build.
PARCELGATE_FOR_EVERY_BUILD(Gate);
}  // namespace
}  // namespace harness
