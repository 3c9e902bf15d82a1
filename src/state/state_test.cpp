#include "state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "state/file.h"
#include "state/platform.h"

namespace brenvo::state {
namespace {

namespace fs = std::filesystem;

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

constexpr const char* kNoTargetsFile =
    "{\n"
    "  \"controlPort\": 51234,\n"
    "  \"targets\": []\n"
    "}\n";

const State kTwoTargets{51234,
                        {{"abcdefghijklmnopqrstuvwx.tcp.example", "heap", 13370},
                         {"a1b2c3d4e5f6g7h8i9j0k1l2-8080.tcp.example", "", 13371}}};

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

unsigned mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A scratch directory, and the environment variables that place the state
// file, restored afterwards.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"BRENVO_PROXY_HOME", "XDG_CONFIG_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::string pattern = (fs::temp_directory_path() / "state_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    setHome(tmp_ / "home");
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(tmp_);
  }

  static void setHome(const fs::path& dir) { ::setenv("BRENVO_PROXY_HOME", dir.c_str(), 1); }

  fs::path home() const { return tmp_ / "home"; }
  fs::path file() const { return home() / "state.json"; }

  fs::path tmp_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(StateTest, SavesTheDocumentedFormatAndReadsItBack) {
  ASSERT_FALSE(Save(kTwoTargets));
  EXPECT_EQ(readAll(file()), kTwoTargetsFile);
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, kTwoTargets);

  ASSERT_FALSE(Save(State{51234, {}}));
  EXPECT_EQ(readAll(file()), kNoTargetsFile);
  loaded = Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (State{51234, {}}));

  // Only the state file remains: no temporary file is left behind.
  EXPECT_EQ(entries(home()), std::set<std::string>{"state.json"});
}

TEST_F(StateTest, SaveCreatesMissingDirectoriesOwnerOnly) {
  const fs::path deep = tmp_ / "a" / "b" / "c";
  setHome(deep);
  ASSERT_FALSE(Save(kTwoTargets));
  EXPECT_EQ(mode(tmp_ / "a"), 0700u);
  EXPECT_EQ(mode(deep), 0700u);
  EXPECT_EQ(mode(deep / "state.json"), 0600u);
  // An existing directory keeps its permissions.
  fs::permissions(deep, fs::perms(0755));
  ASSERT_FALSE(Save(kTwoTargets));
  EXPECT_EQ(mode(deep), 0755u);
}

TEST_F(StateTest, LocatesTheStateDirectory) {
  struct Case {
    std::string name;
    std::optional<std::string> brenvo_home, xdg, home;
    std::string dir;  // empty: Dir must fail
    std::string path;
  };
  const Case cases[] = {
      {"home kept unchanged", "/srv//x/./y/", "/xdg", "/h", "/srv//x/./y/", "/srv/x/y/state.json"},
      {"relative home", "rel/../other", "/xdg", "/h", "rel/../other", "other/state.json"},
      {"empty home is unset", "", "/xdg/", "/h", "/xdg/brenvo-proxy", "/xdg/brenvo-proxy/state.json"},
      {"unset home", std::nullopt, "/xdg", "/h", "/xdg/brenvo-proxy", "/xdg/brenvo-proxy/state.json"},
      {"relative xdg ignored", std::nullopt, "xdg", "/h/", "/h/.config/brenvo-proxy",
       "/h/.config/brenvo-proxy/state.json"},
      {"no xdg", std::nullopt, std::nullopt, "/h", "/h/.config/brenvo-proxy", "/h/.config/brenvo-proxy/state.json"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "", ""},
      {"nothing usable", "", "xdg", "", "", ""},
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, const std::optional<std::string>& value) {
      value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    };
    set("BRENVO_PROXY_HOME", c.brenvo_home);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    auto dir = Dir();
    auto path = Path();
    if (c.dir.empty()) {
      ASSERT_FALSE(dir.ok()) << c.name;
      EXPECT_EQ(dir.error().message().rfind("locate config directory: ", 0), 0u) << dir.error().message();
      EXPECT_EQ(path.error().message(), dir.error().message()) << c.name;
      EXPECT_EQ(Load().error().message(), dir.error().message()) << c.name;
      EXPECT_EQ(Save(State{}).message(), dir.error().message()) << c.name;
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
  ::setenv("BRENVO_PROXY_HOME", "rel/dir", 1);
  const Error err = Save(kTwoTargets);
  fs::current_path(before);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(tmp_ / "rel" / "dir" / "state.json"), kTwoTargetsFile);
}

TEST_F(StateTest, LoadOfAMissingFileOrDirectoryCreatesNothing) {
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
      EXPECT_EQ(loaded.error().message().rfind(prefix, 0), 0u) << loaded.error().message();
      EXPECT_EQ(readAll(file()), c.content) << "Load must not touch a damaged file";
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, *c.want) << c.name;
  }
}

TEST_F(StateTest, LoadReportsReadFailures) {
  fs::create_directories(file());  // a directory in the file's place
  auto loaded = Load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "read " + file().string() + ": is a directory");
}

TEST_F(StateTest, FailedRenameLeavesTheOldContentAndNoTemporaryFile) {
  fs::create_directories(file());
  writeAll(file() / "keep", "old");
  const Error err = Save(kTwoTargets);
  ASSERT_TRUE(err);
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
  EXPECT_EQ(err.message(), "create " + dir + ": mkdir " + file + ": not a directory");
}

TEST_F(StateTest, LeftoverTemporaryFilesAreNeitherReadNorRemoved) {
  fs::create_directory(home());
  writeAll(home() / "state.json.12345", "{\"controlPort\":9}");
  auto loaded = Load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->ControlPort, 0);
  ASSERT_FALSE(Save(kTwoTargets));
  EXPECT_EQ(entries(home()), (std::set<std::string>{"state.json", "state.json.12345"}));
}

TEST(WriteAndCloseTest, FailedWriteClosesTheFileAndNamesIt) {
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  const Error err = writeAndClose(platform::File{fd, "/dev/full"}, "{}\n");
  EXPECT_EQ(err.message(), "write /dev/full: no space left on device");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor left open";
}

TEST_F(StateTest, ConcurrentLoadsSeeWholeDocuments) {
  const State a = kTwoTargets;
  const State b{4242, {{"z.tcp.example", std::string(3000, 'n'), 13380}}};  // longer than one page
  ASSERT_FALSE(Save(a));
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int i = 0; i < 300; ++i) {
      const Error err = Save(i % 2 ? a : b);
      EXPECT_FALSE(err) << err.message();
    }
    done = true;
  });
  int loads = 0;
  while (!done || loads < 300) {
    auto loaded = Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_TRUE(*loaded == a || *loaded == b);
    ++loads;
    if (loads > 100000) break;
  }
  saver.join();
  EXPECT_EQ(entries(home()), std::set<std::string>{"state.json"});
}

}  // namespace
}  // namespace brenvo::state
