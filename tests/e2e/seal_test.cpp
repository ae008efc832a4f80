#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "stand_ins.hpp"

namespace {

using e2e::BurnServer;
using e2e::closed_port;
using e2e::run_tool;
using e2e::TempDir;

constexpr const char* kPrintNotes =
    "---\nBlob printed on line 1. Key printed on line 2.\nShare the blob via any channel. Share "
    "the key separately via a secure channel.\n";
constexpr const char* kUploadNotes =
    "---\nBlob uploaded. Retrieval URL printed on line 1.\nKey printed on line 2 (share "
    "separately).\nRecipient can retrieve once. After first retrieval, the blob is destroyed.\n";
constexpr const char* kBurned =
    "error: blob not found or already retrieved (burn-after-read: destroyed after first "
    "retrieval)\n";
constexpr const char* kBadTag =
    "error: decryption failed: wrong key, corrupted blob, or tampered ciphertext\n";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) {
    out.push_back(text.substr(start));
  }
  return out;
}

std::string base64url(const std::string& bytes) {
  static const char* kSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kSymbols[v >> 18], kSymbols[(v >> 12) & 63], kSymbols[(v >> 6) & 63], kSymbols[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kSymbols[v >> 18], kSymbols[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kSymbols[v >> 18], kSymbols[(v >> 12) & 63], kSymbols[(v >> 6) & 63], '='};
  }
  return out;
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) {
    c = static_cast<char>(gen() & 0xff);
  }
  return out;
}

std::size_t encoded_size(std::size_t n) {
  return (n + 2) / 3 * 4;
}

// The blob and key printed by a successful `seal` in print mode.
struct Sealed {
  std::string blob;
  std::string key;
};

Sealed seal_message(const std::string& message) {
  const auto r = run_tool({"seal", "--message", message, "--quiet"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto l = lines(r.out);
  EXPECT_EQ(l.size(), 2u);
  return l.size() == 2 ? Sealed{l[0], l[1]} : Sealed{};
}

TEST(Seal, PrintModeRoundTrips) {
  TempDir dir;
  const std::string binary = std::string("\xff\xfe\x00\x80 not UTF-8\n", 16) + random_bytes(300, 1);
  e2e::write_file(dir.file("binary"), binary);
  const struct {
    const char* name;
    std::vector<std::string> source;
    std::string content;
  } cases[] = {
      {"empty message", {"--message", ""}, ""},
      {"text",
       {"--message", "Meet at 9, gate B. \xc3\xa9\xe2\x82\xac"},
       "Meet at 9, gate B. \xc3\xa9\xe2\x82\xac"},
      {"message wins over file", {"--message", "m", "--file", dir.file("missing")}, "m"},
      {"binary file", {"--file", dir.file("binary")}, binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"seal"};
    args.insert(args.end(), c.source.begin(), c.source.end());
    const auto sealed = run_tool(args);
    ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
    EXPECT_EQ(sealed.err, kPrintNotes);
    const auto l = lines(sealed.out);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(sealed.out, l[0] + "\n" + l[1] + "\n");
    EXPECT_EQ(l[0].size(), encoded_size(c.content.size() + 40));
    EXPECT_EQ(l[1].size(), 44u);
    EXPECT_EQ(l[1].back(), '=');

    const auto opened = run_tool({"open", "--blob", l[0], "--key", l[1]});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    EXPECT_EQ(opened.out, c.content);
    EXPECT_EQ(opened.err, "");
  }
}

TEST(Seal, EachRunDrawsANewKeyAndNonce) {
  const Sealed a = seal_message("same");
  const Sealed b = seal_message("same");
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(a.blob.substr(0, 32), b.blob.substr(0, 32));
}

TEST(Seal, QuietModeWritesNothingToStandardError) {
  TempDir dir;
  BurnServer server;
  const std::vector<std::vector<std::string>> runs = {
      {"seal", "--quiet", "--message", "x"},
      {"seal", "--message", "x", "--output", dir.file("blob"), "--quiet"},
      {"seal", "--message", "x", "--upload", server.url(), "--quiet"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.at(3));
    const auto r = run_tool(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out).size(), args.size() == 5 ? 2u : args[3] == "--output" ? 1u : 2u);
  }
}

TEST(Seal, FileModeWritesTheBlobAndPrintsTheKey) {
  TempDir dir;
  const std::string path = dir.file("secret.blob");
  e2e::write_file(path, "an older blob");
  const auto r = run_tool({"seal", "--message", "to the file", "--output", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Sealed blob written to: " + path +
                       "\n---\nKey printed on line 1 (share via secure out-of-band channel).\n");
  const auto l = lines(r.out);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].size(), 44u);
  const std::string blob = e2e::read_file(path);
  EXPECT_EQ(blob.size(), encoded_size(11 + 40));  // no line feed after it
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // The file as written, and with the white space an editor or a copy adds.
  const std::string padded[] = {
      blob,
      blob + "\n",
      "  \t\n" + blob + " \r\n\n",
      blob + std::string(100, ' '),        // more blanks than are read ahead
      "\xc2\xa0" + blob + "\xe3\x80\x80",  // Unicode spaces
  };
  for (const auto& text : padded) {
    SCOPED_TRACE(text.size());
    e2e::write_file(dir.file("copy"), text);
    const auto opened = run_tool({"open", "--key", l[0], "--blob", dir.file("copy")});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    EXPECT_EQ(opened.out, "to the file");
    EXPECT_EQ(opened.err, "");
  }
}

