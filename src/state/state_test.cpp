/*
 * Exercises loading, saving, locating and locking of the state against real files in a scratch
 * directory. The fixture points BRENVO_PROXY_HOME into that directory, and the tests then compare
 * exact bytes, directory listings and error messages. What differs between Windows and POSIX
 * (location variables, expected paths, error wording, ways to provoke a failed write) is chosen
 * once near the top, so that most test bodies are shared. Since the environment and the working
 * directory belong to the whole process, tests that change them rely on their being put back
 * before the next one runs.
 */
#include "state/state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "environment.h"
#include "state/file.h"
#include "state/instance.h"
#include "state/platform.h"
#include "wine.h"

#ifdef _WIN32
#include <io.h>
#endif

namespace brenvo::state {
namespace {

namespace fs = std::filesystem;

// The exact bytes Save must produce for kTwoTargets: two-space indent, keys in this order, a final
// newline, and no "name" key for the second target, whose name is empty.
constexpr const char* kTwoTargetsFile =
    "{\n"
    "  \"controlPort\": 51234,\n"
    "  \"targets\": [\n"
    "    {\n"
    "      \"hostname\": \"abcdefghijklmnopqrstuvwx.tcp.example\",\n"
    "      \"name\": \"heap\",\n"
    "      \"localPort\": 13370\n"
    "    },\n"
    "    {\n"
    "      \"hostname\": \"a1b2c3d4e5f6g7h8i9j0k1l2-8080.tcp.example\",\n"
    "      \"localPort\": 13371\n"
    "    }\n"
    "  ]\n"
    "}\n";

// An empty list still gets its key, with both brackets on one line.
constexpr const char* kNoTargetsFile =
    "{\n"
    "  \"controlPort\": 51234,\n"
    "  \"targets\": []\n"
    "}\n";

const State kTwoTargets{51234,
                        {{"abcdefghijklmnopqrstuvwx.tcp.example", "heap", 13370},
                         {"a1b2c3d4e5f6g7h8i9j0k1l2-8080.tcp.example", "", 13371}}};

// Binary mode keeps the Windows runtime from turning "\r\n" into "\n", which would hide a
// difference in the bytes on disk.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Opening the stream truncates an existing file, so the content given here is all the file holds
// afterwards.
void writeAll(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A set, because directory iteration has no specified order and the tests compare whole listings.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// create_directory returns false when the directory already exists, and the loop then draws
// another number; other failures throw.
fs::path makeTempDir() {
  std::random_device random;
  for (;;) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("state_test.{:08x}", random());
    if (fs::create_directory(dir)) return dir;
  }
}

// One environment variable of a case: a value, or unset.
using Variable = std::pair<std::string, std::optional<std::string>>;

// Dir must return `dir` exactly as the environment spells it, while `path` is the cleaned form
// with the file name added.
struct LocateCase {
  std::string name;
  std::vector<Variable> env;
  std::string dir;    // empty: Dir must fail with `error`
  std::string path;
  std::string error = {};
};

// A descriptor on which writing fails, with the cause the failure must name.
struct UnwritableFile {
  platform::File file;
  std::string cause;
};

#ifdef _WIN32
// The fixture saves and restores just these, so a variable that a case below sets or unsets has to
// be listed here.
const std::vector<std::string> kLocationVariables = {"BRENVO_PROXY_HOME", "AppData"};

// A case that names only one variable leaves the other as the previous case set it. In the share
// case the volume is \\host\share; the ".." after it has no part to remove and is dropped, which
// leaves \\host\share\x.
std::vector<LocateCase> locateCases() {
  const std::string unset_error = "locate config directory: %AppData% is not defined";
  return {
      {"home kept unchanged", {{"BRENVO_PROXY_HOME", "C:\\srv\\\\x\\.\\y\\"}, {"AppData", "C:\\ad"}},
       "C:\\srv\\\\x\\.\\y\\", "C:\\srv\\x\\y\\state.json"},
      {"forward slashes", {{"BRENVO_PROXY_HOME", "C:/srv/x/"}}, "C:/srv/x/", "C:\\srv\\x\\state.json"},
      {"relative home", {{"BRENVO_PROXY_HOME", "rel\\..\\other"}}, "rel\\..\\other", "other\\state.json"},
      {"no climbing above a share", {{"BRENVO_PROXY_HOME", "\\\\host\\share\\..\\x"}}, "\\\\host\\share\\..\\x",
       "\\\\host\\share\\x\\state.json"},
      {"empty home is unset", {{"BRENVO_PROXY_HOME", ""}, {"AppData", "C:\\Users\\u\\AppData\\Roaming\\"}},
       "C:\\Users\\u\\AppData\\Roaming\\brenvo-proxy", "C:\\Users\\u\\AppData\\Roaming\\brenvo-proxy\\state.json"},
      {"unset home", {{"BRENVO_PROXY_HOME", std::nullopt}, {"AppData", "C:\\ad"}}, "C:\\ad\\brenvo-proxy",
       "C:\\ad\\brenvo-proxy\\state.json"},
      {"no AppData", {{"BRENVO_PROXY_HOME", std::nullopt}, {"AppData", std::nullopt}}, "", "", unset_error},
      {"empty AppData", {{"BRENVO_PROXY_HOME", ""}, {"AppData", ""}}, "", "", unset_error},
  };
}

// Reading a directory is refused like any other file the user may not open.
constexpr const char* kDirectoryReadCause = "permission denied";
// Creating a directory over a file fails with the system's own text, which
// is in the user's language.
const std::optional<std::string> kDirectoryOverFileCause = std::nullopt;

// Windows has no device that is always full: a file opened read-only refuses
// every write instead.
UnwritableFile openUnwritable(const fs::path& dir) {
  const fs::path path = dir / "read-only";
  writeAll(path, "");
  // Opening with _O_RDONLY does not create a file, hence the empty one written first.
  const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
  EXPECT_GE(fd, 0);
  return {{fd, path.string()}, "bad file descriptor"};
}

// An open file cannot be deleted: the runtime opens files without delete sharing.
bool isOpen(const platform::File& file) {
  // With an error code, remove reports the refusal instead of throwing. When the descriptor is
  // closed, this check deletes the file.
  std::error_code ec;
  fs::remove(file.path, ec);
  return static_cast<bool>(ec);
}
#else
const std::vector<std::string> kLocationVariables = {"BRENVO_PROXY_HOME", "XDG_CONFIG_HOME", "HOME"};

std::vector<LocateCase> locateCases() {
  const std::string unset_error =
      "locate config directory: neither an absolute $XDG_CONFIG_HOME nor $HOME is defined";
  // Names all three variables in every case, so nothing carries over from the case before. nullopt
  // unsets a variable, while "" sets it to an empty value; the table expects both to count as
  // absent.
  const auto vars = [](std::optional<std::string> home, std::optional<std::string> xdg,
                       std::optional<std::string> user_home) {
    return std::vector<Variable>{{"BRENVO_PROXY_HOME", home}, {"XDG_CONFIG_HOME", xdg}, {"HOME", user_home}};
  };
  return {
      {"home kept unchanged", vars("/srv//x/./y/", "/xdg", "/h"), "/srv//x/./y/", "/srv/x/y/state.json"},
      {"relative home", vars("rel/../other", "/xdg", "/h"), "rel/../other", "other/state.json"},
      {"empty home is unset", vars("", "/xdg/", "/h"), "/xdg/brenvo-proxy", "/xdg/brenvo-proxy/state.json"},
      {"unset home", vars(std::nullopt, "/xdg", "/h"), "/xdg/brenvo-proxy", "/xdg/brenvo-proxy/state.json"},
      {"relative xdg ignored", vars(std::nullopt, "xdg", "/h/"), "/h/.config/brenvo-proxy",
       "/h/.config/brenvo-proxy/state.json"},
      {"no xdg", vars(std::nullopt, std::nullopt, "/h"), "/h/.config/brenvo-proxy",
       "/h/.config/brenvo-proxy/state.json"},
      {"nothing", vars(std::nullopt, std::nullopt, std::nullopt), "", "", unset_error},
      {"nothing usable", vars("", "xdg", ""), "", "", unset_error},
  };
}

constexpr const char* kDirectoryReadCause = "is a directory";
const std::optional<std::string> kDirectoryOverFileCause = "not a directory";

// /dev/full can be opened for writing, but each write to it fails with ENOSPC. The scratch
// directory is not needed here.
UnwritableFile openUnwritable(const fs::path&) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return {{fd, "/dev/full"}, "no space left on device"};
}

// F_GETFD fails on a closed descriptor. The answer holds only while nothing has been opened since
// the close, because the number could be given out again.
bool isOpen(const platform::File& file) { return ::fcntl(file.fd, F_GETFD) != -1; }

// The mask drops the file type bits of st_mode, so the result compares directly with values such
// as 0700.
unsigned mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

// A scratch directory, and the environment variables that place the state
// file, restored afterwards.
class StateTest : public ::testing::Test {
 protected:
  // The variables are saved before setHome changes one of them, so TearDown brings back the values
  // from before the test. The home directory is only named here, not created; tests that need it
  // to exist create it themselves.
  void SetUp() override {
    for (const std::string& name : kLocationVariables) {
      saved_.push_back(std::make_unique<testsupport::ScopedEnv>(name, testsupport::GetEnv(name)));
    }
    tmp_ = makeTempDir();
    setHome(tmp_ / "home");
  }

