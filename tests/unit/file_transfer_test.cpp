#include "relay/file_transfer.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "platform/output_file.hpp"
#include "platform/random.hpp"
#include "support/files.hpp"
#include "unit/relay_fakes.hpp"

namespace {

using base::Bytes;
using relay_test::bytes_of;
using relay_test::element_of;
using relay_test::FakeRandom;
using relay_test::key_of;
using relay_test::reply_of;
using relay_test::ScriptedLoop;
using test_support::TempDir;

std::string text_of(const Bytes& bytes) {
  return std::string(base::as_text(bytes));
}

TEST(SanitizeFilename, Rules) {
  const std::string traversal = "filename contains '..': path traversal rejected";
  const std::string empty = "filename is empty after sanitization";
  const struct {
    std::string name;
    std::string result;  // the name, or the failure
    bool ok;
  } cases[] = {
      {"notes.txt", "notes.txt", true},
      {"../etc/passwd", traversal, false},
      {"notes..txt", traversal, false},
      {"a\\..", traversal, false},
      {"dir/sub\\x/y\\file.bin", "file.bin", true},
      {"a/b/c.txt", "c.txt", true},  // the last "/" counts, not the first
      {"C:\\Users\\me\\report.pdf", "report.pdf", true},
      {"  spaced name.txt \t", "spaced name.txt", true},
      {"\xC2\xA0\xE3\x80\x80name\xE2\x80\xA8\xC2\x85", "name", true},
      {"\xE2\x80\x8B"
       "zw",
       "\xE2\x80\x8B"
       "zw",
       true},  // U+200B is no White_Space
      {"dir/", empty, false},
      {" \t\n", empty, false},
      {"", empty, false},
      {"a/ ", empty, false},
      {".", ".", true},
      {"Mixed.Case:colon", "Mixed.Case:colon", true},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = relay::sanitize_filename(c.name);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error(), c.result);
  }
}

TEST(FileEnvelope, RecordIsCompactJsonInFieldOrder) {
  const base::Bytes32 key = key_of(3);
  FakeRandom random(Bytes(12, 0x5A));
  const auto envelope = relay::encrypt_file(key, " dir/notes.txt", bytes_of("abc"), random);
  ASSERT_TRUE(envelope) << envelope.error();
  EXPECT_EQ(Bytes(envelope->begin(), envelope->begin() + 12), Bytes(12, 0x5A));
  const auto plaintext = relay::decrypt(key, *envelope);
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(text_of(*plaintext), R"({"filename":"notes.txt","size":3,"data":"YWJj"})");

  const auto record = relay::decrypt_file(key, *envelope);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->filename, "notes.txt");
  EXPECT_EQ(record->size, 3u);
  EXPECT_EQ(record->data, "YWJj");
  const auto content = relay::extract_file_data(*record);
  ASSERT_TRUE(content);
  EXPECT_EQ(text_of(*content), "abc");
}

TEST(FileEnvelope, SizeLimitAndEdges) {
  const base::Bytes32 key = key_of(3);
  for (const std::size_t size : {std::size_t{0}, std::size_t{65536}}) {
    SCOPED_TRACE(size);
    Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) {
      content[i] = static_cast<std::uint8_t>(i * 7);
    }
    const auto envelope = relay::encrypt_file(key, "f", content, platform::os_random());
    ASSERT_TRUE(envelope);
    const auto record = relay::decrypt_file(key, *envelope);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size, size);
    const auto back = relay::extract_file_data(*record);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, content);
  }
  const struct {
    std::string name;
    std::size_t size;
    std::string error;
  } failures[] = {
      {"f", 65537, "file too large: 65537 bytes exceeds maximum 65536 bytes (64 KB)"},
      {"a..b", 65537, "filename contains '..': path traversal rejected"},
      {"/", 1, "filename is empty after sanitization"},
      {"\xFF", 1, "failed to serialize file envelope: file name is not valid UTF-8"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error);
    const auto r = relay::encrypt_file(key, f.name, Bytes(f.size), platform::os_random());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), f.error);
  }
}