TEST(Seal, LargeBinaryFileRoundTrips) {
  TempDir dir;
  const std::string content = random_bytes((3 << 20) + 1, 7);
  e2e::write_file(dir.file("big"), content);
  const auto sealed =
      run_tool({"seal", "--file", dir.file("big"), "--output", dir.file("big.blob"), "--quiet"});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  EXPECT_EQ(e2e::read_file(dir.file("big.blob")).size(), encoded_size(content.size() + 40));
  const auto key = lines(sealed.out).at(0);
  const auto opened = run_tool({"open", "--blob", dir.file("big.blob"), "--key", key});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_TRUE(opened.out == content) << "content differs";

  // One changed symbol in the middle: not a byte of the content comes out.
  std::string blob_text = e2e::read_file(dir.file("big.blob"));
  blob_text[blob_text.size() / 2] = blob_text[blob_text.size() / 2] == 'A' ? 'B' : 'A';
  e2e::write_file(dir.file("tampered.blob"), blob_text);
  const auto tampered = run_tool({"open", "--blob", dir.file("tampered.blob"), "--key", key});
  EXPECT_EQ(tampered.exit_code, 1);
  EXPECT_EQ(tampered.out.size(), 0u);
  EXPECT_EQ(tampered.err, kBadTag);

  // Print mode gives the same text for a file as file mode.
  const auto printed = run_tool({"seal", "--file", dir.file("big"), "--quiet"});
  ASSERT_EQ(printed.exit_code, 0);
  const auto l = lines(printed.out);
  ASSERT_EQ(l.size(), 2u);
  e2e::write_file(dir.file("printed.blob"), l[0]);
  const auto again = run_tool({"open", "--blob", dir.file("printed.blob"), "--key", l[1]});
  EXPECT_TRUE(again.out == content) << "content differs";
}

TEST(Seal, OutputFailuresLeaveNothingBehind) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("taken"));
  const struct {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.file("no/such/dir/blob"), "error: failed to write '" + dir.file("no/such/dir/blob") +
                                         "': No such file or directory (os error 2)\n"},
      {dir.file("taken"),
       "error: failed to write '" + dir.file("taken") + "': Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = run_tool({"seal", "--message", "x", "--output", c.path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"taken"});
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("taken")));
}