  void TearDown() override {
    saved_.clear();
    // A failed cleanup is ignored, so it neither throws nor fails a test that has passed.
    std::error_code ignored;
    fs::remove_all(tmp_, ignored);
  }

  static void setHome(const fs::path& dir) { testsupport::SetEnv("BRENVO_PROXY_HOME", dir.string()); }

  fs::path home() const { return tmp_ / "home"; }
  fs::path file() const { return home() / "state.json"; }

  fs::path tmp_;

 private:
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> saved_;
};

TEST_F(StateTest, SavesTheDocumentedFormatAndReadsItBack) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE(Save(kTwoTargets));
  EXPECT_EQ(readAll(file()), kTwoTargetsFile);
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, kTwoTargets);

  // The second document is shorter than the first, so bytes left over from the old content would
  // show in the comparison.
  ASSERT_FALSE(Save(State{51234, {}}));
  EXPECT_EQ(readAll(file()), kNoTargetsFile);
  loaded = Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (State{51234, {}}));

  // Only the state file remains: no temporary file is left behind.
  EXPECT_EQ(entries(home()), std::set<std::string>{"state.json"});
}

TEST_F(StateTest, SaveCreatesMissingDirectories) {
  const fs::path deep = tmp_ / "a" / "b" / "c";
  setHome(deep);
  ASSERT_FALSE(Save(kTwoTargets));
  EXPECT_EQ(readAll(deep / "state.json"), kTwoTargetsFile);
  ASSERT_FALSE(Save(kTwoTargets));  // the directories exist now
  EXPECT_EQ(entries(deep), std::set<std::string>{"state.json"});
}

