/*
 * Tests CleanPath with a table of inputs and ValidateSource against folders made under a temporary
 * directory: nested and sibling names, a file, a symlink, names that differ only in case or
 * spelling, and a name holding a backslash and a quote. Each table case states the exact message
 * expected, or none for acceptance. Two further tests cover unreadable folders, once through a
 * probe that fails one listing and once through real permissions.
 */
#include "mapping/validator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "testutil/temp_dir.h"

namespace tarvel::mapping {
namespace {

namespace fs = std::filesystem;

// The rows cover root and doubled separators, .. stopping at the root, names that only begin with
// dots, and a relative path keeping a leading .. it cannot cancel.
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/a/..b/c", "/a/..b/c"},
      {"/a/...", "/a/..."},
      {"a/../../b", "../b"},
      {"./a/", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Only SourcePath matters to the validator; the id is the same for every mapping built here.
Mapping At(std::string source) {
  Mapping m;
  m.ID = 1;
  m.SourcePath = std::move(source);
  return m;
}

// Uppercases byte by byte with std::toupper, giving a spelling of the path that differs only in
// letter case.
std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class ValidateSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string();
    // Names pair with table cases: docs and Docs differ in case, docs2 shares a prefix,
    // docs/..archive begins with two dots, and the last name holds a backslash and a quote for the
    // quoting case.
    for (const char* d : {"docs/sub", "Docs", "docs/..archive", "docs2", "\xc3\xa4rger",
                          "caf\xc3\xa9", "cafe\xcc\x81", "other", "q\\\"x/in"}) {
      fs::create_directories(dir_.path() / d);
    }
    testutil::WriteFile(dir_.path() / "report.pdf", "pdf");
    // report.pdf is a file for the not-a-directory cases, and docs-link a symlink to docs for the
    // link case.
    fs::create_symlink(dir_.path() / "docs", dir_.path() / "docs-link");
  }

  // Absolute path of a name under the temporary root, joined as given with no cleaning.
  std::string P(const std::string& relative) const { return root_ + "/" + relative; }

  testutil::TempDir dir_;
  std::string root_;
};

TEST_F(ValidateSourceTest, Table) {
  struct Case {
    std::string name;
    std::string path;
    std::vector<Mapping> existing;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, "source path must be absolute: "},
      {"relative", "relative/folder", {}, "source path must be absolute: relative/folder"},
      {"dot relative", "./docs", {}, "source path must be absolute: ./docs"},
      {"missing",
       P("missing//x/"),
       {},
       "source path: stat " + P("missing/x") + ": No such file or directory"},
      {"below a file",
       P("report.pdf/inner"),
       {},
       "source path: stat " + P("report.pdf/inner") + ": Not a directory"},
      {"file, cleaned path in message",
       P("docs/..//./report.pdf/"),
       {},
       "source path is not a directory: " + P("report.pdf")},
      {"plain directory", P("docs"), {}, ""},
      {"link to a directory is followed", P("docs-link"), {}, ""},
      {"empty directory", P("other"), {At(P("docs"))}, ""},
      {"equal",
       P("docs"),
       {At(P("docs"))},
       "source path overlaps existing mapping \"" + P("docs") + "\": " + P("docs")},
      {"equal but for a trailing separator",
       P("docs/"),
       {At(P("docs"))},
       "source path overlaps existing mapping \"" + P("docs") + "\": " + P("docs/")},
      {"existing stored uncleaned",
       P("docs"),
       {At(P("docs/./sub/../"))},
       "source path overlaps existing mapping \"" + P("docs/./sub/../") + "\": " + P("docs")},
      {"new is the parent",
       root_,
       {At(P("docs/sub"))},
       "source path overlaps existing mapping \"" + P("docs/sub") + "\": " + root_},
      {"new is inside",
       P("docs/sub"),
       {At(P("docs"))},
       "source path overlaps existing mapping \"" + P("docs") + "\": " + P("docs/sub")},
      {"child whose name starts with two dots",
       P("docs/..archive"),
       {At(P("docs"))},
       "source path overlaps existing mapping \"" + P("docs") + "\": " + P("docs/..archive")},
      // Folder names are case-sensitive byte strings here: these are
      // different folders, not one folder spelt two ways.
      {"sibling differing only in letter case", P("Docs"), {At(P("docs"))}, ""},
      {"inside a sibling differing only in letter case", P("docs/sub"), {At(Upper(P("docs")))}, ""},
      {"non-ASCII letter case differs", P("\xc3\xa4rger"), {At(root_ + "/\xc3\x84RGER")}, ""},
      {"NFD spelling of an NFC folder", P("cafe\xcc\x81"), {At(P("caf\xc3\xa9"))}, ""},
      {"dot-dot resolving inside an existing folder",
       P("other/../docs/./sub"),
       {At(P("docs"))},
       "source path overlaps existing mapping \"" + P("docs") + "\": " + P("other/../docs/./sub")},
      {"sibling with the same leading letters", P("docs2"), {At(P("docs"))}, ""},
      {"sibling with the same leading letters, reversed", P("docs"), {At(P("docs2"))}, ""},
      {"unrelated folders", P("docs"), {At(P("other")), At("/srv/data")}, ""},
      {"root overlaps everything",
       P("docs"),
       {At(P("other")), At("/")},
       "source path overlaps existing mapping \"/\": " + P("docs")},
      {"first overlapping mapping is named",
       P("docs/sub"),
       {At(P("other")), At(P("docs/sub")), At(P("docs"))},
       "source path overlaps existing mapping \"" + P("docs/sub") + "\": " + P("docs/sub")},
      {"stored path is quoted with escapes",
       P("q\\\"x/in"),
       {At(P("q\\\"x"))},
       "source path overlaps existing mapping \"" + root_ + "/q\\\\\\\"x\": " + P("q\\\"x/in")},
  };
  // An accepted path that should fail is reported on its own, since there is then no error to
  // read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status status = ValidateSource(c.path, c.existing);
    if (c.want.empty()) {
      EXPECT_TRUE(status) << status.error().Message();
    } else if (status) {
      ADD_FAILURE() << "accepted, want: " << c.want;
    } else {
      EXPECT_EQ(status.error().Message(), c.want);
    }
  }
}

