// The Windows build under wine, when PARCELGATE_WINE_EXE names it; its crash build is
// parcelgate_crash.exe, which the build makes beside it. One wine prefix serves the whole test
// run: made on first use in a temporary directory, its server kept running until the run ends.
// Each site is a folder on its drive C, so that the program's temporary directory is C:\temp of
// that prefix, which leads to the site's own temp folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "tests/harness.h"

namespace harness {
namespace {

fs::path FindTool(std::string_view name) {
  if (const auto found = FindOnPath(name)) return *found;
  throw std::runtime_error("PARCELGATE_WINE_EXE is set but " + std::string(name) +
                           " is not on PATH");
}

// Runs a wine tool to its end with no standard input or output, so that the wine processes it
// leaves running hold no pipe of the caller.
int RunQuietly(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  try {
    pid = Spawn(argv, env, actions);
  } catch (const std::runtime_error&) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A wine prefix of its own, with no display and no prompt to install mono or gecko.
class WinePrefix {
 public:
  WinePrefix() : wine_(FindTool("wine")), wineserver_(FindTool("wineserver")) {
    std::string pattern = (fs::temp_directory_path() / "parcelgate-wine-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
    env_ = {"WINEPREFIX=" + dir_.string(), "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY="};
    if (const char* home = std::getenv("HOME")) env_.push_back(std::string("HOME=") + home);
    // Persistent, so that the prefix's system processes start once; it still ends by itself a
    // minute after the last client should this run die before the destructor.
    RunQuietly({wineserver_.string(), "-p60"}, env_);
    if (RunQuietly({wine_.string(), "wineboot", "-i"}, env_) != 0 ||
        !fs::exists(DriveC() / "windows")) {
      throw std::runtime_error("wineboot failed for " + dir_.string());
    }
  }

  ~WinePrefix() {
    RunQuietly({wineserver_.string(), "-k"}, env_);
    RunQuietly({wineserver_.string(), "-w"}, env_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  fs::path DriveC() const { return dir_ / "drive_c"; }
  const fs::path& wine() const { return wine_; }
  const std::vector<std::string>& env() const { return env_; }

 private:
  fs::path wine_;
  fs::path wineserver_;
  fs::path dir_;
  std::vector<std::string> env_;
};

class WineBuild : public Program {
 public:
  explicit WineBuild(fs::path exe) : exe_(std::move(exe)) {}

  std::string Name() const override { return "wine"; }
  bool IsWindows() const override { return true; }

  using Program::Install;
  // The site's files live under root, which the test removes; C:\sites\site N links to them.
  Site Install(const fs::path& root, std::string_view base, Executable executable) const override {
    RequireTempRoot(root);
    const WinePrefix& wine = Prefix();
    static int count = 0;
    // A blank in the folder name, as in C:\Program Files, makes wine quote the program's name.
    const std::string name = "site " + std::to_string(count++);
    Site site;
    site.base = base;
    site.extension = ".exe";
    site.dir = wine.DriveC() / "sites" / name;
    site.temp = site.dir / "tmp";
    fs::create_directories(root / name / "tmp");
    fs::copy_file(executable == Executable::Crash ? CrashExe() : exe_,
                  root / name / (std::string(base) + site.extension));
    fs::create_directories(site.dir.parent_path());
    fs::create_directory_symlink(root / name, site.dir);
    return site;
  }

  Result Run(const Site& site, const std::vector<std::string>& env, const Input& input,
             const std::vector<std::string>& args) const override {
    const WinePrefix& wine = Prefix();
    PointTempAt(site);
    std::vector<std::string> argv{wine.wine().string(), WindowsPath(site)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> fullEnv = wine.env();
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    return RunProcess(argv, fullEnv, input, site.dir);
  }

  // wine quotes an argument that holds a blank or a tab, so the exact line goes through cmd.
  Result RunCommandLine(const Site& site, std::string_view argumentText) const override {
    const WinePrefix& wine = Prefix();
    PointTempAt(site);
    const std::string dir = "C:\\sites\\" + site.dir.filename().string();
    WriteFile(site.File("run.bat"),
              "@\"" + dir + "\\" + site.base + ".exe\"" + std::string(argumentText) + "\r\n");
    std::vector<std::string> fullEnv = wine.env();
    return RunProcess({wine.wine().string(), "cmd", "/c", dir + "\\run.bat"}, fullEnv, {},
                      site.dir);
  }

  // Sends each connection's records to the site's program started as IIS's FastCGI module starts
  // it, through fastcgi_pipe.exe beside the program; returns the files that hold the answers.
  std::vector<fs::path> TalkFastCgi(const Site& site, const std::vector<std::string>& connections,
                                    bool goneClient) const {
    const WinePrefix& wine = Prefix();
    PointTempAt(site);
    const fs::path helper = exe_.parent_path() / "fastcgi_pipe.exe";
    if (!fs::is_regular_file(helper)) {
      throw std::runtime_error("no fastcgi_pipe.exe beside PARCELGATE_WINE_EXE: " +
                               helper.string());
    }
    std::vector<std::string> argv{wine.wine().string(), helper.string(), WindowsPath(site)};
    if (goneClient) argv.push_back("--gone-client");
    std::vector<fs::path> answers;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const std::string name = "fastcgi-" + std::to_string(i + 1);
      WriteFile(site.File(name + ".records"), connections[i]);
      argv.push_back(name + ".records");  // the helper runs in the site's folder
      argv.push_back(name + ".answers");
      answers.push_back(site.File(name + ".answers"));
    }
    const Result result = RunProcess(argv, wine.env(), {}, site.dir);
    if (result.status != 0) {
      throw std::runtime_error("fastcgi_pipe.exe ended with " + std::to_string(result.status) +
                               ": " + result.err);
    }
    return answers;
  }

 private:
  fs::path CrashExe() const {
    const fs::path crash = exe_.parent_path() / "parcelgate_crash.exe";
    if (!fs::is_regular_file(crash)) {
      throw std::runtime_error("no crash build beside PARCELGATE_WINE_EXE: " + crash.string());
    }
    return crash;
  }

  const WinePrefix& Prefix() const {
    std::call_once(made_, [this] { prefix_ = std::make_unique<WinePrefix>(); });
    return *prefix_;
  }

  // The program's path as Windows sees it: on drive C, or as wine names a path of the host
  // without a drive (\\?\unix\...), which stands for a program started from a share.
  static std::string WindowsPath(const Site& site) {
    const std::string file = site.base + site.extension;
    if (!site.driveless) return "C:\\sites\\" + site.dir.filename().string() + "\\" + file;
    std::string path = "\\\\?\\unix" + fs::canonical(site.dir).string() + "/" + file;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  }

  // C:\temp of the prefix is a link to the temp folder of the site that runs, so that every site
  // has a temporary directory of its own as natively; with that folder gone, C:\temp is missing.
  void PointTempAt(const Site& site) const {
    const std::lock_guard<std::mutex> lock(pointing_);
    const fs::path link = Prefix().DriveC() / "temp";
    std::error_code ec;
    if (fs::is_symlink(link) && fs::read_symlink(link, ec) == site.temp && fs::exists(site.temp)) {
      return;
    }
    fs::remove_all(link);
    if (fs::exists(site.temp)) fs::create_directory_symlink(site.temp, link);
  }

  fs::path exe_;
  mutable std::mutex pointing_;
  mutable std::once_flag made_;
  mutable std::unique_ptr<WinePrefix> prefix_;
};

}  // namespace

std::vector<fs::path> WineFastCgiAnswers(const Program& program, const Site& site,
                                         const std::vector<std::string>& connections,
                                         bool goneClient) {
  const auto* wine = dynamic_cast<const WineBuild*>(&program);
  if (!wine) throw std::logic_error("WineFastCgiAnswers needs the wine build");
  return wine->TalkFastCgi(site, connections, goneClient);
}

std::shared_ptr<Program> WineProgram() {
  const char* exe = std::getenv("PARCELGATE_WINE_EXE");
  if (!exe || !*exe) return nullptr;
  if (!fs::is_regular_file(exe)) {
    throw std::runtime_error("PARCELGATE_WINE_EXE names no file: " + std::string(exe));
  }
  return std::make_shared<WineBuild>(fs::absolute(exe));
}

}  // namespace harness