// What is at --output and is no regular file is written as it is (a FIFO, a character device,
// through a link too) or refused before the key is shown (a socket); it is never replaced.
TEST(Seal, OutputIntoFifosAndDevicesRefusingSockets) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "FIFOs, device nodes and sockets are POSIX matters: the Windows build writes "
                    "--output as a regular file";
  }
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing by the test too, so that the reader never waits for a writer that
  // does not come and sees the end once both are done.
  const int held = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  std::string read_back;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    read_back.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const auto into_fifo = run_tool({"seal", "--message", "to a reader", "--output", fifo});
  ::close(held);
  reader.join();
  ASSERT_EQ(into_fifo.exit_code, 0) << into_fifo.err;
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  const auto key = lines(into_fifo.out);
  ASSERT_EQ(key.size(), 1u);
  const auto opened = run_tool({"open", "--blob", read_back, "--key", key[0]});
  EXPECT_EQ(opened.out, "to a reader") << opened.err;

  // A character device, and a link to one, are written through and stay what they are. The
  // device is a null device of the test's own: a program that replaced it must not take the
  // machine's /dev/null with it.
  const std::string device = dir.file("null-device");
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    std::cout << "[ SKIPPED  ] the character-device part: making a device node needs root\n";
  } else {
    std::filesystem::create_symlink(device, dir.file("null"));
    for (const auto& path : {device, dir.file("null")}) {
      SCOPED_TRACE(path);
      const auto r = run_tool({"seal", "--message", "x", "--output", path, "--quiet"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(lines(r.out).size(), 1u);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("null")));
    EXPECT_TRUE(std::filesystem::is_character_file(device));
  }

  const std::string socket_path = dir.file("s");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const auto r = run_tool({"seal", "--message", "x", "--output", socket_path});
  ::close(listener);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");  // no key for a blob that went nowhere
  EXPECT_EQ(r.err, "error: failed to write '" + socket_path + "': it is a socket\n");
  EXPECT_TRUE(std::filesystem::is_socket(socket_path));
}

// Sealing a file into itself, under any of its names, would replace the only copy of the
// content: it is refused before anything is read or written.
TEST(Seal, OutputThatIsTheContentIsRefused) {
  TempDir dir;
  const std::string doc = dir.file("doc");
  e2e::write_file(doc, "the only copy");
  std::filesystem::create_hard_link(doc, dir.file("hard"));
  std::filesystem::create_symlink(doc, dir.file("soft"));
  const int doc_fd = ::open(doc.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(doc_fd, 0);
  const struct {
    const char* name;
    std::string file;
    std::string output;
    std::optional<int> stdin_fd;
    bool posix_only;
  } cases[] = {
      {"same name", doc, doc, {}, false},
      {"another spelling", doc, dir.path() + "/./doc", {}, false},
      {"hard link", doc, dir.file("hard"), {}, false},
      {"symbolic link as output", doc, dir.file("soft"), {}, true},
      {"symbolic link as content", dir.file("soft"), doc, {}, true},
      {"standard input", "/dev/stdin", doc, doc_fd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (e2e::kToolIsWindows && c.posix_only) {
      continue;  // no /dev/stdin, and links made here are no Windows links
    }
    e2e::Options o;
    o.stdin_fd = c.stdin_fd;
    const auto r = run_tool({"seal", "--file", c.file, "--output", c.output, "--quiet"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: failed to write '" + c.output + "': it is the same file as --file '" +
                         c.file + "', whose content the blob would replace\n");
    EXPECT_EQ(e2e::read_file(doc), "the only copy");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"doc", "hard", "soft"}));
  }
  ::close(doc_fd);
}

