// Opening blobs past the size opened in memory: from a file, a pipe and a retrieval URL the
// content is released only once the whole blob verified, and a pipe or download leaves no
// temporary file behind. On a terminal the content is shown in the program's notation, to a
// pipe it goes as it is.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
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

constexpr const char* kBadTag =
    "error: decryption failed: wrong key, corrupted blob, or tampered ciphertext\n";

// Just over the content opened in memory in one pass.
constexpr std::size_t kLarge = (std::size_t{64} << 20) + 4099;

// Content with every byte value, so that a piece cut anywhere shows in the output.
std::string large_content() {
  std::string content(kLarge, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 7 + (i >> 12)) & 0xff);
  }
  return content;
}

// The file's name, in a form --blob never takes for base64url text.
std::string seal_to_file(TempDir& dir, const std::string& content, std::string& key) {
  e2e::write_file(dir.file("content"), content);
  const auto sealed = run_tool(
      {"seal", "--file", dir.file("content"), "--output", dir.file("blob.txt"), "--quiet"});
  EXPECT_EQ(sealed.exit_code, 0) << sealed.err;
  key = sealed.out.substr(0, 44);
  return dir.file("blob.txt");
}

// The program with its standard input a pipe fed from `input` by cat, as `cat F | tool ...`.
e2e::Run run_through_pipe(const std::string& input, const std::vector<std::string>& args,
                          const Options& options = {}) {
  std::string command = "cat '" + input + "' | '" + std::string(e2e::tool_path()) + "'";
  for (const auto& a : args) {
    command += " '" + a + "'";
  }
  e2e::Process p({"/bin/sh", "-c", command}, options);
  const auto status = p.wait(120s);
  return e2e::Run{status.value_or(-1), p.out(), p.err(), {}};
}

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
    ++n;
  }
  return n;
}

class OpenLarge : public ::testing::Test {
 protected:
  void SetUp() override {
    if (e2e::kToolIsWindows) {
      GTEST_SKIP() << "the pipe runs through /bin/sh";
    }
  }
};

TEST_F(OpenLarge, OpensFromAFileAndAPipeWithNoTemporaryFileLeft) {
  TempDir dir;
  TempDir spool;
  std::string key;
  const std::string content = large_content();
  const std::string blob = seal_to_file(dir, content, key);
  Options options;
  options.env["TMPDIR"] = spool.path();

  const auto from_file = run_tool({"open", "--blob", blob, "--key", key}, options);
  EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
  EXPECT_EQ(from_file.err, "");
  EXPECT_TRUE(from_file.out == content) << "other content from the file";

  const auto from_pipe =
      run_through_pipe(blob, {"open", "--blob", "/dev/stdin", "--key", key}, options);
  EXPECT_EQ(from_pipe.exit_code, 0) << from_pipe.err;
  EXPECT_EQ(from_pipe.err, "");
  EXPECT_TRUE(from_pipe.out == content) << "other content from the pipe";
  EXPECT_EQ(entries(spool.path()), 0u);
}

// Changed anywhere (the nonce, the middle of the ciphertext, the tag), a large blob gives
// nothing on standard output: neither the part before the change nor any other.
TEST_F(OpenLarge, ATamperedBlobPrintsNothingFromAFileOrAPipe) {
  TempDir dir;
  std::string key;
  const std::string blob = seal_to_file(dir, large_content(), key);
  const std::string text = e2e::read_file(blob);
  ASSERT_GT(text.size(), kLarge / 3 * 4);
  for (const std::size_t at : {std::size_t{3}, text.size() / 2, text.size() - 3}) {
    SCOPED_TRACE(at);
    std::string changed = text;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    e2e::write_file(dir.file("tampered.txt"), changed);
    const auto from_file = run_tool({"open", "--blob", dir.file("tampered.txt"), "--key", key});
    EXPECT_EQ(from_file.exit_code, 1);
    EXPECT_EQ(from_file.out.size(), 0u);
    EXPECT_EQ(from_file.err, kBadTag);
    const auto from_pipe =
        run_through_pipe(dir.file("tampered.txt"), {"open", "--blob", "/dev/stdin", "--key", key});
    EXPECT_EQ(from_pipe.exit_code, 1);
    EXPECT_EQ(from_pipe.out.size(), 0u);
    EXPECT_EQ(from_pipe.err, kBadTag);
  }
}

