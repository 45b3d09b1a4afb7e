/*
 * Compares the built-in dashboard files with their sources on disk and checks that the set is
 * complete. ReadSource supplies the bytes to compare with, while QuotedAfter collects the paths
 * the page and its scripts refer to and Find looks each one up among the served files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "halsim/Dashboard.h"

namespace {

using halsim::dashboard::File;
using halsim::dashboard::GetFiles;

// A file that cannot be opened yields an empty string, which the caller's ASSERT_FALSE reports.
// Binary mode keeps line endings as they are.
std::string ReadSource(const std::string& name) {
  std::ifstream in(std::string(DASHBOARD_SOURCE_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const File* Find(std::string_view path) {
  for (const File& file : GetFiles()) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

TEST(DashboardFiles, PageIsServedAtRootFirst) {
  ASSERT_FALSE(GetFiles().empty());
  EXPECT_EQ(GetFiles().front().path, "/");
  EXPECT_EQ(GetFiles().front().contentType, "text/html; charset=utf-8");
}

// Module scripts only run when served as JavaScript, and with nosniff a style sheet only
// applies when served as CSS; the bytes must be the source files' own.
TEST(DashboardFiles, EveryFileIsServedUnchangedWithItsType) {
  std::set<std::string_view> paths;
  for (const File& file : GetFiles()) {
    SCOPED_TRACE(std::string(file.path));
    EXPECT_TRUE(paths.insert(file.path).second) << "served twice";
    // "/app.js" is read from "app.js"; only "/" has a source of another name.
    const std::string name = file.path == "/" ? "index.html" : std::string(file.path.substr(1));
    const std::string source = ReadSource(name);
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(file.body, source);
    if (name.ends_with(".js")) {
      EXPECT_EQ(file.contentType, "text/javascript; charset=utf-8");
    }
    if (name.ends_with(".css")) {
      EXPECT_EQ(file.contentType, "text/css; charset=utf-8");
    }
  }
}

// Every text that follows `marker` up to the next double quote.
std::vector<std::string> QuotedAfter(const std::string& text, std::string_view marker) {
  std::vector<std::string> found;
  for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    // Moves past the marker, so the next search cannot find the same one again.
    at += marker.size();
    const std::size_t end = text.find('"', at);
    if (end == std::string::npos) break;
    found.push_back(text.substr(at, end - at));
  }
  return found;
}

TEST(DashboardFiles, EverythingThePageLoadsIsServed) {
  const File* page = Find("/");
  ASSERT_NE(page, nullptr);
  std::vector<std::string> wanted;
  const std::string html(page->body);
  // The markers contain the leading slash, so only root-relative references are collected; the
  // slash is put back below.
  for (const char* marker : {"src=\"/", "href=\"/"}) {
    for (const std::string& path : QuotedAfter(html, marker)) wanted.push_back("/" + path);
  }
  for (const File& file : GetFiles()) {
    if (!file.path.ends_with(".js")) continue;
    for (const std::string& name : QuotedAfter(std::string(file.body), "from \"./")) {
      wanted.push_back("/" + name);
    }
  }
  // Keeps the loop below from passing on an empty list if the markers stop matching.
  EXPECT_GE(wanted.size(), 3u);
  for (const std::string& path : wanted) EXPECT_NE(Find(path), nullptr) << path << " is not served";
}

}  // namespace