// The working directory is restored before any assertion, since a failing ASSERT returns at once
// and would leave it changed for later tests.
TEST_F(ValidateSourceTest, RelativePathFailsEvenWhenItExistsUnderTheWorkingDirectory) {
  fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  ASSERT_TRUE(fs::is_directory("docs/sub"));
  base::Status status = ValidateSource("docs/sub", {});
  fs::current_path(previous);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "source path must be absolute: docs/sub");
}

// Wraps the system probe and fails the listing of one folder, as an
// unreadable folder would for an ordinary user.
class UnreadableFolder : public DirectoryProbe {
 public:
  explicit UnreadableFolder(std::string path) : path_(std::move(path)) {}
  base::Result<bool> IsDirectory(const std::string& path) const override {
    return SystemDirectoryProbe().IsDirectory(path);
  }
  base::Status ReadListing(const std::string& path) const override {
    if (path == path_) return base::Fail("open " + path + ": Permission denied");
    return SystemDirectoryProbe().ReadListing(path);
  }

 private:
  std::string path_;
};

// The input has a trailing separator while the probe fails the cleaned path, so this also shows
// the probe receives CleanPath's result; an overlap with docs exists too, but the listing error
// comes first.
TEST_F(ValidateSourceTest, UnreadableListingIsReportedBeforeOverlaps) {
  UnreadableFolder probe(P("docs"));
  base::Status status = ValidateSource(P("docs/"), {At(P("docs"))}, probe);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "source path is not readable: open " + P("docs") + ": Permission denied");
}

TEST_F(ValidateSourceTest, UnreadableFolderOnTheRealFileSystem) {
  if (geteuid() == 0) GTEST_SKIP() << "root can list any folder";
  // Permissions are put back before asserting, so the temporary directory can still be removed
  // whatever the result.
  fs::permissions(dir_.path() / "other", fs::perms::none);
  base::Status status = ValidateSource(P("other"), {});
  fs::permissions(dir_.path() / "other", fs::perms::owner_all);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "source path is not readable: open " + P("other") + ": Permission denied");
}

}  // namespace
}  // namespace tarvel::mapping
