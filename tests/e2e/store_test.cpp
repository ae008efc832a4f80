/*
 * End-to-end tests of the tool's store commands: persist-creator and persist-joiner write a room's
 * record, and load-creator and load-joiner read it back. Each case runs the tool as a child
 * process and compares its exit code, stdout and stderr against exact text. The checks cover
 * record locations, file modes, the order in which input is validated, refusals that keep an
 * already stored secret, and error messages that must not contain any key text. The reference
 * package and invite serve as inputs, and the output of their import commands is the expected
 * output of a load.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using e2e::Options;
using e2e::run_tool;
using e2e::TempDir;

// The reference room: k_room is the bytes 0x40..0x5f, the admin seed 32 bytes of 0xa5.
const std::string kPackage = TEST_DATA_DIR "/artifacts/package.json";
// kRoom is the room id both reference artifacts yield. kStatusLine is the exact stdout of a
// successful persist, final newline included.
const std::string kInvite = TEST_DATA_DIR "/artifacts/invite.json";
const std::string kRoom = "room_ca2a4fe727fa";
const std::string kStatusLine = R"({"status":"ok","room_id":"room_ca2a4fe727fa"})"
                                "\n";

// Every text form in which a key of the reference room could leak.
const std::vector<std::string> kSecretTexts = {
    "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
    "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8",
    "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5",
    "paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaU",
};

// Masking with 07777 keeps the permission and special bits and drops the file-type bits. A failed
// stat is recorded and leaves st zeroed, so the result is 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Owner-only modes are a POSIX matter: the Windows build's files take the access list of their
// directory.
void expect_mode(const std::string& path, mode_t mode) {
  // On Windows the mode check is skipped entirely and is not relaxed to something weaker.
  if (!e2e::kToolIsWindows) {
    EXPECT_EQ(mode_of(path), mode) << path;
  }
}

// Points HOME at a scratch directory so the default store lands there and never in the real home
// directory.
Options with_home(const std::string& home) {
  Options options;
  options.env["HOME"] = home;
  return options;
}

// Matches whole streams, so a stray warning on stderr or an extra line on stdout also fails.
void expect_ok(const e2e::Run& r, const std::string& out) {
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, out);
}

// A failure must exit with 1, print nothing to stdout and print exactly `err`.
void expect_failure(const e2e::Run& r, const std::string& err) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, err);
}

TEST(Store, PersistThenLoadPrintsWhatImportPrints) {
  TempDir tmp;
  // The parent directory "nested" does not exist yet; persist must create the whole chain, and
  // both levels are checked for 0700 below.
  const std::string store = tmp.file("nested/store");
  const auto full = run_tool({"import-full", kPackage});
  const auto invite = run_tool({"import-invite", kInvite});
  ASSERT_EQ(full.exit_code, 0);
  ASSERT_EQ(invite.exit_code, 0);

  expect_ok(run_tool({"persist-creator", kPackage, "--store-dir", store}), kStatusLine);
  expect_ok(run_tool({"persist-joiner", kInvite, "--store-dir", store}), kStatusLine);
  // Load must print byte for byte what importing the same artifact prints.
  expect_ok(run_tool({"load-creator", kRoom, "--store-dir", store}), full.out);
  expect_ok(run_tool({"load-joiner", kRoom, "--store-dir", store}), invite.out);

  expect_mode(tmp.file("nested"), 0700u);
  expect_mode(store, 0700u);
  expect_mode(store + "/" + kRoom + "-creator.json", 0600u);
  expect_mode(store + "/" + kRoom + "-joiner.json", 0600u);

  // A relative store is under the working directory.
  Options in_tmp;
  in_tmp.cwd = tmp.path();
  // The relative "rel" resolves against in_tmp.cwd, so the record must appear under tmp and match
  // the absolute-path copy.
  expect_ok(run_tool({"persist-creator", kPackage, "--store-dir", "rel"}, in_tmp), kStatusLine);
  EXPECT_EQ(e2e::read_file(tmp.file("rel/" + kRoom + "-creator.json")),
            e2e::read_file(store + "/" + kRoom + "-creator.json"));
}

TEST(Store, DefaultStoreIsUnderHome) {
  TempDir home;
  // The default store is a fixed subdirectory of HOME, and the creator record is named after the
  // room id.
  const std::string record = home.path() + "/.orvane/zodir/" + kRoom + "-creator.json";
  // Without --store-dir the package may come on standard input.
  Options from_stdin = with_home(home.path());
  from_stdin.stdin_data = e2e::read_file(kPackage);
  expect_ok(run_tool({"persist-creator"}, from_stdin), kStatusLine);
  EXPECT_TRUE(e2e::file_exists(record));
  expect_mode(home.path() + "/.orvane", 0700u);
  // An option standing last without its value counts as absent.
  expect_ok(run_tool({"load-creator", kRoom, "--store-dir"}, with_home(home.path())),
            run_tool({"import-full", kPackage}).out);

  Options unset;
  // std::nullopt removes HOME from the environment, while with_home("") sets it to empty; each
  // gives its own error text.
  unset.env["HOME"] = std::nullopt;
  expect_failure(run_tool({"persist-creator", kPackage}, unset),
                 "error: store directory error: PersistError: HOME environment variable is not "
                 "set\n");
  expect_failure(run_tool({"load-joiner", kRoom}, with_home("")),
                 "error: store directory error: PersistError: HOME environment variable is "
                 "empty\n");
  // The package is checked before the store is looked for.
  const auto bad = run_tool({"import-full", kInvite}, unset);
  ASSERT_EQ(bad.exit_code, 1);
  expect_failure(run_tool({"persist-creator", kInvite}, unset),
                 "error: package " + bad.err.substr(std::string("error: ").size()));
}

TEST(Store, InvalidArtifactsLeaveNoStore) {
  TempDir tmp;
  const std::string store = tmp.file("store");
  // Each artifact is fed to the other kind of persist, and the import command of that kind
  // supplies the reason text.
  const struct {
    std::string persist;
    std::string import;
    std::string input;
    std::string prefix;
  } cases[] = {
      {"persist-creator", "import-full", kInvite, "package "},
      {"persist-joiner", "import-invite", kPackage, "invite "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.persist);
    const auto imported = run_tool({c.import, c.input});
    ASSERT_EQ(imported.exit_code, 1);
    const std::string reason = imported.err.substr(std::string("error: ").size());
    expect_failure(run_tool({c.persist, c.input, "--store-dir", store}),
                   "error: " + c.prefix + reason);
    // Rejecting the input must happen before the store directory is created.
    EXPECT_FALSE(e2e::file_exists(store));
  }
}

TEST(Store, ArgumentFailures) {
  TempDir tmp;
  const std::string store = tmp.file("store");
  // Only the last case gets as far as opening the store, so only there must the directory exist.
  // Its room id fails the format check after the store is created.
  const struct {
    std::vector<std::string> args;
    std::string err;
    bool store_created;
  } cases[] = {
      {{"load-creator"}, "error: load-creator requires <room_id> argument\n", false},
      {{"load-joiner", "-x"}, "error: load-joiner requires <room_id> argument\n", false},
      // The value of --store-dir is never the room id.
      {{"load-joiner", "--store-dir", store},
       "error: load-joiner requires <room_id> argument\n",
       false},
      {{"load-creator", "room_0123456789AB", "--store-dir", store},
       "error: load failed: PersistError: invalid room_id format: 'room_0123456789AB'\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = run_tool(c.args, with_home(tmp.path()));
    expect_failure(r, c.err);
    // With HOME pointed at tmp, no default store may appear, so argument errors stop the tool
    // before any store is touched.
    EXPECT_FALSE(e2e::file_exists(tmp.file(".orvane")));
    EXPECT_EQ(e2e::file_exists(store), c.store_created);
  }
}

// The input and the room id may stand before or after --store-dir and its value.
TEST(Store, StoreDirMayComeBeforeOrAfterTheInput) {
  const auto full = run_tool({"import-full", kPackage});
  const auto invite = run_tool({"import-invite", kInvite});
  ASSERT_EQ(full.exit_code, 0);
  ASSERT_EQ(invite.exit_code, 0);
  // Both argument orders run, each in a fresh TempDir, so one order cannot reuse the records of
  // the other.
  for (const bool store_first : {true, false}) {
    SCOPED_TRACE(store_first ? "--store-dir first" : "--store-dir last");
    TempDir tmp;
    const std::string store = tmp.file("store");
    const auto args = [&](const std::string& command, const std::string& input) {
      return store_first ? std::vector<std::string>{command, "--store-dir", store, input}
                         : std::vector<std::string>{command, input, "--store-dir", store};
    };
    expect_ok(run_tool(args("persist-creator", kPackage), with_home(tmp.path())), kStatusLine);
    expect_ok(run_tool(args("persist-joiner", kInvite), with_home(tmp.path())), kStatusLine);
    expect_ok(run_tool(args("load-creator", kRoom), with_home(tmp.path())), full.out);
    expect_ok(run_tool(args("load-joiner", kRoom), with_home(tmp.path())), invite.out);
    // An explicit --store-dir keeps the default store under HOME from being created.
    EXPECT_FALSE(e2e::file_exists(tmp.file(".orvane")));
  }
  // With --store-dir and its value alone, the input comes from standard input.
  TempDir tmp;
  Options from_stdin = with_home(tmp.path());
  from_stdin.stdin_data = e2e::read_file(kInvite);
  // Here the input argument is left out, so the invite is read from stdin.
  expect_ok(run_tool({"persist-joiner", "--store-dir", tmp.file("store")}, from_stdin),
            kStatusLine);
  EXPECT_TRUE(e2e::file_exists(tmp.file("store/" + kRoom + "-joiner.json")));
}

TEST(Store, LoadFailuresNameNoSecret) {
  TempDir tmp;
  const std::string store = tmp.file("store");
  const std::string record = store + "/" + kRoom + "-creator.json";
  const std::string joiner = store + "/" + kRoom + "-joiner.json";

  // Opening the store creates it, even when the record then turns out to be missing.
  expect_failure(run_tool({"load-creator", kRoom, "--store-dir", store}),
                 "error: load failed: PersistError: cannot read creator record '" + record +
                     "': No such file or directory (os error 2)\n");
  expect_mode(store, 0700u);

  ASSERT_EQ(run_tool({"persist-creator", kPackage, "--store-dir", store}).exit_code, 0);
  ASSERT_EQ(run_tool({"persist-joiner", kInvite, "--store-dir", store}).exit_code, 0);
  const std::string saved = e2e::read_file(record);
  const std::string saved_joiner = e2e::read_file(joiner);
  // Replaces the first occurrence only. If `from` is absent, a non-fatal failure is recorded and
  // the text comes back unchanged.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // These are the entries of kSecretTexts that the cases below replace inside the saved records.
  const std::string k_room_hex = kSecretTexts[0];
  const std::string seed_hex = kSecretTexts[2];
  // The seed that anyone holding the reference k_room can derive.
  const std::string candidate_hex =
      "96d58a53c4c0324b563354945babf36792cb7ab868fc55d38de512a77f883982";
  // 64 lowercase hex digits pass the format check, so the load reaches the room id derivation and
  // reports a mismatch instead.
  const std::string other_key(64, '1');

  const struct {
    const char* name;
    std::string file;
    std::string text;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"another key",
       record,
       replaced(saved, k_room_hex, other_key),
       {"load-creator", kRoom, "--store-dir", store},
       "error: load failed: PersistError: creator record: room_id mismatch: stored '" + kRoom +
           "', derived 'room_02d449a31fbb'\n"},
      {"derivable seed",
       record,
       replaced(saved, seed_hex, candidate_hex),
       {"load-creator", kRoom, "--store-dir", store},
       "error: load failed: PersistError: creator record: admin_seed equals HKDF-derivable "
       "candidate from k_room (Admin Separation Rule violated \xe2\x80\x94 record rejected)\n"},
      {"upper-case seed",
       record,
       replaced(saved, seed_hex, "A5" + seed_hex.substr(2)),
       {"load-creator", kRoom, "--store-dir", store},
       "error: load failed: PersistError: field 'admin_seed_hex': contains "
       "non-lowercase-hex characters\n"},
      {"short key",
       joiner,
       replaced(saved_joiner, k_room_hex, k_room_hex.substr(2)),
       {"load-joiner", kRoom, "--store-dir", store},
       "error: load failed: PersistError: field 'k_room_hex': expected 64 hex chars, got 62\n"},
      {"version 2",
       joiner,
       replaced(saved_joiner, "\"version\": 1", "\"version\": 2"),
       {"load-joiner", kRoom, "--store-dir", store},
       "error: load failed: UnknownVersion: package version 2 is not supported (only version 1 "
       "is valid)\n"},
  };
  // Every case rebuilds its file from the untouched saved copy, so each load sees exactly one
  // change.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::write_file(c.file, c.text);
    const auto r = run_tool(c.args);
    expect_failure(r, c.err);
    // The check covers the error of every case, including the format errors that quote a field
    // name.
    for (const auto& secret : kSecretTexts) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(r.err.find(candidate_hex), std::string::npos);
  }
}

// Same as the lambda in LoadFailuresNameNoSecret, at namespace scope so the next test can use it.
std::string replaced_in(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A record may be the only copy of a room's admin seed: a package with the same room key and
// another seed does not replace it, and neither does an invite replace a joiner record of
// another key. The same package again leaves the record as it was, file and all; a package that
// differs in other fields only is saved.
TEST(Store, PersistNeverDropsAStoredSecret) {
  TempDir tmp;
  const std::string store = tmp.file("store");
  const std::string record = store + "/" + kRoom + "-creator.json";
  const std::string joiner = store + "/" + kRoom + "-joiner.json";
  const std::string package = e2e::read_file(kPackage);
  // The seed exactly as the package spells it, replaced below to make a package with the same room
  // key but another seed.
  const std::string seed_b64 = "paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaU=";
  e2e::write_file(tmp.file("other-seed.json"),
                  replaced_in(package, seed_b64, "tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2trY="));
  // This copy differs only in a timestamp field, which is not secret, so persisting it must
  // overwrite the record.
  e2e::write_file(tmp.file("later.json"),
                  replaced_in(package, "2026-12-14T09:30:00Z", "2026-12-15T10:00:00Z"));

  expect_ok(run_tool({"persist-creator", kPackage, "--store-dir", store}), kStatusLine);
  const std::string saved = e2e::read_file(record);
  struct stat before {};
  ASSERT_EQ(::stat(record.c_str(), &before), 0);
  // Without the pause, a rewrite within the filesystem's time resolution could leave mtime
  // unchanged. A matching inode also rules out replacement by rename.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would show in mtime
  expect_ok(run_tool({"persist-creator", kPackage, "--store-dir", store}), kStatusLine);
  struct stat after {};
  ASSERT_EQ(::stat(record.c_str(), &after), 0);
  if (!e2e::kToolIsWindows) {
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A different seed under the same room must be refused, and the stored record must stay byte for
  // byte as it was.
  expect_failure(run_tool({"persist-creator", tmp.file("other-seed.json"), "--store-dir", store}),
                 "error: persist failed: PersistError: a creator record for " + kRoom +
                     " with another admin seed is already stored at '" + record +
                     "'; move it away first to replace it\n");
  EXPECT_EQ(e2e::read_file(record), saved);

  expect_ok(run_tool({"persist-creator", tmp.file("later.json"), "--store-dir", store}),
            kStatusLine);
  // The record is rewritten, and the only difference is the changed timestamp.
  EXPECT_EQ(e2e::read_file(record),
            replaced_in(saved, "2026-12-14T09:30:00Z", "2026-12-15T10:00:00Z"));

  // Another room's joiner record under the reference room's name holds another room key.
  const auto generated = run_tool({"generate", "--created-at", "2026-12-14T09:30:00Z"});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  e2e::write_file(tmp.file("other.json"), generated.out);
  const auto invite = run_tool({"export-invite", tmp.file("other.json")});
  ASSERT_EQ(invite.exit_code, 0) << invite.err;
  e2e::write_file(tmp.file("other-invite.json"), invite.out);
  const auto other =
      run_tool({"persist-joiner", tmp.file("other-invite.json"), "--store-dir", store});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  // The room id is "room_" plus 12 characters, 17 in all. rfind takes the last "room_" in the
  // status line, which is the room_id value and not its key.
  const std::string other_room = other.out.substr(other.out.rfind("room_"), 17);
  std::filesystem::copy_file(store + "/" + other_room + "-joiner.json", joiner);
  const std::string planted = e2e::read_file(joiner);
  expect_failure(run_tool({"persist-joiner", kInvite, "--store-dir", store}),
                 "error: persist failed: PersistError: a joiner record for " + kRoom +
                     " with another room key is already stored at '" + joiner +
                     "'; move it away first to replace it\n");
  EXPECT_EQ(e2e::read_file(joiner), planted);
}

// A store another local user could write to, a record that is a named pipe, and a valid record
// of another room planted under the reference room's name: each is refused, promptly and with
// the way to mend it, instead of being used.
TEST(Store, AStoreThatIsNotTheUsersAloneIsRefused) {
  if (e2e::kToolIsWindows) {
    GTEST_SKIP() << "owner and mode bits are POSIX ones";
  }
  TempDir tmp;
  const std::string store = tmp.file("store");
  const std::string record = store + "/" + kRoom + "-creator.json";
  ASSERT_EQ(run_tool({"persist-creator", kPackage, "--store-dir", store}).exit_code, 0);

  // 0777 makes the store writable by group and others. Persist and load must both refuse with the
  // same message, which includes the chmod remedy.
  ASSERT_EQ(::chmod(store.c_str(), 0777), 0);
  const std::string lax = "error: cannot open store: PersistError: store directory '" + store +
                          "' is writable by group or others (mode 0777): fix it with chmod 700 '" +
                          store + "'\n";
  expect_failure(run_tool({"persist-creator", kPackage, "--store-dir", store}), lax);
  expect_failure(run_tool({"load-creator", kRoom, "--store-dir", store}), lax);
  // Restores 0700 so the checks below are not stopped by the mode refusal.
  ASSERT_EQ(::chmod(store.c_str(), 0700), 0);

  // A room of its own, whose valid record is then put in the reference room's place.
  const auto generated = run_tool({"generate", "--created-at", "2026-12-14T09:30:00Z"});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
  e2e::write_file(tmp.file("other.json"), generated.out);
  const auto persisted =
      run_tool({"persist-creator", tmp.file("other.json"), "--store-dir", store});
  ASSERT_EQ(persisted.exit_code, 0) << persisted.err;
  const std::string other = persisted.out.substr(persisted.out.rfind("room_"), 17);
  ASSERT_NE(other, kRoom);
  // std::filesystem::copy_file with default options fails if the target exists, hence the remove
  // first.
  std::filesystem::remove(record);
  std::filesystem::copy_file(store + "/" + other + "-creator.json", record);
  expect_failure(run_tool({"load-creator", kRoom, "--store-dir", store}),
                 "error: load failed: PersistError: creator record '" + record + "' holds room '" +
                     other + "', not the requested '" + kRoom + "'\n");

  std::filesystem::remove(record);
  // A named pipe in the record's place. Opening it for reading would block until a writer appears,
  // so the timeout bounds the run. The expected error shows the tool rejects the file type before
  // reading.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  Options briefly;
  briefly.timeout = std::chrono::seconds(20);
  expect_failure(run_tool({"load-creator", kRoom, "--store-dir", store}, briefly),
                 "error: load failed: PersistError: cannot read creator record '" + record +
                     "': not a regular file\n");
}

}  // namespace