// Records as a sender other than this program could write them.
TEST(FileEnvelope, DecryptFileChecks) {
  const base::Bytes32 key = key_of(3);
  const std::string json = "invalid file envelope JSON: ";
  const struct {
    std::string plaintext;
    std::string result;  // "name|size|data" or the failure
  } cases[] = {
      {R"({"data":"YQ==","x":[1],"size":1,"filename":"a"})", "a|1|YQ=="},
      {R"(["b",2,"YWI="])", "b|2|YWI="},
      {R"({"filename":"dir\\c","size":0,"data":""})", "c|0|"},
      {R"({"filename":"n\u0000ul","size":0,"data":""})", std::string("n\0ul|0|", 7)},
      {R"({"filename":"../x","size":1,"data":"YQ=="})",
       "filename contains '..': path traversal rejected"},
      {R"({"filename":" / ","size":1,"data":"YQ=="})", "filename is empty after sanitization"},
      {"not json", json + "expected ident at line 1 column 2"},
      {R"({"filename":"a","size":1,"data":"YQ=="} x)",
       json + "trailing characters at line 1 column 41"},
      {R"({"filename":"a","size":1})", json + "missing field `data` at line 1 column 25"},
      {R"({"filename":"a","size":-1,"data":""})",
       json + "invalid value: integer `-1`, expected u64 at line 1 column 25"},
      {R"({"filename":"a","size":1.5,"data":""})",
       json + "invalid type: floating point `1.5`, expected u64 at line 1 column 26"},
      {R"({"filename":7,"size":1,"data":""})",
       json + "invalid type: integer `7`, expected a string at line 1 column 13"},
      {R"({"filename":"a","filename":"b","size":1,"data":""})",
       json + "duplicate field `filename` at line 1 column 26"},
      {R"(["a",1])",
       json + "invalid length 2, expected struct FileEnvelope with 3 elements at line 1 column 7"},
      {"\xFF\xFE", json + "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    const auto envelope = relay::encrypt(key, bytes_of(c.plaintext), platform::os_random());
    ASSERT_TRUE(envelope);
    const auto r = relay::decrypt_file(key, *envelope);
    const std::string got =
        r ? r->filename + "|" + std::to_string(r->size) + "|" + r->data : r.error();
    EXPECT_EQ(got, c.result);
  }
  const auto short_one = relay::decrypt_file(key, Bytes(27));
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(), "envelope too short: expected at least 28 bytes, got 27");
  const auto other_room =
      relay::decrypt_file(key_of(4), *relay::encrypt_file(key, "a", {}, platform::os_random()));
  ASSERT_FALSE(other_room);
  EXPECT_EQ(other_room.error(), "AES-256-GCM decryption failed: wrong key or tampered envelope");
}

