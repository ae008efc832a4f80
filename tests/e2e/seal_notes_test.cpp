// What seal and open tell a person at a terminal, and only there: an option passed over for
// standing last, a blob file that also holds its key, and a blob destroyed by a download whose
// opening then failed. Pipes get the bytes they always got.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.hpp"
#include "stand_ins.hpp"

namespace {

using e2e::BurnServer;
using e2e::Options;
using e2e::run_tool;
using e2e::TempDir;
using e2e::Terminal;
using namespace std::chrono_literals;

constexpr const char* kNote = "orvane-elite: note: ";

// The program's standard error on a terminal, with its exit status.
struct Shown {
  int exit_code;
  std::string out;
  std::string err;
};

// Standard error is a terminal; what it shows is collected once `awaited` has come (or after a
// few seconds: the test then fails on the text).
Shown on_terminal(const std::vector<std::string>& args, const std::string& awaited) {
  Terminal terminal;
  Options o;
  o.stderr_fd = terminal.terminal_fd();
  const auto r = run_tool(args, o);
  terminal.wait_for(awaited, 5s);
  return {r.exit_code, r.out, terminal.text()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

class SealNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::kToolIsWindows) {
      GTEST_SKIP() << "a pseudo-terminal is no Windows console";
    }
  }
};

TEST_F(SealNotes, AnOptionStandingLastIsPassedOverAndSaidSo) {
  const struct {
    const char* option;
    std::string note;
  } cases[] = {
      {"--upload", "--upload stands last without a URL: the blob was printed, not uploaded"},
      {"--output",
       "--output stands last without a path: the blob was printed, not written to a "
       "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const auto shown = on_terminal({"seal", "--message", "x", "--quiet", c.option}, c.note);
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(lines_of(shown.out).size(), 2u);  // blob and key, printed as ever
    EXPECT_NE(shown.err.find(kNote + c.note), std::string::npos) << shown.err;
    // A pipe gets nothing more than before.
    const auto piped = run_tool({"seal", "--message", "x", "--quiet", c.option});
    EXPECT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.err, "");
  }
}

TEST_F(SealNotes, ABlobFileThatAlsoHoldsItsKeyIsPointedOut) {
  const auto sealed = run_tool({"seal", "--message", "two lines", "--quiet"});
  ASSERT_EQ(sealed.exit_code, 0);
  const auto l = lines_of(sealed.out);
  ASSERT_EQ(l.size(), 2u);
  TempDir dir;
  e2e::write_file(dir.file("both"), sealed.out);
  const std::vector<std::string> args = {"open", "--blob", dir.file("both"), "--key", l[1]};
  const auto piped = run_tool(args);
  EXPECT_EQ(piped.exit_code, 1);
  EXPECT_EQ(piped.err.find(kNote), std::string::npos) << piped.err;
  const auto shown = on_terminal(args, "writes it");
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_NE(shown.err.find(std::string(kNote) + "line 2 of '" + dir.file("both") +
                           "' looks like a key; a blob file holds the blob alone, as `seal "
                           "--output FILE` writes it"),
            std::string::npos)
      << shown.err;
  // The blob alone opens.
  e2e::write_file(dir.file("blob"), l[0] + "\n");
  const auto opened = run_tool({"open", "--blob", dir.file("blob"), "--key", l[1]});
  EXPECT_EQ(opened.out, "two lines") << opened.err;
}

TEST_F(SealNotes, AFailedOpeningOfADownloadedBlobSaysItIsGone) {
  BurnServer server;
  const auto sealed = run_tool({"seal", "--message", "once", "--upload", server.url()});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const auto l = lines_of(sealed.out);
  ASSERT_EQ(l.size(), 2u);
  // Another blob's key: right length, wrong key.
  const auto other = lines_of(run_tool({"seal", "--message", "y", "--quiet"}).out);
  ASSERT_EQ(other.size(), 2u);
  const auto shown = on_terminal({"open", "--url", l[0], "--key", other[1]}, "retrieved again");
  EXPECT_EQ(shown.exit_code, 1);
  EXPECT_NE(shown.err.find(std::string(kNote) +
                           "the blob was downloaded, so the server has destroyed it: it cannot "
                           "be retrieved again"),
            std::string::npos)
      << shown.err;
}

}  // namespace