// The key is written before the blob takes its place: when standard output is closed or full,
// no blob appears and a file already there keeps its content (the key of a blob that replaced
// it would be lost).
TEST(Seal, KeyThatCannotBeShownLeavesNoBlob) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "a closed or full standard output is a POSIX arrangement";
  }
  TempDir dir;
  e2e::write_file(dir.file("content"), "sealed content");
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const struct {
    const char* name;
    int stdout_fd;
    std::string err;
  } streams[] = {
      {"closed", -1, "error: failed to write output: Bad file descriptor (os error 9)\n"},
      {"full", full, "error: failed to write output: No space left on device (os error 28)\n"},
  };
  const std::vector<std::vector<std::string>> sources = {{"--message", "typed"},
                                                         {"--file", dir.file("content")}};
  for (const auto& stream : streams) {
    for (const auto& source : sources) {
      for (const bool existing : {false, true}) {
        SCOPED_TRACE(std::string(stream.name) + " " + source[0] + (existing ? " over a file" : ""));
        const std::string output = dir.file("blob");
        if (existing) {
          e2e::write_file(output, "older");
        }
        std::vector<std::string> args{"seal", "--output", output};
        args.insert(args.end(), source.begin(), source.end());
        e2e::Options o;
        o.stdout_fd = stream.stdout_fd;
        const auto r = run_tool(args, o);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, stream.err);
        if (existing) {
          EXPECT_EQ(e2e::read_file(output), "older");
          std::filesystem::remove(output);
        }
        EXPECT_EQ(dir.names(), std::vector<std::string>{"content"});
      }
    }
  }
  ::close(full);
}