#ifndef _WIN32
// Permission bits are POSIX; on Windows the directories inherit their parent's ACL.
TEST_F(StateTest, SaveCreatesOwnerOnlyDirectoriesAndFile) {
  const fs::path deep = tmp_ / "a" / "b" / "c";
  setHome(deep);
  ASSERT_FALSE(Save(kTwoTargets));
  EXPECT_EQ(mode(tmp_ / "a"), 0700u);
  EXPECT_EQ(mode(deep), 0700u);
  // The rename keeps the temporary file's mode, so this also checks the mode that file was created
  // with.
  EXPECT_EQ(mode(deep / "state.json"), 0600u);
  // An existing directory keeps its permissions.
  fs::permissions(deep, fs::perms(0755));
  ASSERT_FALSE(Save(kTwoTargets));
  EXPECT_EQ(mode(deep), 0755u);
}
#endif

// The cases that succeed call only Dir and Path, which compute names without touching the disk;
// paths such as C:\srv or /srv are therefore not created.
TEST_F(StateTest, LocatesTheStateDirectory) {
  for (const LocateCase& c : locateCases()) {
    for (const auto& [name, value] : c.env) {
      value ? testsupport::SetEnv(name, *value) : testsupport::UnsetEnv(name);
    }
    auto dir = Dir();
    auto path = Path();
    if (c.dir.empty()) {
      ASSERT_FALSE(dir.ok()) << c.name;
      EXPECT_EQ(dir.error().message(), c.error) << c.name;
      // Path, Load and Save pass Dir's error on without a prefix of their own, so all four
      // messages are the same.
      EXPECT_EQ(path.error().message(), c.error) << c.name;
      EXPECT_EQ(Load().error().message(), c.error) << c.name;
      EXPECT_EQ(Save(State{}).message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(dir.ok()) << c.name << ": " << dir.error().message();
    EXPECT_EQ(*dir, c.dir) << c.name;
    EXPECT_EQ(*path, c.path) << c.name;
  }
}

TEST_F(StateTest, RelativeHomeIsRelativeToTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(tmp_);
  testsupport::SetEnv("BRENVO_PROXY_HOME", "rel/dir");
  const Error err = Save(kTwoTargets);
  // The working directory is put back before the first assertion, because a failed ASSERT leaves
  // the function at once and later tests would then run from a removed directory.
  fs::current_path(before);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(tmp_ / "rel" / "dir" / "state.json"), kTwoTargetsFile);
}

TEST_F(StateTest, LoadOfAMissingFileOrDirectoryCreatesNothing) {
  // Two levels are missing here, then only the file itself in the second half; both must give the
  // zero state.
  setHome(tmp_ / "missing" / "deeper");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, State{});
  EXPECT_FALSE(fs::exists(tmp_ / "missing"));

  fs::create_directory(home());
  loaded = Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, State{});
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(StateTest, LoadReadsContentByTheFileRules) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<State> want;  // empty: "parse <path>: ..." expected
  };
  // Keys match in any case, so "controlPort" and "ControlPort" are duplicates and the later value,
  // 6, wins. 9223372036854775808 is one more than the largest signed 64-bit integer and must be
  // refused, not wrapped. Keys that are absent or null leave the defaults, 0 and an empty list.
  const Case cases[] = {
      {"no targets key", R"({"controlPort":1})", State{1, {}}},
      {"targets null", R"({"controlPort":1,"targets":null})", State{1, {}}},
      {"missing name", R"({"targets":[{"hostname":"h","localPort":2}]})", State{0, {{"h", "", 2}}}},
      {"keys in any case", R"({"CONTROLPORT":3,"Targets":[{"HostName":"h","NAME":"n","localport":4}]})",
       State{3, {{"h", "n", 4}}}},
      {"unknown keys", R"({"version":2,"controlPort":5})", State{5, {}}},
      {"later duplicate wins", R"({"controlPort":5,"ControlPort":6})", State{6, {}}},
      {"null document", "null\n", State{}},
      {"white space around", " \t\r\n{}\n\n ", State{}},
      {"empty file", "", std::nullopt},
      {"only white space", "\n", std::nullopt},
      {"trailing content", "{}\n{}", std::nullopt},
      {"trailing garbage", R"({"controlPort":1} x)", std::nullopt},
      {"truncated", R"({"controlPort":1,"targets":[)", std::nullopt},
      {"port as string", R"({"controlPort":"1"})", std::nullopt},
      {"port fraction", R"({"controlPort":1.5})", std::nullopt},
      {"port beyond 64 bits", R"({"controlPort":9223372036854775808})", std::nullopt},
      {"targets object", R"({"targets":{}})", std::nullopt},
      {"array document", "[]", std::nullopt},
  };
  fs::create_directory(home());
  for (const auto& c : cases) {
    writeAll(file(), c.content);
    auto loaded = Load();
    if (!c.want) {
      ASSERT_FALSE(loaded.ok()) << c.name;
      const std::string prefix = "parse " + file().string() + ": ";
      // rfind with position 0 can match only at the start, so a result of 0 means that the message
      // begins with the prefix. The reader's own wording after it is not compared.
      EXPECT_EQ(loaded.error().message().rfind(prefix, 0), 0u) << loaded.error().message();
      EXPECT_EQ(readAll(file()), c.content) << "Load must not touch a damaged file";
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, *c.want) << c.name;
  }
}

