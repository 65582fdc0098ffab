// End-to-end harness: the built program installed in a fresh folder and run as a process with a
// given environment and standard input, its standard output captured byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

namespace fs = std::filesystem;

struct Result {
  std::string out;
  std::string err;        // standard error, whole
  int status = -1;        // exit status, or 128 + signal
  bool timedOut = false;  // killed after the deadline
  bool inputCut = false;  // the program stopped reading before its whole standard input
};

struct Input {
  std::string bytes;
  std::size_t piece = 0;  // > 0: written in pieces of this size with a pause between
  std::chrono::milliseconds pause{0};
  std::chrono::seconds deadline{60};  // killed, and timedOut, when still running after this
};

// One installation of the program: its folder, its temporary directory, its base name.
struct Site {
  fs::path dir;
  fs::path temp;
  std::string base = "upload";
  std::string extension;  // of the program's file: ".cgi" natively, ".exe" under wine
  // Under wine: the program is started through a path without a drive letter, as from a share.
  bool driveless = false;
  fs::path File(std::string_view name) const { return dir / std::string(name); }
};

// Which executable of a build a site gets: the program as deployed, or its crash build, which
// ends before the PARCELGATE_CRASH_AT-th change of the file system (platform/crash_point.h).
enum class Executable { Deployed, Crash };

// A build of the program that a test can install and run: the native one, or the Windows one
// under wine.
class Program {
 public:
  virtual ~Program() = default;
  virtual std::string Name() const = 0;
  virtual bool IsWindows() const = 0;
  // Installs the executable as base + extension in a fresh folder under root.
  virtual Site Install(const fs::path& root, std::string_view base,
                       Executable executable) const = 0;
  Site Install(const fs::path& root, std::string_view base) const {
    return Install(root, base, Executable::Deployed);
  }
  // Runs it with exactly env (plus what the build needs to find its temporary directory).
  virtual Result Run(const Site& site, const std::vector<std::string>& env, const Input& input,
                     const std::vector<std::string>& args = {}) const = 0;
  // Runs it from a command line whose text after the program's name is exactly argumentText,
  // blanks and tabs as they stand: under wine the line of a batch file that cmd runs, natively
  // the one argument.
  virtual Result RunCommandLine(const Site& site, std::string_view argumentText) const = 0;
};

// Every build available on this machine: native always, native as a FastCGI responder always,
// Windows when built and wine is present.
const std::vector<std::shared_ptr<Program>>& Programs();
std::shared_ptr<Program> Native();

// Starts argv with exactly env and the given file actions; returns its pid, throws when it cannot
// be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const posix_spawn_file_actions_t& actions);

// Waits for pid until the deadline, killing it then: its exit status, 128 + signal, or -1 when
// it had to be killed.
int WaitForExit(pid_t pid, std::chrono::seconds deadline);

// A started child whose standard input and output are pipes that the caller holds and closes.
struct PipedProcess {
  pid_t pid = -1;
  int input = -1;   // the child's standard input
  int output = -1;  // the child's standard output
};

// Starts argv with exactly env, standard error on errFd (on /dev/null when negative) and, when
// workDir is not empty, in workDir. SIGPIPE is ignored, so that writes to a child that stopped
// reading fail instead of ending the test. Throws when it cannot be started.
PipedProcess SpawnPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        int errFd = -1, const fs::path& workDir = {});

// Runs argv as a child process with env, feeding input, until it exits or input.deadline passes.
Result RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const Input& input, const fs::path& workDir);

// A fresh empty directory, removed with the fixture.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Throws unless root lies inside a TempDir, so that no test can write into the working directory
// (an empty root once put sites into the source tree).
void RequireTempRoot(const fs::path& root);

// The executable name in a folder of PATH; none when no folder has it.
std::optional<fs::path> FindOnPath(std::string_view name);

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, std::string_view bytes);
// Names in dir that start with prefix, sorted.
std::vector<std::string> Entries(const fs::path& dir, std::string_view prefix = "");