// Faults of the text read from a pipe are worded as from a file, although the pipe's text was
// already decoded up to the fault when it was found.
TEST_F(OpenLarge, APipesTextFaultsAreWordedAsAFilesAre) {
  TempDir dir;
  std::string key;
  const std::string text = e2e::read_file(seal_to_file(dir, large_content(), key));
  const struct {
    const char* name;
    std::string text;
    int status;
  } cases[] = {
      {"a bad symbol late",
       text.substr(0, text.size() - 1000) + "!" + text.substr(text.size() - 999), 1},
      {"a line break inside", text.substr(0, 5000000) + "\n" + text.substr(5000000), 1},
      {"not UTF-8 at the end", text + "\xff", 1},
      {"blanks of other kinds around", "\xc2\xa0" + text + "\xe2\x80\x83", 0},
      {"text after megabytes of line feeds", text + std::string(std::size_t{3} << 20, '\n') + "!",
       1},
      {"line feeds then a blank of another kind",
       text + std::string(std::size_t{3} << 20, '\n') + "\xc2\xa0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::write_file(dir.file("case.txt"), c.text);
    const auto from_file = run_tool({"open", "--blob", dir.file("case.txt"), "--key", key});
    const auto from_pipe =
        run_through_pipe(dir.file("case.txt"), {"open", "--blob", "/dev/stdin", "--key", key});
    EXPECT_EQ(from_file.exit_code, c.status) << from_file.err;
    EXPECT_EQ(from_pipe.exit_code, c.status);
    std::string expected = from_file.err;
    if (const auto at = expected.find(dir.file("case.txt")); at != std::string::npos) {
      expected.replace(at, dir.file("case.txt").size(), "/dev/stdin");
    }
    EXPECT_EQ(from_pipe.err, expected);
    EXPECT_TRUE(from_pipe.out == from_file.out);
  }
}

// Opens the blob in `path` (through a pipe fed by cat when `piped`) from a small Python
// parent, whose children's peak memory is then the program's own: a child of this test would
// be charged with the test's own peak.
struct Peak {
  int status = -1;
  std::string out;
  std::string err;
  long max_rss_kib = 0;
};
Peak open_measured(TempDir& dir, const std::string& path, const std::string& key, bool piped) {
  static const char* kScript = R"(
import resource, subprocess, sys
tool, path, key, piped, out, err = sys.argv[1:]
with open(out, "wb") as o, open(err, "wb") as e:
    if piped == "1":
        cat = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
        r = subprocess.run([tool, "open", "--blob", "/dev/stdin", "--key", key],
                           stdin=cat.stdout, stdout=o, stderr=e)
        cat.stdout.close()
        cat.wait()
    else:
        r = subprocess.run([tool, "open", "--blob", path, "--key", key], stdout=o, stderr=e)
print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
)";
  e2e::Process p({PYTHON3_PATH, "-c", kScript, e2e::tool_path(), path, key, piped ? "1" : "0",
                  dir.file("out"), dir.file("err")});
  Peak peak;
  if (p.wait(120s) != std::optional<int>(0)) {
    ADD_FAILURE() << p.err();
    return peak;
  }
  std::istringstream(p.out()) >> peak.status >> peak.max_rss_kib;
  peak.out = e2e::read_file(dir.file("out"));
  peak.err = e2e::read_file(dir.file("err"));
  return peak;
}