TEST_F(StateTest, LoadReportsReadFailures) {
  // On Windows opening a directory fails with access denied, which ReadFile would otherwise retry
  // for two seconds; it recognises the directory and reports the failure at once as "permission
  // denied".
  fs::create_directories(file());  // a directory in the file's place
  auto loaded = Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "read " + file().string() + ": " + kDirectoryReadCause);
}

TEST_F(StateTest, FailedRenameLeavesTheOldContentAndNoTemporaryFile) {
  // A directory with a file in it stands at the target path, so the rename cannot replace it. By
  // then the temporary file has been written and closed, and the guard in Save has to remove it.
  fs::create_directories(file());
  writeAll(file() / "keep", "old");
  const Error err = Save(kTwoTargets);
  ASSERT_TRUE(err);
  // Only the start is compared, because the temporary file's random name follows "rename ".
  EXPECT_EQ(err.message().rfind("write " + file().string() + ": rename ", 0), 0u) << err.message();
  EXPECT_EQ(readAll(file() / "keep"), "old");
  EXPECT_EQ(entries(home()), std::set<std::string>{"state.json"});
}

TEST_F(StateTest, FailedDirectoryCreationIsReported) {
  writeAll(tmp_ / "plain", "not a directory");
  setHome(tmp_ / "plain" / "sub");
  const Error err = Save(kTwoTargets);
  const std::string dir = (tmp_ / "plain" / "sub").string();
  const std::string file = (tmp_ / "plain").string();
  // MakeDirs works up from "sub" to the first directory that exists, the scratch directory, and
  // then tries to create "plain", where a file is in the way. The message therefore names both the
  // directory wanted and the one that failed.
  const std::string context = "create " + dir + ": mkdir " + file + ": ";
  EXPECT_EQ(err.message().rfind(context, 0), 0u) << err.message();
  if (kDirectoryOverFileCause) {
    EXPECT_EQ(err.message(), context + *kDirectoryOverFileCause);
  }
  EXPECT_EQ(readAll(tmp_ / "plain"), "not a directory");
}

