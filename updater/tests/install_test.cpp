// The installation on Linux: the helper's arguments, the hand-off to the
// helper, the helper's sequence and the privileged installer's checks, with
// stand-ins for pkexec, apt-get and the program (nothing is installed).
#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "deb_fixture.hpp"
#include "minisign_fixture.hpp"
#include "qev/updater/privileged.hpp"
#include "qev/updater/transport.hpp"
#include "qev/updater/update.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::updater {
namespace {

namespace fs = std::filesystem;
using testing::await_file;
using testing::fresh_dir;
using testing::read_file;
using testing::script;

// EXPECT is used because an ASSERT can't return from a function that has a result. A failed append
// is still reported in the calling test.
DownloadedPackage package_of(const std::string& bytes) {
  auto p = DownloadedPackage::create({}).value();
  EXPECT_TRUE(p.append(tavro::support::as_bytes(bytes)).ok());
  return p;
}

// The newline at the end adds no empty entry: "a\nb\n" gives two lines. An argument that itself
// held a newline would come out as two, so the tests avoid such arguments.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The writer and the reader of the helper's command line must agree exactly, as the helper acts on
// paths and a process id taken from it. One valid request goes through both, then altered copies
// have to be refused.
TEST(HelperArguments, ReadBackExactlyAndRefuseAnythingElse) {
  HelperRequest r{4242,
                  "/tmp/f",
                  "/tmp/f/p.deb",
                  "/tmp/f/p.deb.sig",
                  "2.0.0",
                  "/usr/bin/pkexec",
                  "/usr/lib/qev/qev-update-install",
                  "/usr/bin/qev",
                  false,
                  {"--background", "qev://room/A B"}};
  const auto argv = helper_arguments("/usr/lib/qev/qev-update-helper", r);
  HelperRequest back;
  ASSERT_TRUE(read_helper_arguments(argv, back));
  // Writing the request again and comparing the whole list covers each argument at once, including
  // the launch argument with a space, which has to remain one element.
  EXPECT_EQ(helper_arguments("/usr/lib/qev/qev-update-helper", back), argv);
  EXPECT_FALSE(back.restart);

  // Works on a copy, so each case differs from the valid list in one place. Element 0 is the
  // helper itself, followed by flags and values in turn: 1 is --wait-pid, 2 its value, 3 --folder,
  // 4 its value.
  auto changed = [&](std::size_t i, std::string v) {
    auto a = argv;
    a[i] = std::move(v);
    return a;
  };
  // Erases a flag together with its value, so the rest is still well paired and only the absence
  // can be the reason to refuse. `without(5)` drops --package and its path.
  auto without = [&](std::size_t i) {
    auto a = argv;
    a.erase(a.begin() + static_cast<std::ptrdiff_t>(i),
            a.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    return a;
  };
  const std::vector<std::vector<std::string>> refused = {
      changed(2, "0"),
      changed(2, "12x"),
      changed(4, "relative/folder"),
      changed(11, "pkexec"),
      changed(17, "yes"),
      changed(3, "--wait-pid"),
      changed(1, "--unknown"),
      without(5),
      std::vector<std::string>(argv.begin(), argv.begin() + 18)};  // no "--"
  for (std::size_t i = 0; i < refused.size(); ++i) {
    HelperRequest out;
    EXPECT_FALSE(read_helper_arguments(refused[i], out)) << "case " << i;
  }
}

TEST(Install, RefusesWhatIsNotADebianPackage) {
  // Nothing at all, an archive mark with no member, a different file type, and an archive whose
  // first member is not debian-binary. The length 4 is given because the text ends in a zero byte,
  // which the plain constructor would take as the end and drop.
  for (const std::string& bytes :
       {std::string(), std::string("!<arch>\n"), std::string("MZ\x90\x00", 4),
        std::string("!<arch>\ncontrol.tar.gz ")}) {
    Update u;
    bool hook = false;
    u.on_before_exit = [&] { hook = true; };
    auto r = u.install(package_of(bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(text(r.error()), "invalid updater binary format");
    // A refused package leaves the program running, so its clean-up before exit must not have
    // happened.
    EXPECT_FALSE(hook);
  }
}

class InstallHandOff : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("install-hand-off");
    rec_ = dir_ / "rec";
    fs::create_directories(rec_);
    // The script collects its arguments in args.tmp and renames it to args as its last step. A
    // test that sees args can therefore read the package, the signature and the folder mode
    // without a further wait.
    helper_ = script(dir_ / "helper", "out='" + rec_.string() + R"('
for a in "$@"; do printf '%s\n' "$a"; done > "$out/args.tmp"
while [ $# -gt 0 ]; do
  case "$1" in
    --package) cp "$2" "$out/package" ;;
    --signature) cp "$2" "$out/signature" ;;
    --folder) stat -c %a "$2" > "$out/folder-mode" ;;
  esac
  shift
done
mv "$out/args.tmp" "$out/args"
)");
    u_.app_name = "qev";
    u_.version = "2.0.0";
    u_.signature = "c2lnbmF0dXJl";
    u_.program_path = "/usr/bin/qev";
    // The first entry is the program's own path, as in argv; the helper must get only the two
    // after it.
    u_.launch_args = {"/usr/bin/qev", "--background", "qev://room/ABC"};
    u_.install_settings.helper = helper_;
    u_.install_settings.runner = "/usr/bin/pkexec";
    u_.install_settings.installer = "/usr/lib/qev/qev-update-install";
    u_.install_settings.temp_folder = dir_;
    u_.install_settings.exit_process = [this](int code) { exits_.push_back(code); };
    u_.on_before_exit = [this] { std::ofstream(rec_ / "hook") << "ran"; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, rec_, helper_;
  Update u_;
  std::vector<int> exits_;
};

TEST_F(InstallHandOff, WritesAPrivateFolderRunsTheHookStartsTheHelperAndExits) {
  // Begins like a real package, with the archive mark and the debian-binary member, which is all
  // install() needs here; the rest is filler to compare byte for byte.
  const std::string deb = "!<arch>\ndebian-binary   " + std::string(3000, 'd');
  ASSERT_TRUE(u_.install(package_of(deb)).ok());
  EXPECT_EQ(exits_, std::vector<int>{0});
  ASSERT_TRUE(await_file(rec_ / "args"));

  fs::path folder;
  // The folder also holds `rec` and the helper script, so the update folder is picked by its
  // prefix.
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().starts_with("qev-2.0.0-updater-")) folder = e.path();
  ASSERT_FALSE(folder.empty());
  // The name ends in six characters that differ between attempts, as in qev-2.0.0-updater-abc123.
  EXPECT_EQ(folder.filename().string().size(), std::string("qev-2.0.0-updater-").size() + 6);
  const fs::path pkg = folder / "qev-2.0.0-installer.deb";
  const fs::path sig = folder / "qev-2.0.0-installer.deb.sig";
  // Order counts as well as content, since the helper reads these by position. The process to wait
  // for is the one that called install(), here the test itself.
  EXPECT_EQ(lines(read_file(rec_ / "args")),
            (std::vector<std::string>{"--wait-pid",
                                      std::to_string(::getpid()),
                                      "--folder",
                                      folder.string(),
                                      "--package",
                                      pkg.string(),
                                      "--signature",
                                      sig.string(),
                                      "--version",
                                      "2.0.0",
                                      "--runner",
                                      "/usr/bin/pkexec",
                                      "--installer",
                                      "/usr/lib/qev/qev-update-install",
                                      "--program",
                                      "/usr/bin/qev",
                                      "--restart",
                                      "1",
                                      "--",
                                      "--background",
                                      "qev://room/ABC"}));
  EXPECT_EQ(read_file(rec_ / "package"), deb);
  EXPECT_EQ(read_file(rec_ / "signature"), "c2lnbmF0dXJl");
  // The mode as the helper saw it: the folder is closed to other users by the time the helper
  // starts. The newline comes from stat.
  EXPECT_EQ(read_file(rec_ / "folder-mode"), "700\n");
  EXPECT_EQ(fs::status(pkg).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::exists(rec_ / "hook"));

  // A second attempt makes a new folder.
  fs::remove(rec_ / "args");
  // The old args file was removed just above, so the wait below can end only through the second
  // helper.
  ASSERT_TRUE(u_.install(package_of(deb)).ok());
  ASSERT_TRUE(await_file(rec_ / "args"));
  int folders = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    folders += e.path().filename().string().starts_with("qev-");
  EXPECT_EQ(folders, 2);
}

TEST_F(InstallHandOff, AHelperThatCannotStartIsAnErrorAndTheProgramGoesOnUncleaned) {
  // The failed start has to reach install() as an error before it runs the hook or exits.
  // Otherwise the program would end with nobody left to install the update or start it again.
  u_.install_settings.helper = dir_ / "missing-helper";
  auto r = u_.install(package_of("!<arch>\ndebian-binary   x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, UpdaterErrorKind::Io);
  EXPECT_TRUE(exits_.empty());
  EXPECT_FALSE(fs::exists(rec_ / "hook"));  // the clean-up runs only once the helper runs
}

// The real helper program with a stand-in for pkexec and for the program it restarts.
TEST(UpdateHelper, InstallsThenRelaunchesWithTheLaunchArgumentsOrTheFailureFlag) {
  struct Case {
    int runner_status;
    bool restart;
    bool relaunched;
    std::vector<std::string> relaunch_args;
    bool folder_kept;
  };
  // Success removes the folder and relaunches only if a restart was asked for. Failure keeps the
  // folder and relaunches with --update-failed added, even when `restart` is false as in the third
  // case, so that the user is not left without the program.
  const Case cases[] = {
      {0, true, true, {"--background", "qev://room/A B"}, false},
      {126,
       true,
       true,
       {"--background", "qev://room/A B", "--update-failed"},
       true},  // prompt dismissed
      {1, false, true, {"--background", "qev://room/A B", "--update-failed"}, true},
      {0, false, false, {}, false},
  };
  for (const Case& c : cases) {
    const auto dir = fresh_dir("update-helper");
    const auto folder = dir / "qev-2.0.0-updater-abcdef";
    fs::create_directories(folder);
    std::ofstream(folder / "p.deb") << "deb";
    // Records its arguments one per line and ends with the wanted status, in place of asking for a
    // password and installing.
    const auto runner =
        script(dir / "pkexec", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   (dir / "runner-args").string() + "'\nexit " +
                                   std::to_string(c.runner_status) + "\n");
    // The relaunched program runs detached, so it writes to a temporary name and renames it; the
    // test then can't read a half-written list.
    const auto program = script(dir / "qev", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                                 (dir / "relaunch.tmp").string() + "'\nmv '" +
                                                 (dir / "relaunch.tmp").string() + "' '" +
                                                 (dir / "relaunch").string() + "'\n");
    // A process that has already ended: the helper goes on at once.
    auto gone = spawn_detached({"/bin/true"}).value();
    // p.deb.sig is never created: the helper only passes its path on, and reading it is left to
    // the installer.
    HelperRequest r{gone,
                    folder,
                    folder / "p.deb",
                    folder / "p.deb.sig",
                    "2.0.0",
                    runner,
                    "/usr/lib/qev/qev-update-install",
                    program,
                    c.restart,
                    {"--background", "qev://room/A B"}};
    // Once the helper has ended, the runner has ended too, so runner-args can be read at once.
    // Only the relaunched program needs a wait.
    auto status = run_and_wait(helper_arguments(QEV_UPDATE_HELPER_TOOL, r));
    ASSERT_TRUE(status.ok());
    // Any failure of the runner becomes 1: both 126 and 1 are reported that way.
    EXPECT_EQ(*status, c.runner_status == 0 ? 0 : 1);
    // The runner gets the installer, the package, the signature and the version in this order. The
    // program path and its launch arguments stay with the helper and do not reach the privileged
    // side.
    EXPECT_EQ(
        lines(read_file(dir / "runner-args")),
        (std::vector<std::string>{"/usr/lib/qev/qev-update-install", (folder / "p.deb").string(),
                                  (folder / "p.deb.sig").string(), "2.0.0"}));
    if (c.relaunched) {
      ASSERT_TRUE(await_file(dir / "relaunch"));
      EXPECT_EQ(lines(read_file(dir / "relaunch")), c.relaunch_args);
    } else {
      EXPECT_FALSE(fs::exists(dir / "relaunch"));
    }
    EXPECT_EQ(fs::exists(folder), c.folder_kept);
    fs::remove_all(dir);
  }
}

// The whole hand-off with a real exit: a child process installs and ends, the
// real helper waits for it, runs a stand-in for pkexec and relaunches.
TEST(InstallChain, TheProgramExitsTheHelperInstallsAndRelaunches) {
  // Status 0 is an installation that worked, 126 a dismissed prompt.
  for (const int status : {0, 126}) {
    const auto dir = fresh_dir("install-chain");
    const auto rec = dir / "rec";
    fs::create_directories(rec);
    // Here $1 is the installer, $2 the package and $3 the signature. Both files are copied because
    // the helper removes their folder after a success, before the test could look at them.
    const auto runner =
        script(dir / "pkexec", "cp \"$2\" '" + (rec / "package").string() + "'\ncp \"$3\" '" +
                                   (rec / "signature").string() + "'\nprintf '%s\\n' \"$@\" > '" +
                                   (rec / "runner-args").string() + "'\nexit " +
                                   std::to_string(status) + "\n");
    const auto program =
        script(dir / "qev", "printf '%s\\n' \"$@\" > '" + (rec / "relaunch.tmp").string() +
                                "'\nmv '" + (rec / "relaunch.tmp").string() + "' '" +
                                (rec / "relaunch").string() + "'\n");
    const std::string deb = "!<arch>\ndebian-binary   " + std::string(5000, 'z');
    // A child process is needed because install() keeps its default exit here and really ends the
    // process that calls it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sets no exit function and uses no test macros. If install() returns, nothing was
    // handed off and _exit(3) reports it without running the test program's own exit work; the
    // parent expects 0.
    if (child == 0) {
      Update u;
      u.app_name = "qev";
      u.version = "2.0.0";
      u.signature = "c2ln";
      u.program_path = program;
      u.launch_args = {program.string(), "--background"};
      u.install_settings.helper = QEV_UPDATE_HELPER_TOOL;
      u.install_settings.runner = runner;
      u.install_settings.installer = "/usr/lib/qev/qev-update-install";
      u.install_settings.temp_folder = dir;
      (void)u.install(package_of(deb));  // ends the process with 0 once the helper runs
      ::_exit(3);
    }
    int child_status = 0;
    // This also reaps the child. Until then its process id would still exist as a zombie while the
    // helper waits for that id to go.
    ASSERT_EQ(::waitpid(child, &child_status, 0), child);
    ASSERT_TRUE(WIFEXITED(child_status));
    EXPECT_EQ(WEXITSTATUS(child_status), 0);
    // The relaunch is the last step of the chain, so package, signature and runner-args are
    // complete once this file exists.
    ASSERT_TRUE(await_file(rec / "relaunch"));
    EXPECT_EQ(read_file(rec / "package"), deb);
    EXPECT_EQ(read_file(rec / "signature"), "c2ln");
    EXPECT_EQ(lines(read_file(rec / "runner-args"))[0], "/usr/lib/qev/qev-update-install");
    const std::vector<std::string> relaunched =
        status == 0 ? std::vector<std::string>{"--background"}
                    : std::vector<std::string>{"--background", "--update-failed"};
    EXPECT_EQ(lines(read_file(rec / "relaunch")), relaunched);
    int folders = 0;
    for (const auto& e : fs::directory_iterator(dir))
      folders += e.path().filename().string().starts_with("qev-2.0.0-");
    EXPECT_EQ(folders, status == 0 ? 0 : 1)
        << "the folder goes only after a successful installation";
    fs::remove_all(dir);
  }
}

// Calls install_verified_package directly, with a key of its own, a work folder under the test's
// folder and a function in place of apt-get. No root rights are needed and each command it would
// run is recorded.
class PrivilegedInstall : public ::testing::Test {
 protected:
  static testing::MinisignKeys& keys() {
    static testing::MinisignKeys k("privileged-install");
    return k;
  }
  void SetUp() override {
    // Resolved first, so that a temporary folder which is itself reached through a link does not
    // affect the path.
    dir_ = fs::canonical(fresh_dir("privileged-install"));
    fs::permissions(dir_, fs::perms::owner_all);  // the caller's private folder
    fs::create_directories(dir_ / "work");
    settings_.pubkey = keys().pubkey_base64();
    settings_.architecture = "amd64";
    settings_.work_root = dir_ / "work";
    settings_.max_package_bytes = 1 << 20;
    // Reads update.deb during the call, since the private copy is deleted before
    // install_verified_package returns. The returned status plays the part of apt-get's exit code.
    settings_.run = [this](const std::vector<std::string>& argv,
                           const fs::path& cwd) -> tavro::support::Result<int, std::string> {
      calls_.push_back(argv);
      copied_ = read_file(cwd / "update.deb");
      return apt_status_;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  tavro::support::Result<void, std::string> install(const std::string& bytes,
                                                    const std::string& sig_b64,
                                                    const std::string& version = "2.0.0") {
    // Each stream is a temporary that closes at the end of its statement, so both files are
    // complete on disk before the installer opens them.
    std::ofstream(dir_ / "p.deb", std::ios::binary | std::ios::trunc) << bytes;
    std::ofstream(dir_ / "p.sig", std::ios::trunc) << sig_b64;
    return install_verified_package(dir_ / "p.deb", dir_ / "p.sig", version, settings_);
  }

  fs::path dir_;
  PrivilegedSettings settings_;
  std::vector<std::vector<std::string>> calls_;
  std::string copied_;
  int apt_status_ = 0;
};

// A correct package has to reach the package manager exactly once, and a failure of the package
// manager has to come back as an error with its status.
TEST_F(PrivilegedInstall, InstallsOnlyASignedPackageOfThisNameAndArchitecture) {
  const std::string deb = testing::make_deb(dir_, "qev", "2.0.0", "amd64");
  ASSERT_TRUE(install(deb, keys().sign(deb, "version:2.0.0")).ok());
  ASSERT_EQ(calls_.size(), 1u);
  // The "./" makes apt-get take the argument as a file in the current folder and not as the name
  // of a package to look up.
  EXPECT_EQ(calls_[0],
            (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y", "./update.deb"}));
  // What the package manager would read is byte for byte what was signed.
  EXPECT_EQ(copied_, deb);
  EXPECT_TRUE(fs::is_empty(dir_ / "work"));  // its own copy is gone afterwards

  // The package and signature are good again, so the error can come only from the status of
  // apt-get.
  apt_status_ = 100;
  auto failed = install(deb, keys().sign(deb, "version:2.0.0"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "apt-get ended with status 100");
}

TEST_F(PrivilegedInstall, RefusedBeforeThePackageManagerRuns) {
  // A second key pair: its signatures are well formed, but its public key is not the one in the
  // settings.
  testing::MinisignKeys other("privileged-other");
  const std::string deb = testing::make_deb(dir_, "qev", "2.0.0", "amd64");
  std::string tampered = deb;
  // Flips one bit near the end. Size and archive header stay as they were, so the signature check
  // has to notice it.
  tampered[tampered.size() - 10] ^= 1;
  // This package and the next one are signed with the right key, so they pass the signature check
  // and must be refused for the name or architecture they declare.
  const std::string other_name = testing::make_deb(dir_, "qev-tools", "2.0.0", "amd64");
  const std::string other_arch = testing::make_deb(dir_, "qev", "2.0.0", "arm64");
  // An empty `error_start` fits any message, so those cases require only that the installation is
  // refused.
  struct Case {
    const char* what;
    std::string bytes, sig, version, error_start;
  };
  const Case cases[] = {
      {"tampered", tampered, keys().sign(deb, "version:2.0.0"), "2.0.0",
       "signature verification failed"},
      {"other key", deb, other.sign(deb, "version:2.0.0"), "2.0.0", ""},
      {"other version", deb, keys().sign(deb, "version:1.0.0"), "2.0.0", ""},
      {"other package", other_name, keys().sign(other_name, "version:2.0.0"), "2.0.0",
       "the package is qev-tools, not qev"},
      {"other arch", other_arch, keys().sign(other_arch, "version:2.0.0"), "2.0.0",
       "the package is built for arm64, not amd64"},
      {"not a package", "MZ" + std::string(100, 'x'),
       keys().sign("MZ" + std::string(100, 'x'), "version:2.0.0"), "2.0.0", "not a Debian package"},
  };
  for (const Case& c : cases) {
    // install() overwrites p.deb and p.sig each time, so nothing is carried over from the case
    // before.
    auto r = install(c.bytes, c.sig, c.version);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.what << ": " << r.error();
  }
  // Calls add up over the whole loop, so one check afterwards shows that none of the cases reached
  // the package manager. The work folder must be empty after refusals as well.
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "work"));

  // One byte less than the package needs. The signature is valid, so size is the only reason left
  // to refuse.
  settings_.max_package_bytes = deb.size() - 1;
  auto big = install(deb, keys().sign(deb, "version:2.0.0"));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.error().ends_with("larger than the package limit"));
}

// The installer program itself, run as root (in a user namespace of its own
// when the test is not root) on files of a caller whose folder it must trust.
class InstallerProgram : public ::testing::Test {
 protected:
  // A status of -1 remains when the installer had to be stopped, and it equals none of the
  // expected values.
  struct Run {
    int status = -1;
    std::string err;
  };

  void SetUp() override {
    // `unshare -Ur` makes the current user root inside a new user namespace. A command that can't
    // be started counts as 1 and so also leads to the skip.
    root_ = ::geteuid() == 0;
    if (!root_ && run_and_wait({"/usr/bin/unshare", "-Ur", "/bin/true"}).value_or(1) != 0)
      GTEST_SKIP() << "neither root nor a user namespace";
    // As root the caller is another user; in a namespace of one user it is root itself.
    caller_ = root_ ? 4242 : 0;
    // Resolved because a link in the middle of the path is itself a reason for refusal; a linked
    // temporary folder would otherwise fail every case for the wrong reason.
    base_ = fs::canonical(fresh_dir("installer-program"));
    folder_ = base_ / "qev-2.0.0-updater-abc123";
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    // Starts like a package and comes with a text that is no signature. Such files pass the checks
    // on folder and file and are refused only for their content.
    put(folder_ / "p.deb", "!<arch>\ndebian-binary   not really a package");
    put(folder_ / "p.sig", "c2ln");
    give(folder_);
  }
  void TearDown() override {
    // After a skip in SetUp `base_` is still empty, and there is nothing to remove.
    if (!base_.empty()) fs::remove_all(base_);
  }

  // The mode is set after writing because a new file's mode depends on the umask and an existing
  // file keeps its old one. Ownership comes last.
  void put(const fs::path& p, const std::string& bytes, mode_t mode = 0600) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), mode);
    give(p);
  }
  // Owner 0 stands for the caller. lchown changes a link itself and not its target. Without root
  // this does nothing, since all files already belong to the single user there.
  void give(const fs::path& p, uid_t owner = 0) {
    if (root_) ASSERT_EQ(::lchown(p.c_str(), owner ? owner : caller_, owner ? owner : caller_), 0);
  }

  // Runs the installer with its standard error captured; a run that does not
  // end within a minute (a FIFO that blocks its open) is stopped and fails.
  Run install(const fs::path& package, const fs::path& signature) {
    const fs::path err_file = base_ / "stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Standard error goes to a file so that the message can be compared exactly, and PKEXEC_UID
      // tells the installer whose files it should accept, as pkexec would.
      const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      ::setenv("PKEXEC_UID", std::to_string(caller_).c_str(), 1);
      std::vector<std::string> args{QEV_UPDATE_INSTALL_TOOL, package.string(), signature.string(),
                                    "2.0.0"};
      if (!root_) args.insert(args.begin(), {"/usr/bin/unshare", "-Ur"});
      // The pointers are taken only after the insert above, which moves the strings and would
      // leave earlier pointers dangling. execv needs the null at the end.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    Run r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    // With WNOHANG, 0 means that the child is still running, so the loop can watch the time
    // instead of blocking with it.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the installer hung on " << package;
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A run ended by a signal shows as 128 plus its number, as in a shell: signal 9 gives 137,
    // which can't be mistaken for the expected 1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = read_file(err_file);
    return r;
  }

  bool root_ = false;
  uid_t caller_ = 0;
  fs::path base_, folder_;
};

TEST_F(InstallerProgram, TrustsOnlyTheCallersPrivateFolder) {
  // One message for every refusal of the folder, so that a caller can't learn from it which check
  // failed or whether a path exists.
  const std::string refused =
      "qev-update-install: the update files are not in a private folder of the caller\n";
  const fs::path sig = folder_ / "p.sig";
  // Leads to the good folder, so only the way there is wrong.
  fs::create_directory_symlink(folder_, base_ / "via-link");
  fs::create_directories(base_ / "elsewhere");
  // Private and owned by the caller like the first folder. The case with two folders can then fail
  // only because the files are not together.
  give(base_ / "elsewhere");
  ::chmod((base_ / "elsewhere").c_str(), 0700);
  put(base_ / "elsewhere" / "p.sig", "c2ln");
  struct Case {
    const char* what;
    fs::path package, signature;
  };
  // Each case breaks one rule about the path. The one with ".." leads back to the very same good
  // folder and is refused all the same, so the form of the path counts and not just where it ends.
  const Case cases[] = {
      {"a link in the middle of the path", base_ / "via-link" / "p.deb",
       base_ / "via-link" / "p.sig"},
      {"a relative path", "p.deb", "p.sig"},
      {"a path through ..", folder_ / ".." / folder_.filename() / "p.deb", sig},
      {"files in two folders", folder_ / "p.deb", base_ / "elsewhere" / "p.sig"},
      {"a missing folder", base_ / "missing" / "p.deb", base_ / "missing" / "p.sig"},
  };
  for (const Case& c : cases) {
    const Run r = install(c.package, c.signature);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, refused) << c.what;
  }
  ::chmod(folder_.c_str(), 0750);
  // Mode 0750 lets the group in, which is enough to refuse; the mode is put back right after so
  // that the next checks start from a good folder.
  EXPECT_EQ(install(folder_ / "p.deb", sig).err, refused) << "a folder others may enter";
  ::chmod(folder_.c_str(), 0700);
  if (!root_) return;  // the rest needs a second user
  // User 4243 is neither root nor the caller 4242, and the mode is still 0700, so ownership alone
  // decides.
  give(folder_, 4243);
  EXPECT_EQ(install(folder_ / "p.deb", sig).err, refused) << "another user's folder";
  // A folder the caller cannot enter: names in it exist or not, the answer is the same.
  const fs::path secret = base_ / "secret";
  // Created by root and not given away, so the caller can't enter `secret`, although the file put
  // below it belongs to the caller.
  fs::create_directories(secret / "private");
  ::chmod(secret.c_str(), 0700);
  put(secret / "private" / "p.deb", "x");
  // A missing folder, an existing file and a missing file behind the closed folder have to give
  // the same answer; a difference would tell the caller what is in there.
  EXPECT_EQ(install(secret / "missing" / "p.deb", secret / "missing" / "p.sig").err, refused);
  EXPECT_EQ(install(secret / "private" / "p.deb", secret / "private" / "p.sig").err, refused);
  EXPECT_EQ(install(secret / "p.deb", secret / "p.sig").err, refused);
}

TEST_F(InstallerProgram, ChecksEachFileOnItsDescriptorBeforeReading) {
  const fs::path deb = folder_ / "p.deb", sig = folder_ / "p.sig";
  const std::string prefix = "qev-update-install: " + deb.string() + ": ";
  // `make` builds the bad file just before its run. An empty `error` means that only the start of
  // the message is compared, and `of_signature` says that the message must name the signature file
  // instead of the package.
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string error;
    bool needs_root = false;
    bool of_signature = false;
  };
  const fs::path outside = base_ / "outside";
  // Each case puts something else in place of p.deb inside a good folder. The link to p.sig points
  // at an acceptable file, so it is refused for being a link.
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(deb.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", deb); }, "not a regular file"},
      {"a link to a file", [&] { fs::create_symlink(sig, deb); }, "not a regular file"},
      // Refused on its descriptor, or already at the open on a nodev mount.
      {"a device node",
       [&] { ASSERT_EQ(::mknod(deb.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0); }, "", true},
      {"a second name of a root file",
       [&] {
         // The hard link gives this file two names, so its link count is 2 and it could be reached
         // from outside the private folder.
         std::ofstream(outside) << "root's own";
         ::chmod(outside.c_str(), 0600);
         fs::create_hard_link(outside, deb);
       },
       "has other names or is writable by others"},
      {"writable by the group", [&] { put(deb, "!<arch>\n", 0620); },
       "has other names or is writable by others"},
      {"another user's file", [&] { put(deb, "!<arch>\n"), give(deb, 4243); },
       "not the caller's file", true},
      {"over the package limit",
       [&] {
         put(deb, "");
         // Grows the empty file to the limit plus one byte, 1073741825 with a limit of 1 GiB. The
         // file is sparse, so the test neither writes nor fills that space.
         ASSERT_EQ(::truncate(deb.c_str(), static_cast<off_t>(build_max_package_bytes()) + 1), 0);
       },
       "larger than the package limit"},
      {"a signature over its 64 KiB",
       [&] {
         // The package is small and regular, so the refusal has to come from the signature file,
         // which at 65537 bytes is one over its own limit.
         put(deb, "!<arch>\n");
         put(sig, std::string(64 * 1024 + 1, 'c'));
       },
       "larger than the package limit", false, true},
  };
  for (const Case& c : cases) {
    // Device nodes and files of a second user can't be made without real root.
    if (c.needs_root && !root_) continue;
    // Removing a link removes only the link, so /dev/zero and p.sig stay. A name that is not there
    // is no error.
    fs::remove(deb);
    fs::remove(outside);
    c.make();
    const Run r = install(deb, sig);
    // The message starts with the path of the file that was refused, which shows that the right
    // one of the two was checked.
    const std::string shown =
        c.of_signature ? "qev-update-install: " + sig.string() + ": " : prefix;
    EXPECT_EQ(r.status, 1) << c.what;
    if (c.error.empty())
      EXPECT_TRUE(r.err.starts_with(shown)) << c.what << ": " << r.err;
    else
      EXPECT_EQ(r.err, shown + c.error + "\n") << c.what;
  }
  // At the limit it is read, and refused for what it holds.
  put(deb, "!<arch>\ndebian-binary   not really a package");
  // Exactly 65536 bytes, so the limit itself is allowed. The message is now about the content,
  // which shows that the size check let it pass. Writing it also replaces the oversized file left
  // by the last case.
  put(sig, std::string(64 * 1024, 'c'));
  EXPECT_EQ(install(deb, sig).err,
            "qev-update-install: the signature file is not a minisign signature\n");
}

// The installer runs as root and its errors go back to the caller, so text read from the file must
// not appear in them.
TEST_F(InstallerProgram, NeverShowsWhatTheSignatureFileHolds) {
  // Base64 of bytes that are not UTF-8: the verification refuses it with an
  // error that carries the text it was given.
  const std::string secret = "\xff\xfe secret line of some file";
  const std::string b64 = tavro::support::base64_encode(tavro::support::as_bytes(secret));
  // Replaces only the signature; the folder and package from SetUp remain good, so the run gets as
  // far as reading this text.
  put(folder_ / "p.sig", b64);
  const Run r = install(folder_ / "p.deb", folder_ / "p.sig");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qev-update-install: the signature file is not a minisign signature\n");
  // Already implied by the exact message above, but stated separately so that the rule still holds
  // if the wording changes.
  EXPECT_EQ(r.err.find(b64), std::string::npos);
}

}  // namespace
}  // namespace qev::updater
