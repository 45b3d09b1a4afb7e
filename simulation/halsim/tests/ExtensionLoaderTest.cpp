// The extension loader: a successful load and unload, every kind of failure, and how a path
// is resolved.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "halsim/DriverStationData.h"
#include "halsim/ExtensionLoader.h"

namespace halsim {
namespace {

namespace fs = std::filesystem;

// The test extensions signal new data once in HALSIM_InitExtension and set the e-stop flag in
// HALSIM_StopExtension, so the store shows which of the two ran.
bool InitRan() { return GetNewDataCount() == 1; }
bool StopRan() { return GetDriverStationSnapshot().estop == true; }

// RTLD_NOLOAD makes dlopen return a handle only when the library is already in the process, so the
// probe itself loads nothing. A successful probe takes one more reference, which dlclose gives
// back; without that the library would stay loaded and later checks would still find it.
bool IsLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

class ExtensionLoaderTest : public ::testing::Test {
 public:
  void SetUp() override {
    ResetDriverStationData();
    // The process id and the test's name keep runs and tests that go on side by side out of each
    // other's folders.
    m_dir = fs::temp_directory_path() /
            ("halsim_loader_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    fs::remove_all(m_dir);
    ResetDriverStationData();
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const fs::path path = m_dir / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the caller hands the path to the loader.
    std::ofstream(path) << text;
    return path.string();
  }

  fs::path m_dir;
};

TEST_F(ExtensionLoaderTest, LoadCallsInitOnceAndUnloadCallsStop) {
  auto extension = Extension::Load(HALSIM_TEST_EXT_OK);
  EXPECT_EQ(extension->GetPath(), HALSIM_TEST_EXT_OK);
  EXPECT_TRUE(InitRan());
  EXPECT_FALSE(StopRan());
  EXPECT_TRUE(IsLoaded(HALSIM_TEST_EXT_OK));

  // Destroying the object is what unloads. The store lives outside the extension, so the flag set
  // on the way out can still be read once the library is gone.
  extension.reset();
  EXPECT_TRUE(StopRan());
  EXPECT_FALSE(IsLoaded(HALSIM_TEST_EXT_OK));
}

struct FailureCase {
  std::string name;
  // A function rather than a string, since the text file and the directory exist only in the
  // running fixture's folder.
  std::function<std::string(ExtensionLoaderTest&)> path;
  std::string cause;
  bool initRuns;
  // With a non-zero status both flags are true: the stop function runs even though the init
  // function reported failure.
  bool stopRuns;
};

TEST_F(ExtensionLoaderTest, EachFailureNamesPathAndCauseAndClosesTheLibrary) {
  const std::vector<FailureCase> cases = {
      {"missing file", [](auto&) { return std::string("/nonexistent/libhalsim_none.so"); },
       "No such file or directory", false, false},
      {"text file named .so", [](auto& t) { return t.WriteFile("notes.so", "not a library\n"); },
       "not a loadable library", false, false},
      {"directory", [](auto& t) { return t.m_dir.string(); }, "not a loadable library", false,
       false},
      {"no entry point", [](auto&) { return std::string(HALSIM_TEST_EXT_NO_ENTRY); },
       "does not export HALSIM_InitExtension", false, false},
      {"non-zero status", [](auto&) { return std::string(HALSIM_TEST_EXT_FAILING); },
       "HALSIM_InitExtension failed with status 7", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store outlives a case, and InitRan wants a count of exactly 1, so a count left by an
    // earlier case would spoil the next one.
    ResetDriverStationData();
    const std::string path = c.path(*this);
    try {
      Extension::Load(path);
      ADD_FAILURE() << "loaded " << path;
    } catch (const ExtensionError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("'" + path + "'"), std::string::npos) << message;
      EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    }
    EXPECT_EQ(InitRan(), c.initRuns);
    EXPECT_EQ(StopRan(), c.stopRuns);
    EXPECT_FALSE(IsLoaded(path));
  }
}

TEST_F(ExtensionLoaderTest, PathWithoutSlashNamesFileInCurrentDirectory) {
  // For a name without a slash, dlopen by itself searches the library paths and not the current
  // directory, so a bare name loads only if the loader resolves it first.
  fs::copy_file(HALSIM_TEST_EXT_OK, m_dir / "copied_ext.so");
  const fs::path previous = fs::current_path();
  fs::current_path(m_dir);
  std::unique_ptr<Extension> extension;
  // The expectation catches a throw, so the line below still runs. The current directory belongs
  // to the whole process, and TearDown is about to delete this one.
  EXPECT_NO_THROW(extension = Extension::Load("copied_ext.so"));
  fs::current_path(previous);
  EXPECT_TRUE(InitRan());
}

}  // namespace
}  // namespace halsim