TEST_F(StateTest, LeftoverTemporaryFilesAreNeitherReadNorRemoved) {
  fs::create_directory(home());
  // The name has the form Save gives its own temporary files. Load opens only state.json, and Save
  // removes only the file it created itself.
  writeAll(home() / "state.json.12345", "{\"controlPort\":9}");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->ControlPort, 0);
  ASSERT_FALSE(Save(kTwoTargets));
  EXPECT_EQ(entries(home()), (std::set<std::string>{"state.json", "state.json.12345"}));
}

TEST_F(StateTest, FailedWriteClosesTheFileAndNamesIt) {
  const UnwritableFile target = openUnwritable(tmp_);
  // The content must not be empty: WriteAll makes no write call for zero bytes, so nothing would
  // fail.
  const Error err = writeAndClose(target.file, "{}\n");
  EXPECT_EQ(err.message(), "write " + target.file.path + ": " + target.cause);
  EXPECT_FALSE(isOpen(target.file)) << "descriptor left open";
}

TEST_F(StateTest, ConcurrentLoadsSeeWholeDocuments) {
  const State a = kTwoTargets;
  // The two states differ in port, targets and length, so a mix of old and new bytes could not
  // equal either of them.
  const State b{4242, {{"z.tcp.example", std::string(3000, 'n'), 13380}}};  // longer than one page
  ASSERT_FALSE(Save(a));
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 300; ++i) {
      // Starts with b, since a is already stored, so each save changes the content. EXPECT lets
      // the loop run on after a failure, and `done` is still set.
      const Error err = Save(i % 2 ? a : b);
      EXPECT_FALSE(err) << err.message();
    }
    done = true;
  });
  int loads = 0;
  // Runs until the saver has finished and at least 300 loads have been made, so neither side can
  // end the test before the other has had its share. The cap below bounds the loop if saves stall.
  while (!done || loads < 300) {
    auto loaded = Load();
    if (!loaded.ok()) {
      ADD_FAILURE() << loaded.error().message();
      break;  // and still join the saver
    }
    EXPECT_TRUE(*loaded == a || *loaded == b);
    ++loads;
    if (loads > 100000) break;
    // Wine cannot replace a file while it is open, delete sharing or not (Windows
    // can), so a reader that never pauses can keep a save out for seconds there.
    if (testsupport::RunningUnderWine()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joined before the listing, as a save still under way would show its temporary file there.
  saver.join();
  EXPECT_EQ(entries(home()), std::set<std::string>{"state.json"});
}

TEST_F(StateTest, OneInstanceHoldsTheDirectoryAndTellsItsPort) {
  auto first = LockInstance();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // SetUp has not created the home directory, so finding the lock file also shows that
  // LockInstance creates the directory.
  EXPECT_TRUE(fs::exists(home() / "daemon.lock"));
  EXPECT_EQ(PublishedControlPort(), 0);

  // A second holder is refused, in this process too, with or without a port.
  auto second = LockInstance();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), ErrInstanceLocked)) << second.error().message();
  ASSERT_FALSE(first->Publish(51234));
  // Read while `first` still holds the lock: holding it must not keep others from reading the
  // port.
  EXPECT_EQ(PublishedControlPort(), 51234);
  EXPECT_FALSE(LockInstance().ok());

  // Released with its holder; the next holder clears the old port at once.
  { InstanceLock released = std::move(first).value(); }
  auto third = LockInstance();
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(PublishedControlPort(), 0);
}

TEST_F(StateTest, StaleTemporariesAreRemovedAndNothingElse) {
  fs::create_directories(home());
  // Each name misses the pattern of "state.json." followed by digits alone: no suffix, letters, a
  // sign, a second dot or another prefix.
  const std::set<std::string> kept = {"state.json", "state.json.bak", "state.json.12ab",
                                      "state.json.-1", "other.123", "state.json.1.2"};
  for (const std::string& name : kept) writeAll(home() / name, "{}");
  // 4294967295 is the largest suffix Save can produce. It would not write 007, with its leading
  // zeros, yet that counts as digits and is removed too.
  for (const char* name : {"state.json.1", "state.json.4294967295", "state.json.007"}) writeAll(home() / name, "{}");
  RemoveStaleTemporaries();
  EXPECT_EQ(entries(home()), kept);
}

}  // namespace
}  // namespace brenvo::state