// The response header and the error page that a failure produces.
std::string ErrorPage(std::string_view function, std::string_view info);
// The error page of a trapped failure: info is "<li>Function: label<li>Error: N - text</ul>".
std::string TrappedErrorPage(std::string_view label, int number, std::string_view description);
inline constexpr std::string_view kHeader = "Content-type: text/html\r\n\r\n";
// The default contents of the form page file and of the success page file.
inline constexpr std::string_view kDefaultFormPage =
    "<HTML><HEAD><TITLE>Parcelgate</TITLE></HEAD><BODY>\r\n"
    "<CENTER><H2>Parcelgate</H2></CENTER>\r\n"
    "<FORM method='POST' enctype='multipart/form-data'>\r\n"
    "<TABLE>\r\n"
    "<TR><TD>File to upload:&nbsp;&nbsp;</TD><TD><INPUT type=file name=filename></TD></TR>\r\n"
    "<TR><TD><INPUT type=submit value=Upload></TD><TD>&nbsp;</TD></TR>\r\n"
    "</TABLE></FORM></BODY></HTML>\r\n";

inline constexpr std::string_view kDefaultSuccessPage =
    "<HTML><HEAD><TITLE>Parcelgate</TITLE></HEAD><BODY>\r\n"
    "<CENTER><H2>Parcelgate</H2></CENTER>\r\n"
    "<P>Parcelgate succeeded.</BODY></HTML>\r\n";

// Standard error with every log line's time and duration, which no test can know, written as
// "time=T" and " ms=N" (a time field not of the form YYYY-MM-DDTHH:MM:SS.mmmZ stays as it is).
std::string WithoutDuration(std::string_view err);

// The whole response that serves a page file holding content: the header, the content, CR LF.
std::string PageResponse(std::string_view content);
// The response of a request that gets the default form page.
std::string FormResponse();
// The response of an upload that no companion takes over, with the default success page.
std::string SuccessResponse();

// A multipart body as browsers send it.
struct Part {
  std::string name;
  std::string content;
  std::string filename;  // a file part when hasFile
  bool hasFile = false;
  std::string contentType;  // the file part's content-type line value, none when empty
};
std::string MultipartBody(std::string_view boundary, const std::vector<Part>& parts);
std::string MultipartType(std::string_view boundary);

// Test fixture that runs a case against every available build.
class ProgramTest : public ::testing::TestWithParam<std::shared_ptr<Program>> {
 protected:
  const Program& program() const { return *GetParam(); }
  Site Install(std::string_view base = "upload") { return program().Install(root_.path(), base); }

 private:
  TempDir root_;
};

std::string ProgramName(const ::testing::TestParamInfo<std::shared_ptr<Program>>& info);
// Names the build in test output instead of a pointer's bytes.
inline void PrintTo(const std::shared_ptr<Program>& program, std::ostream* os) {
  *os << program->Name();
}

}  // namespace harness

#define PARCELGATE_FOR_EVERY_BUILD(suite)                                             \
  INSTANTIATE_TEST_SUITE_P(Builds, suite, ::testing::ValuesIn(::harness::Programs()), \
                           ::harness::ProgramName)

namespace harness {

// The kept copies in a site's folder, sorted.
std::vector<std::string> KeptCopies(const Site& site);
// The key of a kept copy's file name (base_NNNNNN.dat).
std::string KeyOf(const std::string& keptName);
// The whole response of the redirect page to the companion (target ".vbs" or ".asp").
std::string RedirectResponse(const Site& site, std::string_view target,
                             std::string_view encodedName, std::string_view key);
// A temporary file of the site left behind (uldr*), if any.
std::vector<std::string> TempLeftovers(const Site& site);
// The environment of a multipart POST of body.
std::vector<std::string> MultipartEnv(std::string_view boundary, std::size_t length);

}  // namespace harness