TEST(Seal, OptionFailuresAndFallbacks) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("d"));
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } failures[] = {
      {"no content",
       {"seal", "--output", dir.file("b")},
       "error: seal requires --message <text> or --file <path>\n"},
      {"message without value",
       {"seal", "--message"},
       "error: seal requires --message <text> or --file <path>\n"},
      {"missing file",
       {"seal", "--file", dir.file("none")},
       "error: failed to read '" + dir.file("none") +
           "': No such file or directory (os error 2)\n"},
      {"directory as file",
       {"seal", "--file", dir.file("d"), "--upload", "http://127.0.0.1:1"},
       "error: failed to read '" + dir.file("d") + "': Is a directory (os error 21)\n"},
      {"directory as file, streamed",
       {"seal", "--file", dir.file("d")},
       "error: failed to read '" + dir.file("d") + "': Is a directory (os error 21)\n"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    const auto r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // --upload or --output standing last is no option: print mode.
  for (const char* last : {"--upload", "--output"}) {
    SCOPED_TRACE(last);
    const auto r = run_tool({"seal", "--message", "hi", last});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(lines(r.out).size(), 2u);
    EXPECT_EQ(r.err, kPrintNotes);
  }
}

TEST(Open, KeyFailures) {
  const Sealed s = seal_message("k");
  std::string standard_alphabet = s.key;
  standard_alphabet[0] = '+';
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no key", {"open", "--blob", s.blob}, "error: required flag '--key' not provided\n"},
      {"key last", {"open", "--blob", s.blob, "--key"}, "error: flag '--key' requires a value\n"},
      {"padding dropped",
       {"open", "--blob", s.blob, "--key", s.key.substr(0, 43)},
       "error: invalid key encoding: Invalid padding\n"},
      {"standard alphabet",
       {"open", "--blob", s.blob, "--key", standard_alphabet},
       "error: invalid key encoding: Invalid symbol 43, offset 0.\n"},
      {"16-byte key",
       {"open", "--blob", s.blob, "--key", base64url(std::string(16, 'k'))},
       "error: invalid key length: expected 32 bytes, got 16\n"},
      {"key checked before the blob",
       {"open", "--blob", "not a blob", "--key", "bad"},
       "error: invalid key encoding: Invalid padding\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Open, BlobFailures) {
  TempDir dir;
  const Sealed s = seal_message("blob");
  std::string tampered = s.blob;
  tampered[40] = tampered[40] == 'A' ? 'B' : 'A';
  const Sealed other = seal_message("blob");
  std::string bad_text = s.blob;
  bad_text[10] = '*';
  e2e::write_file(dir.file("bad-text"), "  " + bad_text + "\n");
  e2e::write_file(dir.file("not-utf8"), "\xff" + s.blob);
  std::filesystem::create_directory(dir.file("dir"));
  const std::string too_short = "error: blob too short: expected at least 24 bytes (nonce), got ";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"no blob",
       {"open", "--key", s.key},
       "error: open requires --blob <base64url_or_path> or --url <retrieval_url>\n"},
      {"blob last",
       {"open", "--key", s.key, "--blob"},
       "error: open requires --blob <base64url_or_path> or --url <retrieval_url>\n"},
      {"0 bytes", {"open", "--key", s.key, "--blob", ""}, too_short + "0\n"},
      {"20 bytes",
       {"open", "--key", s.key, "--blob", base64url(std::string(20, 'b'))},
       too_short + "20\n"},
      {"24 bytes", {"open", "--key", s.key, "--blob", base64url(std::string(24, 'b'))}, kBadTag},
      {"30 bytes", {"open", "--key", s.key, "--blob", base64url(std::string(30, 'b'))}, kBadTag},
      {"39 bytes", {"open", "--key", s.key, "--blob", base64url(std::string(39, 'b'))}, kBadTag},
      {"40 bytes", {"open", "--key", s.key, "--blob", base64url(std::string(40, 'b'))}, kBadTag},
      {"tampered", {"open", "--key", s.key, "--blob", tampered}, kBadTag},
      {"wrong key", {"open", "--key", other.key, "--blob", s.blob}, kBadTag},
      {"neither text nor file",
       {"open", "--key", s.key, "--blob", dir.file("nothing")},
       "error: --blob must be a base64url string or a path to a file containing one\n"},
      {"bad text in file",
       {"open", "--key", s.key, "--blob", dir.file("bad-text")},
       "error: invalid blob encoding in file: Invalid symbol 42, offset 10.\n"},
      {"file not UTF-8",
       {"open", "--key", s.key, "--blob", dir.file("not-utf8")},
       "error: failed to read blob file '" + dir.file("not-utf8") +
           "': stream did not contain valid UTF-8\n"},
      {"directory",
       {"open", "--key", s.key, "--blob", dir.file("dir")},
       "error: failed to read blob file '" + dir.file("dir") + "': Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Open, ABase64urlValueIsNeverAFileName) {
  TempDir dir;
  const Sealed s = seal_message("from the file");
  e2e::write_file(dir.file("AAAA"), s.blob);
  e2e::Options in_dir;
  in_dir.cwd = dir.path();
  const auto r = run_tool({"open", "--key", s.key, "--blob", "AAAA"}, in_dir);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: blob too short: expected at least 24 bytes (nonce), got 3\n");
  const auto by_path = run_tool({"open", "--key", s.key, "--blob", "./AAAA"}, in_dir);
  EXPECT_EQ(by_path.exit_code, 0) << by_path.err;
  EXPECT_EQ(by_path.out, "from the file");
}

TEST(BurnAfterRead, UploadOpenOnceThenGone) {
  BurnServer server;
  const std::string content = std::string("\x01\xff binary \x00 burn", 17);
  TempDir dir;
  e2e::write_file(dir.file("c"), content);
  const auto sealed = run_tool({"seal", "--file", dir.file("c"), "--upload", server.url() + "//"});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  EXPECT_EQ(sealed.err, kUploadNotes);
  const auto l = lines(sealed.out);
  ASSERT_EQ(l.size(), 2u);
  const std::string prefix = server.url() + "/store/v2/burn_secret/";
  ASSERT_EQ(l[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(l[0].size(), prefix.size() + 32);  // the server's 32-digit id

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find(R"("method": "POST", "path": "/store/v2/burn_secret", )"
                             R"("content_type": "application/json")"),
            std::string::npos)
      << requests[0];

  // --url is taken over --blob.
  const auto opened = run_tool({"open", "--blob", "ignored", "--url", l[0], "--key", l[1]});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, content);
  EXPECT_EQ(opened.err, "");

  const auto again = run_tool({"open", "--url", l[0], "--key", l[1]});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, kBurned);

  // Every request names the client, so that a server can tell it from a link preview.
  const auto all = server.requests();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& request : all) {
    EXPECT_NE(request.find(R"("user_agent": "orvane-elite/0.1.0")"), std::string::npos) << request;
  }
}