TEST(FileEnvelope, ExtractFileData) {
  const struct {
    relay::FileEnvelope record;
    std::string result;
  } cases[] = {
      {{"f", 3, "YWJj"}, "abc"},
      {{"f", 10, "MTIzNDU2Nzg5"}, "file size mismatch: envelope says 10 bytes, data is 9 bytes"},
      {{"f", 0, "YWJj"}, "file size mismatch: envelope says 0 bytes, data is 3 bytes"},
      {{"f", 3, "YWJ"}, "invalid base64 in file envelope data: Invalid padding"},
      {{"f", 3, "YW-j"}, "invalid base64 in file envelope data: Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.data);
    const auto r = relay::extract_file_data(c.record);
    EXPECT_EQ(r ? text_of(*r) : r.error(), c.result);
  }
}

TEST(BaseName, SystemRules) {
  const struct {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"/tmp/dir/notes.txt", "notes.txt"},
      {"dir//file/", "file"},
      {"dir/./file/.", "file"},
#ifndef _WIN32
      {"back\\slash", "back\\slash"},
#else
      {"back\\slash", "slash"},
      {"C:\\docs\\report.txt", "report.txt"},
      {"C:report.txt", "report.txt"},
      {"dir\\..", std::nullopt},
      {"C:\\", std::nullopt},
#endif
      {"a/../b", "b"},
      {"dir/..", std::nullopt},
      {"..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"dir/\xFF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(relay::base_name(c.path), c.name);
  }
}

TEST(StoreReceivedFile, WritesInsideTheDirectoryOrReports) {
  const base::Bytes32 key = key_of(3);
  TempDir dir;
  TempDir elsewhere;
  auto envelope_of = [&](const std::string& record) {
    return *relay::encrypt(key, bytes_of(record), platform::os_random());
  };
  auto opened = platform::OutputDirectory::open(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  const relay::FileWriter write = [&opened](const std::string& name, base::ByteView content) {
    return opened->write_file(name, content);
  };
  auto store = [&](const std::string& record) {
    return relay::store_received_file(key, envelope_of(record), dir.path(), write);
  };

  EXPECT_EQ(store(R"({"filename":"a.txt","size":2,"data":"aGk="})"),
            "File received: a.txt (2 bytes) \u2192 " + dir.file("a.txt") + "\n");
  EXPECT_EQ(test_support::read_file(dir.file("a.txt")), "hi");
  // The same name again replaces the whole file.
  EXPECT_EQ(store(R"({"filename":"x/a.txt","size":1,"data":"Yg=="})"),
            "File received: a.txt (1 bytes) \u2192 " + dir.file("a.txt") + "\n");
  EXPECT_EQ(test_support::read_file(dir.file("a.txt")), "b");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  // A link planted under the name is not followed.
  ASSERT_EQ(::symlink(elsewhere.file("target").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(store(R"({"filename":"link","size":1,"data":"Yg=="})"),
            "failed to write '" + dir.file("link") +
                "': Too many levels of symbolic links (os error 40)\n");
  EXPECT_FALSE(std::filesystem::exists(elsewhere.file("target")));
  // A FIFO nobody reads must not stall the loop.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(store(R"({"filename":"fifo","size":1,"data":"Yg=="})"),
            "failed to write '" + dir.file("fifo") + "': No such device or address (os error 6)\n");
#else
  // Names Windows would change (trailing dots and blanks are dropped), resolve to a device, or
  // read as a stream of another file: the write fails instead of landing elsewhere.
  const std::string device = "file name is a Windows device name";
  const std::string trailing = "file name ends with a dot or a blank, which Windows drops";
  const std::string character = "file name contains a character Windows does not allow";
  const struct {
    std::string name;
    std::string why;
  } refused[] = {
      {"CON", device},      {"nul.txt", device},   {"com1", device},   {"LPT9.tar.gz", device},
      {"AUX .txt", device}, {"a.", trailing},      {"a:b", character}, {"a|b", character},
      {"what?", character}, {"tab\tx", character},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    std::string record = R"({"filename":)";
    base::json::write_string(record, r.name);
    record += R"(,"size":1,"data":"Yg=="})";
    EXPECT_EQ(store(record), "failed to write '" + dir.file(r.name) + "': " + r.why + "\n");
  }
  // Near misses are ordinary names.
  for (const std::string name : {"console", "COM10", "nul_", "a.b", "CON_"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(store(R"({"filename":")" + name + R"(","size":1,"data":"Yg=="})"),
              "File received: " + name + " (1 bytes) \u2192 " + dir.file(name) + "\n");
    EXPECT_EQ(test_support::read_file(dir.file(name)), "b");
  }
#endif
  // Names the file system cannot hold as given.
  EXPECT_EQ(store(R"({"filename":"a\u0000b","size":1,"data":"Yg=="})"),
            "failed to write '" + dir.path() + "/a" + std::string(1, '\0') +
                "b': file name contains a NUL byte\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
  EXPECT_EQ(store(R"({"filename":".","size":1,"data":"Yg=="})"),
            "failed to write '" + dir.path() + "/.': Is a directory (os error 21)\n");

  // A refused name is said as a failure to decrypt is, in those very words.
  EXPECT_EQ(store(R"({"filename":"../up","size":1,"data":"Yg=="})"),
            "decrypt error (skipping): filename contains '..': path traversal rejected\n");
  EXPECT_EQ(store(R"({"filename":" ","size":1,"data":"Yg=="})"),
            "decrypt error (skipping): filename is empty after sanitization\n");
  EXPECT_EQ(store(R"({"filename":"s","size":10,"data":"MTIzNDU2Nzg5"})"),
            "file data error (skipping): file size mismatch: envelope says 10 bytes, data is 9 "
            "bytes\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("s")));

  // A trailing "/" on the directory is not doubled.
  EXPECT_EQ(relay::store_received_file(key, envelope_of(R"({"filename":"c","size":0,"data":""})"),
                                       dir.path() + "/", write),
            "File received: c (0 bytes) \u2192 " + dir.file("c") + "\n");
  EXPECT_EQ(test_support::read_file(dir.file("c")), "");
}

TEST(ReceiveFilesLoop, EachEnvelopeHandledOnce) {
  base::Bytes32 k = key_of(3);
  TempDir dir;
  const auto one = *relay::encrypt_file(k, "f.txt", bytes_of("one"), platform::os_random());
  const auto two = *relay::encrypt_file(k, "f.txt", bytes_of("two!"), platform::os_random());
  ScriptedLoop loop(3);
  loop.http.queue_ok(reply_of({element_of(one), element_of(one)}));
  loop.http.queue_ok(reply_of({element_of(one), element_of(two)}));
  loop.http.queue_ok(reply_of({element_of(two)}));
  relay::LoopIo io = loop.io();
  const relay::Secret32 key(k);
  auto opened = platform::OutputDirectory::open(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(relay::receive_files(io, "http://n", "/t/1/f/proto", key, dir.path(),
                                   [&opened](const std::string& name, base::ByteView content) {
                                     return opened->write_file(name, content);
                                   }));
  EXPECT_EQ(loop.out, "");
  EXPECT_EQ(loop.err, "File received: f.txt (3 bytes) \u2192 " + dir.file("f.txt") +
                          "\nFile received: f.txt (4 bytes) \u2192 " + dir.file("f.txt") + "\n");
  EXPECT_EQ(test_support::read_file(dir.file("f.txt")), "two!");
}

// A file whose write failed (a full disk) is not taken as had: the archive's later copy is
// written, and the archive's count says what it wrote and what it could not write apart.
TEST(ReceiveFilesLoop, AFileNotWrittenIsWrittenFromALaterCopy) {
  using relay_test::archived;
  using relay_test::kNow;
  using relay_test::kTopic;
  using relay_test::page;
  base::Bytes32 k = key_of(3);
  TempDir dir;
  const auto one = *relay::encrypt_file(k, "f.txt", bytes_of("one"), platform::os_random());
  const std::string refused = "Couldn't connect to server";
  ScriptedLoop loop(5, kNow);
  loop.step = 2;
  loop.http.queue_ok(reply_of({element_of(one)}));  // 10:00:00, not written
  loop.http.queue(base::unexpected(refused));       // 10:00:02
  loop.http.queue_ok("[]");                         // 10:00:04, the gap is mended
  loop.http.queue_ok(page({archived(one, kNow)}));  // not written either
  loop.http.queue(base::unexpected(refused));       // 10:00:06
  loop.http.queue_ok("[]");                         // 10:00:08, the gap is mended
  loop.http.queue_ok(page({archived(one, kNow)}));  // written
  relay::LoopIo io = loop.io();
  const relay::Secret32 key(k);
  int tries = 0;
  ASSERT_TRUE(relay::receive_files(
      io, "http://n", kTopic, key, dir.path(),
      [&](const std::string& name, base::ByteView content) -> relay::Outcome {
        if (++tries <= 2) {
          return base::unexpected(std::string("No space left on device (os error 28)"));
        }
        return platform::write_file_no_follow(dir.file(name), content);
      }));
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(test_support::read_file(dir.file("f.txt")), "one");
  const std::string full =
      "failed to write '" + dir.file("f.txt") + "': No space left on device (os error 28)\n";
  const std::string poll_error = "poll error: Waku relay GET failed: " + refused + "\n";
  EXPECT_EQ(loop.err, full + poll_error + full +
                          "recovered 0 files sent between 09:59:30 UTC and 10:00:04 UTC from "
                          "the node's archive; 1 more could not be written\n" +
                          poll_error + "File received: f.txt (3 bytes) \u2192 " +
                          dir.file("f.txt") +
                          "\nrecovered 1 file sent between 09:59:34 UTC and 10:00:08 UTC from "
                          "the node's archive\n");
}

// Records that open to no valid record are said for what they are, once each: they come from
// someone who holds the room's key, not from a stranger's flood. A record whose content is bad
// ("file data error") is reported too, and neither is retried once reported.
TEST(ReceiveFilesLoop, RecordsThatOpenButAreRefusedAreSaidForWhatTheyAre) {
  base::Bytes32 k = key_of(3);
  TempDir dir;
  std::vector<std::string> elements;
  for (int i = 0; i < 101; ++i) {
    elements.push_back(element_of(
        *relay::encrypt(k, bytes_of(std::string("not a record ").append(std::to_string(i))),
                        platform::os_random())));
  }
  const std::string bad_data = element_of(*relay::encrypt(
      k, bytes_of(R"({"filename":"s","size":10,"data":"MTIzNDU2Nzg5"})"), platform::os_random()));
  elements.push_back(bad_data);
  ScriptedLoop loop(1);
  loop.http.queue_ok(reply_of(elements));
  loop.http.queue(platform::HttpResponse{404, ""});  // the full reply's window: no archive
  loop.http.queue_ok(reply_of({elements.front(), bad_data}));
  relay::LoopIo io = loop.io();
  const relay::Secret32 key(k);
  ASSERT_TRUE(relay::receive_files(io, "http://n", "/t/1/f/proto", key, dir.path(),
                                   platform::write_file_no_follow));
  // Said with the prefix of a record that does not open, yet outside the bound on a flood.
  const std::string not_json = "decrypt error (skipping): invalid file envelope JSON: ";
  std::size_t reports = 0;
  for (std::size_t at = loop.err.find(not_json); at != std::string::npos;
       at = loop.err.find(not_json, at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 101u);
  EXPECT_EQ(loop.err.find("not shown"), std::string::npos);
  const std::string data_error =
      "file data error (skipping): file size mismatch: envelope says 10 bytes, data is 9 bytes\n";
  const std::string rest =
      "warning: 102 messages in one poll; the node keeps a limited number "
      "between polls (nwaku: 50, --rest-relay-cache-capacity), so earlier "
      "ones may be lost\n";
  ASSERT_GE(loop.err.size(), data_error.size() + rest.size());
  EXPECT_EQ(loop.err.substr(loop.err.size() - data_error.size() - rest.size()), data_error + rest);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

#ifndef _WIN32
// A directory moved away while the loop runs ends it before the write, with status of a
// failure, and nothing is said to have landed anywhere.
TEST(ReceiveFilesLoop, ADirectoryNoLongerInPlaceEndsTheLoopBeforeWriting) {
  base::Bytes32 k = key_of(3);
  TempDir dir;
  const std::string inbox = dir.file("inbox");
  ASSERT_TRUE(std::filesystem::create_directory(inbox));
  auto opened = platform::OutputDirectory::open(inbox);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->probe());
  EXPECT_TRUE(std::filesystem::is_empty(inbox));  // the probe leaves nothing behind
  const auto first = *relay::encrypt_file(k, "a.txt", bytes_of("a"), platform::os_random());
  const auto second = *relay::encrypt_file(k, "b.txt", bytes_of("b"), platform::os_random());
  ScriptedLoop loop(3);
  loop.http.queue_ok(reply_of({element_of(first)}));
  loop.http.queue_ok(reply_of({element_of(second)}));
  relay::LoopIo io = loop.io();
  const relay::Secret32 key(k);
  const auto write = [&opened](const std::string& name, base::ByteView content) {
    return opened->write_file(name, content);
  };
  const auto check = [&]() -> relay::Outcome {
    if (opened->still_in_place()) {
      return {};
    }
    return base::unexpected(std::string("moved"));
  };
  // Moved away after the first file, and a new directory made in its place.
  const auto r = relay::receive_files(
      io, "http://n", "/t/1/f/proto", key, inbox,
      [&](const std::string& name, base::ByteView content) -> relay::Outcome {
        TRY(write(name, content));
        std::filesystem::rename(inbox, dir.file("inbox.old"));
        std::filesystem::create_directory(inbox);
        return {};
      },
      {}, check);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "moved");
  EXPECT_EQ(loop.err, "File received: a.txt (1 bytes) \u2192 " + inbox + "/a.txt\n");
  EXPECT_TRUE(std::filesystem::exists(dir.file("inbox.old/a.txt")));
  EXPECT_TRUE(std::filesystem::is_empty(inbox));
}
#endif

}  // namespace
