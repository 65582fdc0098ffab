/*
 * Installs a built program in a fresh folder, runs it as a child process, and builds the request
 * bodies and the expected responses that tests compare with its output. A native run goes from Run
 * to RunProcess, which starts the child through SpawnPiped and Spawn, feeds standard input from a
 * second thread, and collects standard output until end of file or the deadline. Standard error
 * takes another way, through an unlinked file that is read once the child has been reaped. Sites
 * must lie below a TempDir, whose destructor removes them, and RequireTempRoot checks this before
 * NativeProgram creates a folder.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace harness {

std::shared_ptr<Program> WineProgram();     // tests/wine_program.cpp: null when unavailable
std::shared_ptr<Program> FastCgiProgram();  // tests/fastcgi_program.cpp

namespace {

class NativeProgram : public Program {
 public:
  std::string Name() const override { return "native"; }
  bool IsWindows() const override { return false; }

  using Program::Install;
  Site Install(const fs::path& root, std::string_view base, Executable executable) const override {
    RequireTempRoot(root);
    // Counts over the whole test process, so several sites under one root get folders of their
    // own: site0, site1 and so on.
    static int count = 0;
    Site site;
    site.base = base;
    site.extension = ".cgi";
    site.dir = root / ("site" + std::to_string(count++));
    site.temp = site.dir / "tmp";
    // This creates site.dir too, as the parent of tmp, so it has to come before the copy into that
    // folder.
    fs::create_directories(site.temp);
    fs::copy_file(executable == Executable::Crash ? PARCELGATE_CRASH_EXE : PARCELGATE_EXE,
                  site.dir / (std::string(base) + site.extension));
    return site;
  }

  Result Run(const Site& site, const std::vector<std::string>& env, const Input& input,
             const std::vector<std::string>& args) const override {
    std::vector<std::string> argv{(site.dir / (site.base + site.extension)).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> fullEnv = env;
    // A test that passes its own TMPDIR keeps it; otherwise the site's folder is added, which is
    // where TempLeftovers looks.
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.rfind("TMPDIR=", 0) == 0; })) {
      fullEnv.push_back("TMPDIR=" + site.temp.string());
    }
    return RunProcess(argv, fullEnv, input, site.dir);
  }

  Result RunCommandLine(const Site& site, std::string_view argumentText) const override {
    // The text stays one argument however many blanks it holds, since no shell splits it.
    return Run(site, {}, {}, {std::string(argumentText)});
  }
};

// Waits for pause unless the reader of the pipe fd goes first (a program stopped part way);
// false then.
bool PauseWhileRead(int fd, std::chrono::milliseconds pause) {
  // With no events requested, poll still reports errors, and the write end of a pipe gets one when
  // its last reader closes. A result of 0 therefore means that the whole pause passed with the
  // reader in place.
  pollfd p{fd, 0, 0};
  return poll(&p, 1, static_cast<int>(pause.count())) == 0;
}

// Writes the input to the pipe fd; cut is set when the reader stopped before the end.
void Feed(int fd, const Input& input, bool* cut) {
  std::string_view rest = input.bytes;
  // A piece of 0 means the whole input in one go. With a piece of 4, ten bytes go out as 4, 4 and
  // 2.
  const std::size_t piece = input.piece ? input.piece : rest.size();
  while (!rest.empty()) {
    const std::string_view chunk = rest.substr(0, piece);
    std::string_view left = chunk;
    // write may take just part of a chunk, so the loop goes on with what is left; otherwise bytes
    // would be lost without notice.
    while (!left.empty()) {
      const ssize_t n = write(fd, left.data(), left.size());
      // A reader that has gone shows up here as a failed write, because SpawnPiped ignores
      // SIGPIPE; with the default action the signal would end the test process.
      if (n <= 0) {
        *cut = true;
        close(fd);
        return;
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    rest.remove_prefix(chunk.size());
    // There is no pause after the last piece, so end of file follows it at once.
    if (input.pause.count() > 0 && !rest.empty() && !PauseWhileRead(fd, input.pause)) {
      *cut = true;
      break;
    }
  }
  // The child sees the end of its input through this close. Feed owns fd and closes it on both
  // ways out, so the caller must not close it again.
  close(fd);
}

// The pointers borrow from texts, which must outlive the result and stay unchanged. The null at
// the end is how posix_spawn finds the end of the list.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::shared_ptr<Program> Native() {
  static auto native = std::make_shared<NativeProgram>();
  return native;
}

const std::vector<std::shared_ptr<Program>>& Programs() {
  static const std::vector<std::shared_ptr<Program>> programs = [] {
    std::vector<std::shared_ptr<Program>> list{Native(), FastCgiProgram()};
    // A null entry would reach the fixtures as a parameter and be dereferenced there, so a missing
    // wine build is left out of the list.
    if (auto wine = WineProgram()) list.push_back(wine);
    return list;
  }();
  return programs;
}

std::string ProgramName(const ::testing::TestParamInfo<std::shared_ptr<Program>>& info) {
  return info.param->Name();
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const posix_spawn_file_actions_t& actions) {
  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. It does not search PATH, so
  // argv[0] must be a path to the file.
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) {
    throw std::runtime_error("spawn " + argv[0]);
  }
  return pid;
}

int WaitForExit(pid_t pid, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so this polls every 10 ms until it
  // ends or the deadline passes.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid, SIGKILL);
      // The killed child still has to be reaped, or it would stay behind as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child ended by signal 11 gives 128 + 11 = 139, as a shell would report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

PipedProcess SpawnPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        int errFd, const fs::path& workDir) {
  // This holds for the whole test process from here on, and the child inherits it, since ignored
  // signals stay ignored across exec.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // O_CLOEXEC keeps these descriptors out of the started programs. A child that inherited the
  // write end of its own input would never see end of file. The copies made by dup2 lose the flag,
  // so descriptors 0 and 1 survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (errFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The change of folder happens in the child alone, before the program is loaded, so a relative
  // argv[0] would be looked up from workDir.
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  PipedProcess process;
  try {
    process.pid = Spawn(argv, env, actions);
  } catch (const std::runtime_error&) {
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends. While it held out[1], reading the output would not
  // reach end of file, and while it held in[0], writing to a child that had stopped reading would
  // not fail.
  close(in[0]);
  close(out[1]);
  process.input = in[1];
  process.output = out[0];
  return process;
}

Result RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const Input& input, const fs::path& workDir) {
  // Standard error goes to a file, which wine's helper processes may keep open without harm.
  std::string errPath = (fs::temp_directory_path() / "parcelgate-stderr-XXXXXX").string();
  const int err = mkostemp(errPath.data(), O_CLOEXEC);
  if (err < 0) throw std::runtime_error("mkostemp");
  // The open descriptor keeps the file alive without its name, so nothing is left on disk even
  // when a test ends abruptly.
  unlink(errPath.c_str());
  PipedProcess process;
  try {
    process = SpawnPiped(argv, env, err, workDir);
  } catch (const std::runtime_error&) {
    close(err);
    throw;
  }
  const pid_t pid = process.pid;
  Result result;
  // Feeding needs its own thread: a child that fills its output pipe before it has read all its
  // input would otherwise block, and the test with it. The thread gets a copy of input but a
  // pointer into result, so it must be joined before result is returned.
  std::thread feeder(Feed, process.input, input, &result.inputCut);
  const auto end = std::chrono::steady_clock::now() + input.deadline;
  char block[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{process.output, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above, which alone decides
    // when to kill.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(process.output, block, sizeof block);
    if (n <= 0) break;
    result.out.append(block, static_cast<std::size_t>(n));
  }
  close(process.output);
  int status = 0;
  waitpid(pid, &status, 0);
  // With the child gone, a feeder still writing sees its write fail and ends. After the join,
  // inputCut has its final value.
  feeder.join();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child wrote through the same open file and moved its shared offset to the end. pread
  // ignores that offset: it starts at 0 and continues at the number of bytes collected so far.
  for (ssize_t n = pread(err, block, sizeof block, 0); n > 0;
       n = pread(err, block, sizeof block, static_cast<off_t>(result.err.size()))) {
    result.err.append(block, static_cast<std::size_t>(n));
  }
  close(err);
  return result;
}

namespace {
// Used both to create the folders and to check them, so the two cannot drift apart.
constexpr std::string_view kTempPrefix = "parcelgate-test-";
}

TempDir::TempDir() {
  std::string pattern =
      (fs::temp_directory_path() / (std::string(kTempPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

void RequireTempRoot(const fs::path& root) {
  const std::string prefix = (fs::temp_directory_path() / kTempPrefix).string();
  // An empty root fails the first test, as it is not absolute. With /tmp as the temporary folder,
  // a root must begin with /tmp/parcelgate-test-.
  if (!root.is_absolute() || !root.string().starts_with(prefix)) {
    throw std::logic_error("site root outside a test's temporary folder: '" + root.string() + "'");
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken rights away from the folder; the owner's are restored so that its
  // entries can be listed and deleted. The error_code forms keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

std::optional<fs::path> FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    // For "/usr/bin:/bin" the colon is at 8, so 9 characters go and "/bin" remains. Without a
    // colon the rest is dropped and the loop ends.
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return std::nullopt;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, std::string_view bytes) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are written out
  // before the function returns.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Entries(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception. The order of a directory listing is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Both texts go in as they stand, without escaping, which TrappedErrorPage needs for the tags in
// its info.
std::string ErrorPage(std::string_view function, std::string_view info) {
  std::string page(kHeader);
  page.append("<html><head><title>Error</title>\r\n")
      .append("A server error has occurred.<br>\r\n")
      .append("<b>Function:</b>")
      .append(function)
      .append("<br>\r\n")
      .append("<b>Error info:</b>")
      .append(info)
      .append("\r\n")
      .append("<i>Please</i> note what you were doing when this problem occurred, \r\n")
      .append("so we can identify and correct it.  Write down the Web page you were using, \r\n")
      .append("any data you may have entered into a form or search box, and \r\n")
      .append("anything else that may help us duplicate the problem.  Then contact \r\n")
      .append("Tolvane.\r\n")
      .append("</body></html>\r\n");
  return page;
}

std::string TrappedErrorPage(std::string_view label, int number, std::string_view description) {
  std::string info = "<li>Function: ";
  info.append(label).append("<li>Error: ").append(std::to_string(number)).append(" - ");
  info.append(description).append("</ul>");
  return ErrorPage(label, info);
}

std::string MultipartBody(std::string_view boundary, const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(part.name).append("\"");
    if (part.hasFile) body.append("; filename=\"").append(part.filename).append("\"");
    body.append("\r\n");
    if (!part.contentType.empty())
      body.append("Content-Type: ").append(part.contentType).append("\r\n");
    // The CR LF after the content belongs to the delimiter that follows, not to the content. A
    // field note with hello and boundary b ends in "hello", CR LF, "--b--", CR LF.
    body.append("\r\n").append(part.content).append("\r\n");
  }
  body.append("--").append(boundary).append("--\r\n");
  return body;
}

std::string MultipartType(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

}  // namespace harness

namespace harness {

namespace {
// A log line's time field, time=YYYY-MM-DDTHH:MM:SS.mmmZ, at the start of line; npos when it
// has none of that form.
std::size_t TimeFieldEnd(std::string_view line) {
  // Each d stands for a digit and other characters for themselves, which works because the fixed
  // text has no d of its own. The shape is checked, not the range, so a month of 99 would pass.
  constexpr std::string_view kForm = "time=dddd-dd-ddTdd:dd:dd.dddZ";
  if (line.size() < kForm.size()) return std::string_view::npos;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kForm[i] == 'd' ? !digit : line[i] != kForm[i]) return std::string_view::npos;
  }
  return kForm.size();
}
}  // namespace

std::string WithoutDuration(std::string_view err) {
  std::string out;
  for (std::size_t at = 0; at < err.size();) {
    // find gives npos on a last line without a line feed, and min turns that into the end of the
    // text.
    const std::size_t end = std::min(err.find('\n', at), err.size());
    std::string_view line = err.substr(at, end - at);
    if (const std::size_t time = TimeFieldEnd(line); time != std::string_view::npos) {
      out.append("time=T");
      line.remove_prefix(time);
    }
    const std::size_t ms = line.rfind(" ms=");
    // The field counts when nothing but digits follows it to the end of the line: "done ms=12"
    // becomes "done ms=N", while "ms=12 done" stays as it is.
    const std::string_view digits = ms == std::string_view::npos ? "" : line.substr(ms + 4);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
      line = line.substr(0, ms + 4);
      out.append(line).append("N");
    } else {
      out.append(line);
    }
    // A line feed is added just where one was, so a log that lacks its final one still compares as
    // different.
    if (end < err.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

std::string PageResponse(std::string_view content) {
  return std::string(kHeader).append(content).append("\r\n");
}

std::string FormResponse() { return PageResponse(kDefaultFormPage); }

std::string SuccessResponse() { return PageResponse(kDefaultSuccessPage); }

// The underscore keeps the program's own file, such as upload.cgi, out of the list.
std::vector<std::string> KeptCopies(const Site& site) { return Entries(site.dir, site.base + "_"); }

std::string KeyOf(const std::string& keptName) {
  // The last underscore is the one before the key, as the base name may hold others:
  // my_box_012345.dat gives 012345.
  const auto underscore = keptName.rfind('_');
  return keptName.substr(underscore + 1, 6);
}

std::string RedirectResponse(const Site& site, std::string_view target,
                             std::string_view encodedName, std::string_view key) {
  std::string encodedKey;
  // The digits 0 to 9 are the bytes 0x30 to 0x39, so "%3" plus the digit is its percent encoding:
  // 42 becomes %34%32. This holds for digits alone; encodedName must arrive already encoded.
  for (char digit : key) encodedKey.append("%3").push_back(digit);
  std::string out(kHeader);
  out.append("<html><head><META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=")
      .append(site.base)
      .append(target)
      .append("?file=")
      .append(encodedName)
      .append("&key=")
      .append(encodedKey)
      .append("\"></head><body></body></html>\r\n");
  return out;
}

std::vector<std::string> TempLeftovers(const Site& site) { return Entries(site.temp, "uldr"); }

std::vector<std::string> MultipartEnv(std::string_view boundary, std::size_t length) {
  // The length is the caller's claim, not measured here, so a test can announce more bytes than it
  // sends.
  return {"REQUEST_METHOD=POST", "CONTENT_TYPE=" + MultipartType(boundary),
          "CONTENT_LENGTH=" + std::to_string(length)};
}

}  // namespace harness