TEST(BurnAfterRead, TtlSentAsGivenOrDefault) {
  BurnServer server;
  const struct {
    std::vector<std::string> ttl;
    std::string sent;
  } cases[] = {
      {{}, "86400"},
      {{"--ttl", "abc"}, "86400"},
      {{"--ttl", "-5"}, "86400"},
      {{"--ttl", ""}, "86400"},
      {{"--ttl", "+60"}, "60"},
      {{"--ttl", "0"}, "0"},
      {{"--ttl", "18446744073709551615"}, "18446744073709551615"},
      {{"--ttl", "18446744073709551616"}, "86400"},
      {{"--ttl"}, "86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<std::string> args{"seal", "--message", "t", "--upload", server.url(), "--quiet"};
    args.insert(args.end(), c.ttl.begin(), c.ttl.end());
    const auto r = run_tool(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(requests.back().find(R"(\"ttl_seconds\":)" + c.sent + "}\""), std::string::npos)
        << requests.back();
  }
}

TEST(BurnAfterRead, ServerReplies) {
  const Sealed s = seal_message("served");
  const struct {
    const char* name;
    std::vector<std::string> server;
    std::vector<std::string> args;  // the URL is appended
    std::string out_prefix;
    std::string err;
  } cases[] = {
      {"201 with extra members",
       {"--upload-status", "201", "--upload-reply",
        R"({"note":"hi","id":"Id-with.all_~9","n":[1]})"},
       {"seal", "--quiet", "--message", "x", "--upload"},
       "/store/v2/burn_secret/Id-with.all_~9\n",
       ""},
      {"id that would add a line",
       {"--upload-reply", R"({"id":"x\nKEY"})"},
       {"seal", "--message", "x", "--upload"},
       "",
       "error: invalid server response: `id` must be 1 to 256 characters of A-Z a-z 0-9 - . _ "
       "~\n"},
      {"id that is a path",
       {"--upload-reply", R"({"id":"id/with?chars"})"},
       {"seal", "--message", "x", "--upload"},
       "",
       "error: invalid server response: `id` must be 1 to 256 characters of A-Z a-z 0-9 - . _ "
       "~\n"},
      {"id as a number",
       {"--upload-reply", R"({"id":42})"},
       {"seal", "--message", "x", "--upload"},
       "",
       "error: invalid server response: invalid type: integer `42`, expected a string at line 1 "
       "column 8\n"},
      {"upload refused",
       {"--fail-status", "500", "--fail-body", "storage \xe2\x80\x94 full"},
       {"seal", "--message", "x", "--upload"},
       "",
       "error: server returned 500 Internal Server Error: storage \xe2\x80\x94 full\n"},
      {"retrieval refused",
       {"--fail-status", "500", "--fail-body", "later"},
       {"open", "--key", s.key, "--url"},
       "",
       "error: server returned 500 Internal Server Error: later\n"},
      {"gone as 410", {"--gone-status", "410"}, {"open", "--key", s.key, "--url"}, "", kBurned},
      {"ciphertext in base64url",
       // Fixed text: a random blob need not hold a character of the URL-safe alphabet.
       {"--download-reply", R"({"ciphertext":"AAAA-_AA"})"},
       {"open", "--key", s.key, "--url"},
       "",
       "error: invalid ciphertext encoding: Invalid symbol 45, offset 4.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BurnServer server(c.server);
    std::vector<std::string> args = c.args;
    args.push_back(args[0] == "open" ? server.url() + "/store/v2/burn_secret/none" : server.url());
    const auto r = run_tool(args);
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out.substr(0, server.url().size() + c.out_prefix.size()),
                server.url() + c.out_prefix);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(BurnAfterRead, ServerDown) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::regex refused(
      "error: (upload|download) failed: Couldn't connect to server: Failed to connect to "
      "127\\.0\\.0\\.1 port [0-9]+ after [0-9]+ ms: Couldn't connect to server\n");
  const auto up = run_tool({"seal", "--message", "x", "--upload", url});
  EXPECT_EQ(up.exit_code, 1);
  EXPECT_EQ(up.out, "");
  EXPECT_TRUE(std::regex_match(up.err, refused)) << up.err;
  const auto down =
      run_tool({"open", "--key", seal_message("x").key, "--url", url + "/store/v2/burn_secret/a"});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(std::regex_match(down.err, refused)) << down.err;
}

// The server would keep a blob that open --url cannot fetch back, and the first try would burn
// it: such content is refused before any request and before it is read (a sparse file costs
// nothing to make). Through a pipe, where the size shows only as it comes, the same check is
// tested below the command line.
TEST(BurnAfterRead, UploadsThatCannotBeFetchedBackAreRefused) {
  constexpr std::uintmax_t kMost = 3221225432;
  BurnServer server;
  TempDir dir;
  e2e::write_file(dir.file("over"), "");
  std::filesystem::resize_file(dir.file("over"), kMost + 1);
  const auto from_file = run_tool({"seal", "--file", dir.file("over"), "--upload", server.url()});
  EXPECT_EQ(from_file.exit_code, 1);
  EXPECT_EQ(from_file.out, "");
  EXPECT_EQ(from_file.err,
            "error: content too large to upload: 3221225433 bytes, but open --url can fetch back "
            "at most 3221225432 bytes of content\n");
  EXPECT_TRUE(server.requests().empty());
}

// Content from a pipe announces no size: up to 16 MiB it is held, past that its blob goes
// through an unnamed temporary file, never the content itself. Both round trips give the
// content back, and nothing is left in the temporary directory.
TEST(BurnAfterRead, PipedContentOfAnySizeMakesTheRoundTrip) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "the pipe is made by /bin/sh";
  }
  BurnServer server;
  TempDir dir;
  TempDir spool;
  for (const std::size_t size : {std::size_t{1000}, (std::size_t{16} << 20) + 3}) {
    SCOPED_TRACE(size);
    const std::string content = random_bytes(size, 11);
    e2e::write_file(dir.file("c"), content);
    e2e::Options o;
    o.env["TMPDIR"] = spool.path();
    e2e::Process sealed(
        {"/bin/sh", "-c", "cat \"$1\" | \"$2\" seal --file /dev/stdin --upload \"$3\"", "sh",
         dir.file("c"), e2e::tool_path(), server.url()},
        o);
    ASSERT_EQ(sealed.wait(std::chrono::seconds(120)), std::optional<int>(0)) << sealed.err();
    EXPECT_EQ(sealed.err(), kUploadNotes);
    const auto l = lines(sealed.out());
    ASSERT_EQ(l.size(), 2u);
    const auto opened = run_tool({"open", "--url", l[0], "--key", l[1]});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    EXPECT_TRUE(opened.out == content) << "content differs";
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
  }
}

// The user name and password of the upload URL are used for the upload only: the retrieval URL
// handed on to the recipient leaves them out, and no message repeats them. A URL with a query
// or a fragment is refused before any request. The body goes out as it is sealed, in the
// server's form.
TEST(BurnAfterRead, UploadUrlCredentialsStayWithTheUploader) {
  BurnServer server;
  TempDir dir;
  const std::string content = random_bytes((3 << 20) + 1, 9);
  e2e::write_file(dir.file("c"), content);
  const std::string with_user =
      "http://uploader:S3cretPW@" + server.url().substr(std::string("http://").size());
  const auto sealed = run_tool({"seal", "--file", dir.file("c"), "--upload", with_user + "/"});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  EXPECT_EQ(sealed.err, kUploadNotes);
  const auto l = lines(sealed.out);
  ASSERT_EQ(l.size(), 2u);
  const std::string prefix = server.url() + "/store/v2/burn_secret/";
  EXPECT_EQ(l[0].substr(0, prefix.size()), prefix);
  EXPECT_EQ(sealed.out.find("S3cretPW"), std::string::npos);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The body as the server's log quotes it: {"ciphertext":"<standard base64>","ttl_seconds":N}.
  const std::string head = R"("body": "{\"ciphertext\":\")";
  const std::string tail = R"(\",\"ttl_seconds\":86400}"})";
  const auto start = requests[0].find(head);
  ASSERT_NE(start, std::string::npos) << requests[0].substr(0, 200);
  ASSERT_GE(requests[0].size(), start + head.size() + tail.size());
  EXPECT_EQ(requests[0].substr(requests[0].size() - tail.size()), tail);
  const std::string text = requests[0].substr(
      start + head.size(), requests[0].size() - tail.size() - start - head.size());
  EXPECT_EQ(text.size(), encoded_size(content.size() + 40));
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  const auto opened = run_tool({"open", "--url", l[0], "--key", l[1]});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_TRUE(opened.out == content) << "content differs";

  const std::size_t before = server.requests().size();  // the upload and the retrieval
  for (const char* query : {"/?token=S3cretPW", "#S3cretPW"}) {
    SCOPED_TRACE(query);
    const auto r = run_tool({"seal", "--message", "x", "--upload", with_user + query});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: invalid --upload URL: a server URL takes no query ('?') or fragment "
              "('#')\n");
  }
  EXPECT_EQ(server.requests().size(), before);

  // A refused connection names no credentials either.
  const std::string closed = "http://uploader:S3cretPW@127.0.0.1:" + std::to_string(closed_port());
  const auto down = run_tool({"seal", "--file", dir.file("c"), "--upload", closed});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.err.find("S3cretPW"), std::string::npos) << down.err;
  EXPECT_EQ(down.err.find("uploader"), std::string::npos) << down.err;
}