// A text folded at 76 columns is refused, and one that ends in megabytes of line feeds opened,
// as the whole-text reading would, from a file and from a pipe, without the text ever held
// whole: the peak stays below the text's own size (about 90 MB).
TEST_F(OpenLarge, OddTextsInBoundedMemory) {
  TempDir dir;
  std::string key;
  long text_kib = 0;
  {
    std::string text = e2e::read_file(seal_to_file(dir, large_content(), key));
    text_kib = static_cast<long>(text.size() >> 10);
    std::string folded;
    for (std::size_t at = 0; at < text.size(); at += 76) {
      folded += text.substr(at, 76) + "\n";
    }
    e2e::write_file(dir.file("folded.txt"), folded);
    e2e::write_file(dir.file("blanks.txt"), text + std::string(std::size_t{3} << 20, '\n'));
  }
  const std::string content = e2e::read_file(dir.file("content"));
  const struct {
    const char* name;
    std::string file;
    int status;
    std::string err;
  } cases[] = {
      {"folded", "folded.txt", 1,
       "error: invalid blob encoding in file: Invalid symbol 10, offset 76.\n"},
      {"trailing line feeds", "blanks.txt", 0, ""},
  };
  for (const auto& c : cases) {
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (piped ? " from a pipe" : " from a file"));
      const Peak r = open_measured(dir, dir.file(c.file), key, piped);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.err);
      EXPECT_TRUE(r.out == (c.status == 0 ? content : "")) << r.out.size() << " bytes out";
      // Held whole, the text alone would take more. The sanitizers' shadow memory and
      // quarantine come on top of the 64 MiB a pipe's blob is held in.
#if defined(__SANITIZE_ADDRESS__)
      EXPECT_LT(r.max_rss_kib, 2 * text_kib) << "KiB at the peak";
#else
      EXPECT_LT(r.max_rss_kib, text_kib) << "KiB at the peak";
#endif
    }
  }
}

TEST_F(OpenLarge, OpensFromARetrievalUrlWithNoTemporaryFileLeft) {
  BurnServer server;
  TempDir dir;
  TempDir spool;
  const std::string content = large_content();
  e2e::write_file(dir.file("content"), content);
  const auto sealed =
      run_tool({"seal", "--file", dir.file("content"), "--upload", server.url(), "--quiet"});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const std::string url = sealed.out.substr(0, sealed.out.find('\n'));
  const std::string key = sealed.out.substr(url.size() + 1, 44);
  Options options;
  options.env["TMPDIR"] = spool.path();
  const auto opened = run_tool({"open", "--url", url, "--key", key}, options);
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_TRUE(opened.out == content) << "other content from the server";
  EXPECT_EQ(entries(spool.path()), 0u);
}

// Opened content on a terminal is shown, not obeyed; to a pipe it goes byte for byte. A large
// content goes out in pieces, and a character cut by a piece's end is still shown whole.
TEST_F(OpenLarge, OnATerminalContentIsShownNotObeyed) {
  const std::string hostile =
      "\x1b[2J\x1b]52;c;aGk=\x07\x1b]0;owned\x07\xc2\x9b"
      "1m\tand a\nsecond line\xff";
  const std::string shown =
      "\\x1b[2J\\x1b]52;c;aGk=\\x07\\x1b]0;owned\\x07\\u009b"
      "1m\tand a\nsecond line\\xff";
  std::string wide = "x";
  while (wide.size() < kLarge) {
    wide += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 2, 3 and 4 bytes: every cut happens
  }
  wide += " and its end";  // a tail found once, not wherever the pattern repeats
  const struct {
    const char* name;
    std::string content;
    std::string shown;
  } cases[] = {{"controls", hostile, shown}, {"large and wide", wide, wide}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string key;
    const std::string blob = seal_to_file(dir, c.content, key);
    Terminal terminal;
    Options on_terminal;
    on_terminal.stdout_fd = terminal.terminal_fd();
    const auto to_terminal = run_tool({"open", "--blob", blob, "--key", key}, on_terminal);
    EXPECT_EQ(to_terminal.exit_code, 0) << to_terminal.err;
    ASSERT_TRUE(terminal.wait_for(c.shown.substr(c.shown.size() - 20), 60s));
    EXPECT_TRUE(terminal.text() == c.shown) << terminal.text().substr(0, 200);
    const auto to_pipe = run_tool({"open", "--blob", blob, "--key", key});
    EXPECT_EQ(to_pipe.exit_code, 0);
    EXPECT_TRUE(to_pipe.out == c.content);
  }
}

}  // namespace