// Whatever is wrong with the key is said before the download, which would destroy the blob:
// the right key still opens it afterwards.
TEST(BurnAfterRead, AKeyThatCannotOpenIsRefusedBeforeTheDownload) {
  BurnServer server;
  const auto sealed = run_tool({"seal", "--message", "kept", "--upload", server.url()});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const auto l = lines(sealed.out);
  ASSERT_EQ(l.size(), 2u);
  const struct {
    const char* name;
    std::string key;
    std::string err;
  } cases[] = {
      {"empty", "", "error: invalid key length: expected 32 bytes, got 0\n"},
      {"cut to 40 characters", l[1].substr(0, 40),
       "error: invalid key length: expected 32 bytes, got 30\n"},
      {"stray character", l[1].substr(0, 20) + "*" + l[1].substr(21),
       "error: invalid key encoding: Invalid symbol 42, offset 20.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_tool({"open", "--url", l[0], "--key", c.key});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server.requests().size(), 1u);  // the upload alone
  const auto opened = run_tool({"open", "--url", l[0], "--key", l[1]});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, "kept");
}

// "." and ".." would make a retrieval URL that names the store or its parent.
TEST(BurnAfterRead, DotIdsAreRefused) {
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    BurnServer server({"--upload-reply", R"({"id":")" + id + R"("})"});
    const auto r = run_tool({"seal", "--message", "x", "--upload", server.url()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: invalid server response: `id` is '" + id +
                         "', which a retrieval URL cannot carry\n");
  }
}

// Without a scheme, the user-info still stays out of the printed retrieval URL.
TEST(BurnAfterRead, CredentialsOfAnUploadUrlWithoutSchemeStayOut) {
  BurnServer server;
  const std::string host_port = server.url().substr(std::string("http://").size());
  const auto sealed =
      run_tool({"seal", "--message", "x", "--upload", "uploader:S3cretPW@" + host_port});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const auto l = lines(sealed.out);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].rfind(host_port + "/store/v2/burn_secret/", 0), 0u) << l[0];
  EXPECT_EQ(sealed.out.find("S3cretPW"), std::string::npos);
  EXPECT_EQ(sealed.out.find("uploader"), std::string::npos);
  const auto opened = run_tool({"open", "--url", l[0], "--key", l[1]});
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_EQ(opened.out, "x");
}

// The URL is checked before anything is read: a file that is not there is not even looked for.
TEST(BurnAfterRead, ABadUploadUrlIsSaidBeforeTheContentIsRead) {
  TempDir dir;
  const auto r =
      run_tool({"seal", "--file", dir.file("missing"), "--upload", "http://127.0.0.1:9/?t=1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "error: invalid --upload URL: a server URL takes no query ('?') or fragment ('#')\n");
}

}  // namespace
