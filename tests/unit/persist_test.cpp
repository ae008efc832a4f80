/*
 * Tests the record store from end to end: choosing its directory from HOME, creating it, saving
 * and loading creator and joiner records, listing rooms, and the decoding and field checks beneath
 * them. Room states come from a counting random source, and each joiner state is what an invite
 * exported from the creator state of the same seed imports to, so both roles of one seed describe
 * one room. Expected record bytes are rebuilt by the test itself as ordered key and raw-JSON
 * member lists, which with, without and plus change one member at a time to aim each case at a
 * single check. Tests that need file modes, owners, fork or inotify are built only where those
 * exist.
 */
#include "store/persist.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "derive/derive.hpp"
#include "lifecycle/export_invite.hpp"
#include "lifecycle/generate.hpp"
#include "lifecycle/import_full.hpp"
#include "lifecycle/import_invite.hpp"
#include "model/types.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "support/files.hpp"
#ifndef _WIN32
#include "support/process.hpp"
#endif

namespace {

using lifecycle::JoinerRoomState;
using lifecycle::ZodirRoomState;
using store::PersistStore;
using store::RoomRole;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// ---- Fixtures ---------------------------------------------------------------------------

#ifndef _WIN32
class ScopedUmask {
 public:
  // umask returns the mask it replaces, and that mask is kept so the destructor can put it back.
  // The mask belongs to the whole process, so every thread sees the change until then.
  explicit ScopedUmask(mode_t mask) : m_old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(m_old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t m_old;
};
#endif

// Replays a counter, so each seed gives a fixed, valid package.
class CountingRandom : public platform::RandomSource {
 public:
  // Each byte handed out is the one before plus one and wraps past 255 as a uint8_t. Seed 5 gives
  // 5, 6, 7 and so on, so one seed always yields the same byte sequence.
  explicit CountingRandom(std::uint8_t seed) : m_next(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      b = m_next++;
    }
  }

 private:
  // The next byte to hand out. It is not reset between fill calls, so a package drawn over several
  // calls still sees one unbroken run.
  std::uint8_t m_next;
};

// Generates a package from the seed and imports it fully. ASSERT_* cannot be used in a function
// that returns a value, so a failed import is only recorded, with EXPECT_TRUE.
ZodirRoomState creator_state(std::uint8_t seed, const std::string& created_at = "2026-01-01") {
  CountingRandom random(seed);
  const auto state = lifecycle::import_full(lifecycle::generate_package(created_at, random));
  EXPECT_TRUE(state);
  return *state;
}

// The joiner is built through an invite exported from creator_state(seed), so joiner_state(n) and
// creator_state(n) share a room id and key. The expected joiner records below rely on this when
// they take the constitution hash from the creator.
JoinerRoomState joiner_state(std::uint8_t seed) {
  const auto state = lifecycle::import_invite(lifecycle::export_invite(creator_state(seed)));
  EXPECT_TRUE(state);
  return *state;
}

// Owner-only whatever the umask: the store refuses what group or others may write to.
void make_dir(const std::string& path) {
  // create_directory returns false when the path already exists, so a directory left over from
  // earlier also fails here. ASSERT inside a helper returns only from the helper, and the calling
  // test goes on.
  std::error_code ec;
  ASSERT_TRUE(std::filesystem::create_directory(path, ec)) << path;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
}

// A record file as the program would leave it: owner-only whatever the umask.
void write_record(const std::string& path, const std::string& text) {
  // write_file creates the file under the current umask. The mode is therefore replaced with 0600
  // afterwards, because the store refuses records that group or others may write.
  write_file(path, text);
  std::error_code ec;
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
}

void remove_dir(const std::string& path) {
  std::error_code ec;
  // remove returns false when nothing was there, and it cannot delete a directory that still has
  // content, so the assertion catches both.
  ASSERT_TRUE(std::filesystem::remove(path, ec)) << path;
}

// Sets (value) or unsets (nothing) a variable of the process's environment, where the program
// reads it.
void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
  // The final 1 lets setenv overwrite an existing value. unsetenv drops the name entirely, which
  // is how the "not set" case is kept apart from the empty string.
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

#ifndef _WIN32
// lstat describes a link itself, not its target. Masking with 07777 keeps the permission, setuid,
// setgid and sticky bits and drops the file-type bits, so an owner-only directory compares equal
// to 0700.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

// The error text goes into the failure message, so a store that is refused, for example for a
// loose mode, shows why.
PersistStore open_store(const std::string& dir) {
  auto store = PersistStore::create(dir);
  EXPECT_TRUE(store) << model::to_string(store.error());
  return std::move(store).value();
}

// Turns a Result that should have failed into its error text. A result that succeeds instead fails
// the expectation and yields a placeholder, so the EXPECT_EQ that follows shows the mismatch
// without calling error() on a success.
std::string error_text(const auto& result) {
  EXPECT_FALSE(result);
  return result ? std::string("<no error>") : model::to_string(result.error());
}

std::string hex(const base::Bytes32& b) {
  return base::hex::encode(b);
}
// Adds double quotes and escapes nothing, so it is used only on values without quotes, backslashes
// or control characters. The quoted creation time of the round-trip test never passes through it.
std::string json_text(const std::string& s) {
  return "\"" + s + "\"";
}

// A record as (key, raw JSON value) members, written in the store's indented layout.
using Members = std::vector<std::pair<std::string, std::string>>;

// Each member gets its own line with two spaces of indent and ": " between key and value, and a
// comma on every line but the last. With the nine creator members that makes the brace line, nine
// member lines and a closing brace with no newline after it: ten newlines in all.
std::string indented(const Members& members) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += "  " + json_text(members[i].first) + ": " + members[i].second;
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + "}";
}

Members creator_members(const ZodirRoomState& s) {
  return {{"record_type", json_text("zodir-creator-record")},
          {"version", "1"},
          {"room_id", json_text(s.room_id)},
          {"k_room_hex", json_text(hex(s.k_room))},
          {"admin_seed_hex", json_text(hex(s.admin_seed))},
          {"constitution_hash_hex", json_text(hex(s.constitution_hash))},
          {"created_at_utc", json_text(s.created_at_utc)},
          {"delivery_mode", json_text(s.delivery_mode)},
          {"sas_fingerprint", json_text(s.sas_fingerprint)}};
}

// The joiner state keeps its hash in base64url, so the hex expected here comes from the creator of
// the same seed. The save is expected to turn constitution_hash_b64 into this hex form, and the
// JoinerHashMustBe32BytesOfBase64url errors come from that step.
Members joiner_members(const JoinerRoomState& s, const ZodirRoomState& creator) {
  return {{"record_type", json_text("zodir-joiner-record")},
          {"version", "1"},
          {"room_id", json_text(s.room_id)},
          {"k_room_hex", json_text(hex(s.k_room))},
          {"constitution_hash_hex", json_text(hex(creator.constitution_hash))},
          {"delivery_mode", json_text(s.delivery_mode)},
          {"sas_fingerprint", json_text(s.sas_fingerprint)}};
}

// Replaces the raw value of every member named key and keeps the order. A key that is absent
// leaves the list unchanged, so a misspelt key quietly gives back the good record.
Members with(Members m, const std::string& key, const std::string& raw) {
  for (auto& [k, v] : m) {
    if (k == key) {
      v = raw;
    }
  }
  return m;
}

Members without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& member) { return member.first == key; });
  return m;
}

Members plus(Members m, const std::string& key, const std::string& raw) {
  m.emplace_back(key, raw);
  return m;
}

// Some six-digit value other than sas: 000001 when sas is 000000, and 000000 otherwise. The two
// can never match, whatever fingerprint the seed produced.
std::string other_fingerprint(const std::string& sas) {
  return sas == "000000" ? "000001" : "000000";
}

// ---- Default directory and opening ------------------------------------------------------

TEST(PersistStoreDefaultDir, FollowsHome) {
  // default_dir_for takes HOME as an argument, so these cases touch no environment. A trailing
  // slash is not doubled, a HOME of "/" gives "/.orvane/zodir", and a single space is kept as
  // given, not trimmed. "\xff" is a byte that no UTF-8 sequence may contain.
  const struct {
    std::optional<std::string> home;
    std::string result;
  } cases[] = {
      {std::nullopt, "PersistError: HOME environment variable is not set"},
      {std::string("\xff/home"), "PersistError: HOME environment variable is not valid UTF-8"},
      {std::string(""), "PersistError: HOME environment variable is empty"},
      {std::string("/tmp/x"), "/tmp/x/.orvane/zodir"},
      {std::string("/tmp/x/"), "/tmp/x/.orvane/zodir"},
      {std::string("/"), "/.orvane/zodir"},
      {std::string(" "), " /.orvane/zodir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home.value_or("<unset>"));
    const auto dir = PersistStore::default_dir_for(c.home);
    // The path and the error text are folded into one string, so a case that expects an error and
    // gets a path, or the reverse, still fails with both shown.
    EXPECT_EQ(dir ? *dir : model::to_string(dir.error()), c.result);
  }
}

TEST(PersistStoreDefaultDir, ReadsHomeAndCreatesNothing) {
  TempDir tmp;
  // HOME is saved and restored before any assertion can end the test early, so a failure cannot
  // leave a changed HOME for the tests that follow.
  const std::optional<std::string> saved = platform::get_env("HOME");
  set_env("HOME", tmp.path());
  const auto dir = PersistStore::default_dir();
  set_env("HOME", std::nullopt);
  const auto unset = PersistStore::default_dir();
  set_env("HOME", "");
  const auto empty = PersistStore::default_dir();
  set_env("HOME", saved);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp.path() + "/.orvane/zodir");
  // Working out the default directory must not create it: nothing named .orvane appears under the
  // new HOME.
  EXPECT_FALSE(test_support::file_exists(tmp.file(".orvane")));
  EXPECT_EQ(error_text(unset), "PersistError: HOME environment variable is not set");
  EXPECT_EQ(error_text(empty), "PersistError: HOME environment variable is empty");
}

// File modes are POSIX only: Windows files take the access list of their directory.
#ifndef _WIN32
TEST(PersistStoreCreate, MakesMissingParentsPrivateAndLeavesExistingOnes) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  // The existing ancestor was just set to 0755. The checks below show that each level the store
  // creates (a, a/b and a/b/c) gets 0700, while the directory that was already there keeps its
  // mode.
  const std::string dir = tmp.file("a/b/c");
  const auto store = PersistStore::create(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->dir(), dir);
  EXPECT_EQ(mode_of(tmp.file("a")), 0700u);
  EXPECT_EQ(mode_of(tmp.file("a/b")), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path()), 0755u);
  // Opening again is fine and changes nothing.
  ::chmod(dir.c_str(), 0750);
  // A trailing slash names the same directory. Reopening must neither fail nor reset the 0750 set
  // just before it, and 0750 gives no one but the owner write access.
  EXPECT_TRUE(PersistStore::create(dir + "/"));
  EXPECT_EQ(mode_of(dir), 0750u);
}
#endif

TEST(PersistStoreCreate, FailsWhereAFileStands) {
  TempDir tmp;
  write_file(tmp.file("file"), "x");
  // A file at the path itself gives EEXIST. A file standing in the middle of the path gives
  // ENOTDIR. The number in parentheses is the OS error code.
  EXPECT_EQ(error_text(PersistStore::create(tmp.file("file"))),
            "PersistError: cannot create store directory '" + tmp.file("file") +
                "': File exists (os error 17)");
  EXPECT_EQ(error_text(PersistStore::create(tmp.file("file/store"))),
            "PersistError: cannot create store directory '" + tmp.file("file/store") +
                "': Not a directory (os error 20)");
}

// ---- Saving -----------------------------------------------------------------------------

TEST(PersistSave, RoundTripsBothRolesFieldByField) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  // The creation time holds a quote and a newline, so the equality below shows they come through
  // JSON encoding and decoding unchanged.
  const ZodirRoomState creator = creator_state(1, "2026-02-03T04:05:06Z \"quoted\"\n");
  const JoinerRoomState joiner = joiner_state(1);
  ASSERT_TRUE(store.save_creator(creator));
  ASSERT_TRUE(store.save_joiner(joiner));

  const auto loaded_creator = store.load_creator(creator.room_id);
  ASSERT_TRUE(loaded_creator) << model::to_string(loaded_creator.error());
  EXPECT_EQ(*loaded_creator, creator);
  const auto loaded_joiner = store.load_joiner(joiner.room_id);
  ASSERT_TRUE(loaded_joiner) << model::to_string(loaded_joiner.error());
  EXPECT_EQ(*loaded_joiner, joiner);
}

TEST(PersistSave, WritesTheIndentedRecordWithoutTrailingNewline) {
  TempDir tmp;
  // The store is opened with a trailing slash, yet the record paths have a single separator and
  // match tmp.file.
  const PersistStore store = open_store(tmp.path() + "/");
  const ZodirRoomState creator = creator_state(2);
  const JoinerRoomState joiner = joiner_state(2);
  ASSERT_TRUE(store.save_creator(creator));
  ASSERT_TRUE(store.save_joiner(joiner));
  const std::string creator_path = tmp.file(creator.room_id + "-creator.json");
  const std::string joiner_path = tmp.file(joiner.room_id + "-joiner.json");
  EXPECT_EQ(store.creator_path(creator.room_id), creator_path);

  const std::string creator_text = read_file(creator_path);
  EXPECT_EQ(creator_text, indented(creator_members(creator)));
  EXPECT_EQ(std::count(creator_text.begin(), creator_text.end(), '\n'), 10);
  // The joiner record is compared with hex from the creator of the same seed, because the joiner
  // state holds its hash only in base64url.
  EXPECT_EQ(read_file(joiner_path), indented(joiner_members(joiner, creator)));

  // A second save of the same state gives the same bytes and leaves no temporary file.
  ASSERT_TRUE(store.save_creator(creator));
  EXPECT_EQ(read_file(creator_path), creator_text);
  EXPECT_FALSE(test_support::file_exists(creator_path + ".tmp"));
  EXPECT_FALSE(test_support::file_exists(joiner_path + ".tmp"));
}

TEST(PersistSave, JoinerHashMustBe32BytesOfBase64url) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  JoinerRoomState joiner = joiner_state(3);
  // In the first case "*" is outside the base64url alphabet, and the message gives its code, 42,
  // and its offset, 4. In the second, 44 characters ending in "==" decode to 44 / 4 × 3 − 2 = 31
  // bytes, one short of 32.
  const struct {
    std::string hash_b64;
    std::string error;
  } cases[] = {
      {"AAAA*", "Invalid symbol 42, offset 4."},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "expected 32 bytes"},  // 31 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash_b64);
    joiner.constitution_hash_b64 = c.hash_b64;
    EXPECT_EQ(error_text(store.save_joiner(joiner)),
              "PersistError: cannot decode constitution_hash_b64 for storage: " + c.error);
  }
  // Both refusals come before any file is opened: the store directory is still empty, without even
  // a temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(PersistSave, FailedWritesLeaveTheEarlierRecord) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  const ZodirRoomState first = creator_state(4, "first");
  ZodirRoomState second = first;
  second.created_at_utc = "second";
  const std::string path = store.creator_path(first.room_id);
  const std::string tmp_path = path + ".tmp";
  ASSERT_TRUE(store.save_creator(first));
  const std::string saved = read_file(path);

  // The temporary name is taken by a directory: the write fails and nothing is cleaned up.
  make_dir(tmp_path);
  // The temporary name is the record path plus ".tmp". A directory there makes opening it for
  // writing fail with EISDIR, and the store leaves that directory in place.
  EXPECT_EQ(
      error_text(store.save_creator(second)),
      "PersistError: cannot write temp file '" + tmp_path + "': Is a directory (os error 21)");
  EXPECT_EQ(read_file(path), saved);
  EXPECT_TRUE(test_support::file_exists(tmp_path));
  remove_dir(tmp_path);

  // The record's name is taken by a directory with content: the rename fails and the
  // temporary file is removed.
  const std::string joiner_record = store.joiner_path(first.room_id);
  // This is the joiner path of the first room. joiner_state(4) is the same room, so its save aims
  // at the directory with content and its rename fails.
  make_dir(joiner_record);
  write_file(joiner_record + "/keep", "x");
  EXPECT_EQ(error_text(store.save_joiner(joiner_state(4))),
            "PersistError: cannot rename '" + joiner_record + ".tmp' to '" + joiner_record +
                "': Is a directory (os error 21)");
  EXPECT_FALSE(test_support::file_exists(joiner_record + ".tmp"));

  // A store directory that went away.
  make_dir(tmp.file("gone"));
  // The directory exists while create checks it and is removed afterwards. Nothing is checked
  // again at save time, and the save meets ENOENT when it creates the temporary file.
  const PersistStore gone = open_store(tmp.file("gone"));
  remove_dir(tmp.file("gone"));
  EXPECT_EQ(error_text(gone.save_creator(first)),
            "PersistError: cannot write temp file '" + gone.creator_path(first.room_id) +
                ".tmp': No such file or directory (os error 2)");
}

// The identity of the file at `path`: a rewrite through a temporary file and a rename gives a
// new one. Windows has no inode in stat: there the content alone is compared.
std::uint64_t file_identity(const std::string& path) {
#ifdef _WIN32
  (void)path;
  // Every path gets the same value, so identity comparisons pass trivially on Windows and only the
  // content comparisons there say anything.
  return 0;
#else
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // A rename from a temporary file brings a new inode to the name. Writing a file in place keeps
  // its inode.
  return static_cast<std::uint64_t>(st.st_ino);
#endif
}

// A record may be the only copy of a room key or admin seed: a save never replaces one that
// holds other keys, or whose keys cannot be read, and does not rewrite one that says the same.
// Other fields with the same keys are saved as before.
TEST(PersistSave, NeverReplacesARecordThatHoldsOtherKeys) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  const ZodirRoomState creator = creator_state(7, "first");
  const JoinerRoomState joiner = joiner_state(7);
  const ZodirRoomState other_room = creator_state(8);
  const std::string creator_path = store.creator_path(creator.room_id);
  const std::string joiner_path = store.joiner_path(joiner.room_id);
  // Builds the expected refusal. The record always names the creator's room here, because every
  // variant below keeps that room id.
  const auto refusal = [&](const std::string& role, const std::string& path,
                           const std::string& holding) {
    return "PersistError: a " + role + " record for " + creator.room_id + " " + holding +
           " is already stored at '" + path + "'; move it away first to replace it";
  };

  // Each variant changes one field of creator: one bit of the admin seed's first byte, the room
  // key of another room, the creation time, or one bit of the hash's last byte.
  ZodirRoomState other_seed = creator;
  other_seed.admin_seed[0] ^= 1;
  ZodirRoomState other_key = creator;
  other_key.k_room = other_room.k_room;
  ZodirRoomState later = creator;
  later.created_at_utc = "second";
  ZodirRoomState amended = creator;
  amended.constitution_hash[31] ^= 1;
  JoinerRoomState other_joiner_key = joiner;
  other_joiner_key.k_room = other_room.k_room;
  JoinerRoomState amended_joiner = joiner;
  // The joiner takes the base64url hash of seed 8's room, and its expected record below
  // accordingly takes its hex from creator_state(8).
  amended_joiner.constitution_hash_b64 = joiner_state(8).constitution_hash_b64;
  // The stored record with its admin seed written in upper case: the same keys in another
  // spelling. The save must accept it as the same record and rewrite it in the form
  // creator_members gives.
  const std::string upper_hex = [&] {
    std::string text = indented(creator_members(creator));
    const std::string seed = hex(creator.admin_seed);
    std::string upper = seed;
    for (char& c : upper) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text.replace(text.find(seed), seed.size(), upper);
  }();

  // The first four cases must be refused and leave the stored bytes and inode as they were. The
  // other four hold the same keys and must be saved over the stored record.
  const struct {
    const char* name;
    std::string stored;  // the record standing at the name before the save
    std::function<model::Result<store::PersistStore::Saved>()> save;
    std::string path;
    std::string error;  // empty: saved, and the file holds the state's record
    std::string saved;
  } cases[] = {
      {"another admin seed", indented(creator_members(creator)),
       [&] { return store.save_creator(other_seed); }, creator_path,
       refusal("creator", creator_path, "with another admin seed"), ""},
      {"another room key", indented(creator_members(creator)),
       [&] { return store.save_creator(other_key); }, creator_path,
       refusal("creator", creator_path, "with another room key"), ""},
      {"a damaged record", "{\"record_type\": \"zodir-creator-record\", \"admin_seed_hex\": ",
       [&] { return store.save_creator(creator); }, creator_path,
       refusal("creator", creator_path, "whose keys cannot be read"), ""},
      {"a joiner's other room key", indented(joiner_members(joiner, creator)),
       [&] { return store.save_joiner(other_joiner_key); }, joiner_path,
       refusal("joiner", joiner_path, "with another room key"), ""},
      {"a later creation time", indented(creator_members(creator)),
       [&] { return store.save_creator(later); }, creator_path, "",
       indented(creator_members(later))},
      {"another constitution", indented(creator_members(creator)),
       [&] { return store.save_creator(amended); }, creator_path, "",
       indented(creator_members(amended))},
      {"the same keys in upper case", upper_hex, [&] { return store.save_creator(creator); },
       creator_path, "", indented(creator_members(creator))},
      {"a joiner's other constitution", indented(joiner_members(joiner, creator)),
       [&] { return store.save_joiner(amended_joiner); }, joiner_path, "",
       indented(joiner_members(amended_joiner, creator_state(8)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing first drops both the content and the mode left by the previous case, so each case
    // starts from its own record at 0600.
    std::filesystem::remove(c.path);
    write_record(c.path, c.stored);
    // A refusal must keep the very same file, not just equal bytes: the identity is compared after
    // the save.
    const std::uint64_t before = file_identity(c.path);
    const auto saved = c.save();
    if (c.error.empty()) {
      EXPECT_TRUE(saved) << model::to_string(saved.error());
      EXPECT_EQ(read_file(c.path), c.saved);
    } else {
      EXPECT_EQ(error_text(saved), c.error);
      EXPECT_EQ(read_file(c.path), c.stored);
      EXPECT_EQ(file_identity(c.path), before);
    }
    EXPECT_FALSE(test_support::file_exists(c.path + ".tmp"));
  }

  // The same record again is left as it is, not written anew.
  std::filesystem::remove(creator_path);
  std::filesystem::remove(joiner_path);
  // Saved twice in a row: the second save finds the same record and writes nothing, so the inode
  // stays.
  ASSERT_TRUE(store.save_creator(creator));
  ASSERT_TRUE(store.save_joiner(joiner));
  const std::uint64_t creator_file = file_identity(creator_path);
  const std::uint64_t joiner_file = file_identity(joiner_path);
  ASSERT_TRUE(store.save_creator(creator));
  ASSERT_TRUE(store.save_joiner(joiner));
  EXPECT_EQ(file_identity(creator_path), creator_file);
  EXPECT_EQ(file_identity(joiner_path), joiner_file);
  EXPECT_EQ(read_file(creator_path), indented(creator_members(creator)));
}

// File modes are POSIX only: Windows files take the access list of their directory.
#ifndef _WIN32
TEST(PersistSave, ModesArePrivateWhateverTheUmask) {
  // The masks run from none to 0277, which takes away even the owner's write bit. Files created
  // under that mask without an explicit mode would come out 0500 or 0400.
  for (const mode_t mask : {mode_t{0000}, mode_t{0022}, mode_t{0077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir tmp;
    const ZodirRoomState creator = creator_state(5);
    std::string record;
    {
      // The umask belongs to the process, so it is set only for this block and restored before the
      // modes are checked.
      const ScopedUmask umask(mask);
      const PersistStore store = open_store(tmp.file("x/store"));
      ASSERT_TRUE(store.save_creator(creator));
      record = store.creator_path(creator.room_id);
      // A temporary file left behind with loose modes is narrowed before it is written.
      write_file(record + ".tmp", "stale");
      ::chmod((record + ".tmp").c_str(), 0666);
      // The stale temporary file was opened up to 0666, and the save of the same state still
      // succeeds and leaves the record at 0600.
      ASSERT_TRUE(store.save_creator(creator));
    }
    EXPECT_EQ(mode_of(tmp.file("x")), 0700u);
    EXPECT_EQ(mode_of(tmp.file("x/store")), 0700u);
    EXPECT_EQ(mode_of(record), 0600u);
  }
}

// Saving the same record again is how a user mends one that others can read: the file stays
// (same inode), its mode becomes 0600, and the save says what the mode was.
TEST(PersistSave, SavingTheSameRecordAgainTakesAwayLoosePermissions) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  const ZodirRoomState creator = creator_state(5);
  const JoinerRoomState joiner = joiner_state(5);
  ASSERT_TRUE(store.save_creator(creator));
  ASSERT_TRUE(store.save_joiner(joiner));
  const struct {
    std::string path;
    std::function<model::Result<PersistStore::Saved>()> save;
  } records[] = {
      {store.creator_path(creator.room_id), [&] { return store.save_creator(creator); }},
      {store.joiner_path(joiner.room_id), [&] { return store.save_joiner(joiner); }},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.path);
    const std::uint64_t identity = file_identity(r.path);
    // Each row gives the mode before, the old mode the save reports, and the mode after. Any bit
    // for group or others, even only execute as in 0611, is reported and cut back to 0600. 0400
    // and 0700 have no such bits, stay as they are and are not reported.
    const struct {
      mode_t before;
      std::optional<std::uint32_t> said;
      mode_t after;
    } modes[] = {
        {0644, 0644, 0600}, {0604, 0604, 0600},         {0640, 0640, 0600},
        {0611, 0611, 0600}, {0400, std::nullopt, 0400}, {0700, std::nullopt, 0700},
    };
    for (const auto& m : modes) {
      SCOPED_TRACE(m.before);
      ASSERT_EQ(::chmod(r.path.c_str(), m.before), 0);
      const auto saved = r.save();
      ASSERT_TRUE(saved) << model::to_string(saved.error());
      // loosened_mode holds the mode the file had, not the new one, so 0611 is reported as 0611.
      EXPECT_EQ(saved->loosened_mode, m.said);
      EXPECT_EQ(mode_of(r.path), m.after);
    }
    // Back at 0600 the save reports nothing, and the inode is still the one from before all these
    // chmods: none of the saves replaced the file.
    ASSERT_EQ(::chmod(r.path.c_str(), 0600), 0);
    const auto again = r.save();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->loosened_mode, std::nullopt);
    EXPECT_EQ(file_identity(r.path), identity);
  }
}
#endif

// Many writers of one record, in several processes and threads, with records of different
// lengths: a reader must only ever see one complete record.
TEST(PersistSave, ConcurrentSavesNeverMixRecords) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  const ZodirRoomState base = creator_state(6);
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kIterations = 30;

  // Writer w writes created_at texts of w's letter only, of a length that varies each time.
  const auto work = [&](int writer) {
    int failures = 0;
    ZodirRoomState state = base;
    for (int i = 0; i < kIterations; ++i) {
      // Writer 2 at step 3 writes 1 + (111 + 22) % 400 = 134 copies of "c". Lengths run from 1 to
      // 400, so consecutive saves of one writer differ in size.
      state.created_at_utc =
          std::string(1 + (i * 37 + writer * 11) % 400, static_cast<char>('a' + writer));
      // A failed save counts like a bad read, so a writer that is refused by a lock or a race also
      // shows up.
      if (!store.save_creator(state)) {
        ++failures;
      }
      const auto loaded = store.load_creator(base.room_id);
      if (!loaded) {
        ++failures;
        continue;
      }
      const std::string& text = loaded->created_at_utc;
      // find_first_not_of(text[0]) finds any character unlike the first. npos means the text is a
      // single letter throughout, so no bytes of two saves met.
      if (text.empty() || text.find_first_not_of(text[0]) != std::string::npos) {
        ++failures;
      }
    }
    return failures;
  };

#ifndef _WIN32
  std::vector<pid_t> children;
  // Processes take writers 0 to 2 and threads 3 to 5, so all six writers use different letters. A
  // child reports only through its exit status, which is 0 when it saw no failure.
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid =
        test_support::start_child([&] { test_support::exit_child(work(p) == 0 ? 0 : 1); });
    ASSERT_GE(pid, 0);
    children.push_back(pid);
  }
#endif
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread adds its own count to an atomic, because all three threads finish and add at
    // about the same time.
    threads.emplace_back([&, t] { failures += work(kProcesses + t); });
  }
  for (auto& t : threads) {
    t.join();
  }
#ifndef _WIN32
  for (const pid_t pid : children) {
    // The children write the same record as the threads. Each gets two minutes to finish before it
    // counts as a failure.
    EXPECT_TRUE(test_support::wait_child(pid, std::chrono::seconds(120)).exited_with(0));
  }
#endif
  EXPECT_EQ(failures.load(), 0);
  const auto last = store.load_creator(base.room_id);
  ASSERT_TRUE(last);
  // Only the creation time varied between writers, so whichever save came last, the room key must
  // still be the base's.
  EXPECT_EQ(last->k_room, base.k_room);
  // After every writer has finished, no temporary file remains.
  EXPECT_FALSE(test_support::file_exists(store.creator_path(base.room_id) + ".tmp"));
}

// ---- Listing ----------------------------------------------------------------------------

TEST(PersistList, TakesOnlyRecordNamesSortedByRoomThenRole) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  // The records expected back are four: the lower-case room ids with "-creator.json" or
  // "-joiner.json", counting the directory added below. Upper-case hex, "XYZ", an empty id,
  // ".tmp", ".bak" and a name without the record form are all passed over.
  for (const char* name :
       {"room_0123456789ab-joiner.json", "room_0123456789ab-joiner.json.tmp", "notes.txt",
        "room_XYZ-creator.json", "room_0123456789ab-creator.json", "room_0000000000ff-joiner.json",
        "room_0123456789AB-creator.json", "room_0123456789ab-creator.json.bak", "-creator.json"}) {
    write_file(tmp.file(name), "");
  }
  // Entries are judged by name alone.
  make_dir(tmp.file("room_ffffffffffff-creator.json"));
  const auto rooms = store.list_rooms();
  ASSERT_TRUE(rooms);
  // Sorted by room id first, then creator before joiner within one room.
  const std::vector<std::pair<std::string, RoomRole>> expected = {
      {"room_0000000000ff", RoomRole::Joiner},
      {"room_0123456789ab", RoomRole::Creator},
      {"room_0123456789ab", RoomRole::Joiner},
      {"room_ffffffffffff", RoomRole::Creator},
  };
  EXPECT_EQ(*rooms, expected);
  // The role names as text, spelt with a capital first letter.
  EXPECT_EQ(store::to_string(RoomRole::Creator), "Creator");
  EXPECT_EQ(store::to_string(RoomRole::Joiner), "Joiner");
}

TEST(PersistList, ReportsAMissingDirectory) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.file("store"));
  // The store was opened, then its directory removed, so listing meets ENOENT and names the
  // directory.
  remove_dir(tmp.file("store"));
  EXPECT_EQ(error_text(store.list_rooms()), "PersistError: cannot list store directory '" +
                                                tmp.file("store") +
                                                "': No such file or directory (os error 2)");
}

// ---- Loading ----------------------------------------------------------------------------

TEST(PersistLoad, RoomIdArgumentIsCheckedBeforeAnyFile) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.file("store"));
  // Were a file consulted, these would fail with a read error instead.
  remove_dir(tmp.file("store"));
  // The ids are upper-case hex, eleven digits, the empty string, one with "../" in front, and a
  // full file name. Each is refused as a room id, so none can add a directory part to the record
  // path.
  for (const std::string id : {"room_0123456789AB", "room_0123456789a", "", "../room_0123456789ab",
                               "room_0123456789ab-creator.json"}) {
    SCOPED_TRACE(id);
    const std::string error = "PersistError: invalid room_id format: '" + id + "'";
    EXPECT_EQ(error_text(store.load_creator(id)), error);
    EXPECT_EQ(error_text(store.load_joiner(id)), error);
  }
}

TEST(PersistLoad, UnreadableRecords) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  const std::string room = "room_0123456789ab";
  const std::string creator = store.creator_path(room);
  const std::string joiner = store.joiner_path(room);
  EXPECT_EQ(error_text(store.load_creator(room)), "PersistError: cannot read creator record '" +
                                                      creator +
                                                      "': No such file or directory (os error 2)");
  EXPECT_EQ(error_text(store.load_joiner(room)), "PersistError: cannot read joiner record '" +
                                                     joiner +
                                                     "': No such file or directory (os error 2)");
  // A directory under the record's name is found while reading and gives EISDIR, reported as a
  // read error.
  make_dir(creator);
  EXPECT_EQ(error_text(store.load_creator(room)), "PersistError: cannot read creator record '" +
                                                      creator + "': Is a directory (os error 21)");
  // "\xff" inside the JSON string is rejected at the read, as bytes that are not UTF-8, before any
  // parsing. The message therefore says "cannot read", not "cannot parse".
  write_record(joiner, "{\"record_type\": \"zodir-joiner-record\xff\"}");
  EXPECT_EQ(error_text(store.load_joiner(room)), "PersistError: cannot read joiner record '" +
                                                     joiner +
                                                     "': stream did not contain valid UTF-8");
}

// One decoding case. The name goes to SCOPED_TRACE, and the text is handed to the decoder as it
// is.
struct LoadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: the load succeeds
};

// The codec alone: a record text in, the state or the first failure out; no file involved.
constexpr std::string_view kCreatorPath = "store/room_0123456789ab-creator.json";
// The path appears only inside the expected error texts and never has to exist.
constexpr std::string_view kJoinerPath = "store/room_0123456789ab-joiner.json";

// An empty error means the text must decode. Otherwise the whole message must be the parse prefix
// with this path, then the case's error.
void run_creator_cases(const std::vector<LoadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = store::decode_creator_record(c.text, kCreatorPath);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << model::to_string(loaded.error());
    } else {
      EXPECT_EQ(error_text(loaded), "PersistError: cannot parse creator record '" +
                                        std::string(kCreatorPath) + "': " + c.error);
    }
  }
}

TEST(PersistLoad, CreatorRecordsAreReadStrictly) {
  const ZodirRoomState s = creator_state(7);
  const Members good = creator_members(s);
  // The keys the decoder knows, in the order the record writes them. An unknown key names them
  // all.
  const std::string expected_keys =
      "expected one of `record_type`, `version`, `room_id`, `k_room_hex`, `admin_seed_hex`, "
      "`constitution_hash_hex`, `created_at_utc`, `delivery_mode`, `sas_fingerprint`";
  // The same values as a JSON array without keys. The decoder must ask for an object and refuse a
  // form that goes by position.
  std::string array_form = "[";
  for (const auto& [key, raw] : good) {
    array_form += (array_form.size() > 1 ? "," : "") + raw;
  }
  array_form += "]";
  run_creator_cases({
      {"valid", indented(good), ""},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"not a record", "null",
       "invalid type: null, expected struct CreatorPersistRecord at line 1 "
       "column 4"},
      {"array form", array_form,
       "invalid type: sequence, expected struct CreatorPersistRecord at line 1 column 0"},
      {"unknown key", indented(plus(good, "comment", "\"x\"")),
       "unknown field `comment`, " + expected_keys + " at line 11 column 11"},
      {"missing key", indented(without(good, "created_at_utc")),
       "missing field `created_at_utc` at line 10 column 1"},
      {"repeated key", indented(plus(good, "room_id", json_text(s.room_id))),
       "duplicate field `room_id` at line 11 column 11"},
      {"version as a string", indented(with(good, "version", "\"1\"")),
       "invalid type: string \"1\", expected u32 at line 3 column 16"},
      {"version past u32", indented(with(good, "version", "4294967296")),
       "invalid value: integer `4294967296`, expected u32 at line 3 column 23"},
      {"negative version", indented(with(good, "version", "-1")),
       "invalid value: integer `-1`, expected u32 at line 3 column 15"},
      {"fingerprint as a number", indented(with(good, "sas_fingerprint", "123456")),
       "invalid type: integer `123456`, expected a string at line 10 column 27"},
      {"null time", indented(with(good, "created_at_utc", "null")),
       "invalid type: null, expected a string at line 8 column 24"},
  });
}

TEST(PersistLoad, CreatorChecksRunInOrder) {
  const ZodirRoomState s = creator_state(8);
  const ZodirRoomState other = creator_state(9);
  const Members good = creator_members(s);
  // The admin seed that derive_admin_seed_validation_only yields from this room's key. A record
  // that stores it as its admin seed breaks the rule the decoder enforces.
  const std::string candidate = hex(derive::derive_admin_seed_validation_only(s.k_room));
  std::string upper = hex(s.k_room);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Thirty-two copies of a two-byte UTF-8 character make 64 bytes, so a length counted in bytes
  // passes and the lower-case hex check has to refuse the text.
  std::string accented;
  for (int i = 0; i < 32; ++i) {
    accented += "\xc3\xa9";
  }
  // Most cases break two fields at once, and the expected error names the one checked first.
  // Together they fix the order: record_type, version, hex lengths and forms, room id, delivery
  // mode, fingerprint, creation time, the admin rule, and last the comparisons with values derived
  // from the key.
  const struct {
    const char* name;
    Members members;
    std::string error;
  } cases[] = {
      {"wrong record type (before version)",
       with(with(good, "record_type", "\"zodir-joiner-record\""), "version", "2"),
       "PersistError: wrong record_type: expected 'zodir-creator-record', got "
       "'zodir-joiner-record'"},
      {"version 2 (before hex)", with(with(good, "version", "2"), "k_room_hex", "\"\""),
       "UnknownVersion: package version 2 is not supported (only version 1 is valid)"},
      {"version 0", with(good, "version", "0"),
       "UnknownVersion: package version 0 is not supported (only version 1 is valid)"},
      {"short key (before the admin seed)",
       with(with(good, "k_room_hex", json_text(std::string(62, 'a'))), "admin_seed_hex", "\"\""),
       "PersistError: field 'k_room_hex': expected 64 hex chars, got 62"},
      {"upper-case key", with(good, "k_room_hex", json_text(upper)),
       "PersistError: field 'k_room_hex': contains non-lowercase-hex characters"},
      {"length counted in bytes", with(good, "k_room_hex", json_text(accented)),
       "PersistError: field 'k_room_hex': contains non-lowercase-hex characters"},
      {"bad admin seed", with(good, "admin_seed_hex", json_text(std::string(65, '0'))),
       "PersistError: field 'admin_seed_hex': expected 64 hex chars, got 65"},
      {"bad hash (before room id)",
       with(with(good, "constitution_hash_hex", json_text(std::string("g").append(63, '0'))),
            "room_id", "\"room_XYZ\""),
       "PersistError: field 'constitution_hash_hex': contains non-lowercase-hex characters"},
      {"bad room id (before delivery mode)",
       with(with(good, "room_id", "\"room_XYZ\""), "delivery_mode", "\"\""),
       "PersistError: record room_id has invalid format: 'room_XYZ'"},
      {"bad delivery mode (before fingerprint)",
       with(with(good, "delivery_mode", "\"STORE_AND_FORWARD\""), "sas_fingerprint", "\"12345\""),
       "PersistError: record delivery_mode is unsupported: 'STORE_AND_FORWARD'"},
      {"short fingerprint (before time)",
       with(with(good, "sas_fingerprint", "\"12345\""), "created_at_utc", "\"\""),
       "PersistError: record sas_fingerprint must be 6 decimal digits, got: '12345'"},
      {"non-ASCII digits", with(good, "sas_fingerprint", "\"\xd9\xa1\x32\x33\x34\x35\""),
       "PersistError: record sas_fingerprint must be 6 decimal digits, got: "
       "'\xd9\xa1\x32\x33\x34\x35'"},
      {"empty time (before the admin rule)",
       with(with(good, "created_at_utc", "\"\""), "admin_seed_hex", json_text(candidate)),
       "PersistError: creator record: created_at_utc is empty"},
      {"derivable admin seed (before the room id comparison)",
       with(with(good, "admin_seed_hex", json_text(candidate)), "room_id",
            json_text(other.room_id)),
       "PersistError: creator record: admin_seed equals HKDF-derivable candidate from k_room "
       "(Admin Separation Rule violated \xe2\x80\x94 record rejected)"},
      {"another room's key", with(good, "k_room_hex", json_text(hex(other.k_room))),
       "PersistError: creator record: room_id mismatch: stored '" + s.room_id + "', derived '" +
           other.room_id + "'"},
      {"wrong fingerprint",
       with(good, "sas_fingerprint", json_text(other_fingerprint(s.sas_fingerprint))),
       "PersistError: creator record: sas_fingerprint mismatch: stored '" +
           other_fingerprint(s.sas_fingerprint) + "', derived '" + s.sas_fingerprint + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The codec is called directly, so these errors carry no file prefix of their own beyond what
    // the decoder adds.
    EXPECT_EQ(error_text(store::decode_creator_record(indented(c.members), kCreatorPath)), c.error);
  }
  // The message after its "PersistError: " prefix is 123 bytes long, with the three-byte UTF-8
  // dash counted as three.
  EXPECT_EQ(std::string_view("creator record: admin_seed equals HKDF-derivable candidate from "
                             "k_room (Admin Separation Rule violated \xe2\x80\x94 record rejected)")
                .size(),
            123u);
}

TEST(PersistLoad, BlankTimePassesAndOnlyTheRoomAskedForIsGiven) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  const ZodirRoomState a = creator_state(10);
  // Import refuses a blank creation time, but a record may hold one.
  ZodirRoomState b = creator_state(11);
  // A single space is not empty. It passes the record's check that refuses an empty creation time,
  // and it comes back as it was saved.
  b.created_at_utc = " ";
  ASSERT_TRUE(store.save_creator(b));
  const auto own = store.load_creator(b.room_id);
  ASSERT_TRUE(own) << model::to_string(own.error());
  EXPECT_EQ(*own, b);
  EXPECT_EQ(own->created_at_utc, " ");

  // Room b's valid records under room a's names: each passes its own checks, and is refused
  // for holding another room.
  const JoinerRoomState joiner_b = joiner_state(11);
  ASSERT_TRUE(store.save_joiner(joiner_b));
  // The copies are exact bytes of valid records, so only the final comparison with the requested
  // room can tell them apart.
  std::filesystem::copy_file(store.creator_path(b.room_id), store.creator_path(a.room_id));
  std::filesystem::copy_file(store.joiner_path(b.room_id), store.joiner_path(a.room_id));
  EXPECT_EQ(error_text(store.load_creator(a.room_id)),
            "PersistError: creator record '" + store.creator_path(a.room_id) + "' holds room '" +
                b.room_id + "', not the requested '" + a.room_id + "'");
  EXPECT_EQ(error_text(store.load_joiner(a.room_id)),
            "PersistError: joiner record '" + store.joiner_path(a.room_id) + "' holds room '" +
                b.room_id + "', not the requested '" + a.room_id + "'");
  // The record's own checks come first: a record of room b whose key was changed fails there.
  ZodirRoomState tampered = b;
  tampered.k_room = a.k_room;
  // encode_creator_record gives a record text for the tampered state, whose stored room id is b's
  // but whose key is a's. The decoder derives a's id from that key and fails on the mismatch
  // before it asks which room was requested.
  const std::string text = store::encode_creator_record(tampered).text();
  write_record(store.creator_path(a.room_id), text);
  EXPECT_EQ(error_text(store.load_creator(a.room_id)),
            "PersistError: creator record: room_id mismatch: stored '" + b.room_id +
                "', derived '" + a.room_id + "'");
}

// Owner and mode bits are POSIX only; Windows keeps the access list the store inherits.
#ifndef _WIN32
// A store directory or record that another user owns or may write to could hold a record
// planted or swapped in: refused for saving and loading alike, with the way to mend it.
TEST(PersistTrust, StoreAndRecordsMustBeTheUsersAlone) {
  TempDir tmp;
  const std::string dir = tmp.file("store");
  const PersistStore store = open_store(dir);
  const ZodirRoomState creator = creator_state(20);
  const JoinerRoomState joiner = joiner_state(20);
  ASSERT_TRUE(store.save_creator(creator));
  ASSERT_TRUE(store.save_joiner(joiner));
  const std::string record = store.creator_path(creator.room_id);

  const auto lax_dir = [&](const std::string& mode) {
    return "PersistError: store directory '" + dir + "' is writable by group or others (mode " +
           mode + "): fix it with chmod 700 '" + dir + "'";
  };
  // Each mode lets group or others write, through the 0020 or 0002 bit. The expected text uses
  // %04o, so 0702 appears as "0702", and eight chars hold the four digits and the terminator.
  for (const mode_t mode : {mode_t{0777}, mode_t{0770}, mode_t{0702}, mode_t{0720}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(error_text(PersistStore::create(dir)), lax_dir(text));
  }
  // Readable by others is no way in; neither is the sticky bit's absence or presence.
  for (const mode_t mode : {mode_t{0755}, mode_t{01700}, mode_t{0700}}) {
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    // The last mode in the list puts the directory back at 0700, which the record checks that
    // follow need.
    EXPECT_TRUE(PersistStore::create(dir)) << mode;
  }

  // 0620 gives the group write access to the record itself. Loading and saving both refuse it with
  // the same text, which names chmod 600.
  ASSERT_EQ(::chmod(record.c_str(), 0620), 0);
  const std::string lax_record = "PersistError: creator record '" + record +
                                 "' is writable by group or others (mode 0620): fix it with "
                                 "chmod 600 '" +
                                 record + "'";
  EXPECT_EQ(error_text(store.load_creator(creator.room_id)), lax_record);
  EXPECT_EQ(error_text(store.save_creator(creator)), lax_record);
  // 0644 lets others read but only the owner write, and the record loads. Being readable alone is
  // not refused.
  ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
  EXPECT_TRUE(store.load_creator(creator.room_id));
}

TEST(PersistTrust, AStoreOrRecordOfAnotherUserIsRefused) {
  // chown to another owner needs root, so the test runs only with effective uid 0.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: only root can give the store directory and a record to another "
                    "user (chown), which is what is refused here";
  }
  TempDir tmp;
  const std::string dir = tmp.file("store");
  const PersistStore store = open_store(dir);
  const JoinerRoomState joiner = joiner_state(20);
  ASSERT_TRUE(store.save_joiner(joiner));
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(error_text(PersistStore::create(dir)),
            "PersistError: store directory '" + dir +
                "' is owned by another user (uid 65534): use a store directory of your own");
  // The directory goes back to uid 0, which is the test's own, so the next check reaches the
  // record and not the store.
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  const std::string joiner_record = store.joiner_path(joiner.room_id);
  ASSERT_EQ(::chown(joiner_record.c_str(), kNobody, kNobody), 0);
  const std::string foreign = "PersistError: joiner record '" + joiner_record +
                              "' is owned by another user (uid 65534): use a store directory of "
                              "your own";
  EXPECT_EQ(error_text(store.load_joiner(joiner.room_id)), foreign);
  EXPECT_EQ(error_text(store.save_joiner(joiner)), foreign);
}

// Only a regular file is read, after following links, and only when its size allows: a named
// pipe must not hold the load, nor a huge or endless file fill the memory.
TEST(PersistTrust, RecordsAreRegularFilesOfBoundedSize) {
  TempDir tmp;
  // The targets live outside the store and are reached only through links placed at the record's
  // name.
  TempDir elsewhere;
  const PersistStore store = open_store(tmp.path());
  const ZodirRoomState saved = creator_state(21);
  ASSERT_TRUE(store.save_creator(saved));
  // No record of this room was ever saved. Its name is filled with a link in each case.
  const std::string room = "room_0123456789ab";
  const std::string record = store.creator_path(room);
  const std::string read_error = "PersistError: cannot read creator record '" + record + "': ";

  const std::string huge = elsewhere.file("huge");
  const std::string limit = elsewhere.file("limit");
  // 1 << 20 is 1048576. One file is a single byte over and the other exactly at the limit, so the
  // limit admits a file of exactly 1048576 bytes.
  for (const auto& [path, size] : {std::pair{huge, (1 << 20) + 1}, std::pair{limit, 1 << 20}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: nothing need be read to refuse it
    ::close(fd);
  }
  // Opening a pipe that has no writer for reading waits until a writer comes. This is why each
  // load runs in a child with a deadline.
  ASSERT_EQ(::mkfifo(elsewhere.file("fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string target;  // what the record's name links to
    std::string error;
  } cases[] = {
      {"named pipe", elsewhere.file("fifo"), read_error + "not a regular file"},
      {"device", "/dev/zero", read_error + "not a regular file"},
      {"over 1 MiB", huge, read_error + "too large (more than 1048576 bytes)"},
      // At the limit the file is read, and is no record.
      {"1 MiB", limit,
       "PersistError: cannot parse creator record '" + record +
           "': expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(record);
    // The record name is a symbolic link to the case's target, so the store has to follow it and
    // then judge what it finds.
    ASSERT_EQ(::symlink(c.target.c_str(), record.c_str()), 0);
    std::string error;
    // In a child with a deadline, so that a load that waits shows as a failure, not a hang.
    const test_support::Ended ended = test_support::in_child(
        [&] {
          const auto loaded = store.load_creator(room);
          // The child can report only through its exit status, 0 when the load failed with exactly
          // the expected text.
          test_support::exit_child(!loaded && model::to_string(loaded.error()) == c.error ? 0 : 1);
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(ended.finished) << "the load did not end";
    EXPECT_TRUE(ended.exited_with(0));
    // Once the child has shown the load ends, the same load runs here, so a wrong message is shown
    // in full.
    EXPECT_EQ(error_text(store.load_creator(room)), c.error);
  }
  // A link to a record of the user's own is followed.
  std::filesystem::remove(record);
  // A link to a record of the user's own is read. It is refused only because that record holds
  // another room.
  ASSERT_EQ(::symlink(store.creator_path(saved.room_id).c_str(), record.c_str()), 0);
  EXPECT_EQ(error_text(store.load_creator(room)), "PersistError: creator record '" + record +
                                                      "' holds room '" + saved.room_id +
                                                      "', not the requested '" + room + "'");
}
#endif

#ifdef __linux__
// The size is taken before anything is read: records of several gigabytes (sparse, so they cost
// no disk) are refused for loading and saving alike without one byte being read, which inotify
// would report as an access.
TEST(PersistTrust, OversizedRecordsAreRefusedUnread) {
  TempDir tmp;
  const PersistStore store = open_store(tmp.path());
  const ZodirRoomState creator = creator_state(22);
  const JoinerRoomState joiner = joiner_state(22);
  const std::string creator_path = store.creator_path(creator.room_id);
  const std::string joiner_path = store.joiner_path(joiner.room_id);
  for (const std::string& path : {creator_path, joiner_path}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // off_t{8} << 30 is 8 GiB, made a hole by ftruncate, so it costs no disk.
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
  }
  // With IN_NONBLOCK, a read when no events are queued returns -1 with EAGAIN instead of waiting.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_ACCESS is queued when the file's contents are read, so any byte read during the calls below
  // leaves an event.
  ASSERT_GE(::inotify_add_watch(watch, creator_path.c_str(), IN_ACCESS), 0);
  ASSERT_GE(::inotify_add_watch(watch, joiner_path.c_str(), IN_ACCESS), 0);

  const auto too_large = [](const std::string& role, const std::string& path) {
    return "PersistError: cannot read " + role + " record '" + path +
           "': too large (more than 1048576 bytes)";
  };
  EXPECT_EQ(error_text(store.load_creator(creator.room_id)), too_large("creator", creator_path));
  EXPECT_EQ(error_text(store.load_joiner(joiner.room_id)), too_large("joiner", joiner_path));
  // Saves are refused too, because a save first reads the record standing at the name to compare
  // its keys, and the size check comes before that read.
  EXPECT_EQ(error_text(store.save_creator(creator)), too_large("creator", creator_path));
  EXPECT_EQ(error_text(store.save_joiner(joiner)), too_large("joiner", joiner_path));

  char events[4096];
  // No event at all means neither the loads nor the saves read a byte of either file.
  const ssize_t got = ::read(watch, events, sizeof events);
  EXPECT_EQ(got, -1) << "the records were read";
  EXPECT_EQ(errno, EAGAIN);
  ::close(watch);
  // The size is unchanged: no save replaced the oversized file.
  EXPECT_EQ(std::filesystem::file_size(creator_path), std::uintmax_t{8} << 30);
}
#endif

TEST(PersistLoad, JoinerRecordsAreReadStrictlyAndChecked) {
  const ZodirRoomState creator = creator_state(12);
  const JoinerRoomState s = joiner_state(12);
  const JoinerRoomState other = joiner_state(13);
  const Members good = joiner_members(s, creator);
  std::string upper_hash = hex(creator.constitution_hash);
  std::transform(upper_hash.begin(), upper_hash.end(), upper_hash.begin(), ::toupper);
  const std::string parse =
      "PersistError: cannot parse joiner record '" + std::string(kJoinerPath) + "': ";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"a creator record", indented(creator_members(creator)),
       parse + "unknown field `admin_seed_hex`, expected one of `record_type`, `version`, "
               "`room_id`, `k_room_hex`, `constitution_hash_hex`, `delivery_mode`, "
               "`sas_fingerprint` at line 6 column 18"},
      {"missing fingerprint", indented(without(good, "sas_fingerprint")),
       parse + "missing field `sas_fingerprint` at line 8 column 1"},
      {"wrong record type", indented(with(good, "record_type", "\"zodir-creator-record\"")),
       "PersistError: wrong record_type: expected 'zodir-joiner-record', got "
       "'zodir-creator-record'"},
      {"version 2", indented(with(good, "version", "4294967295")),
       "UnknownVersion: package version 4294967295 is not supported (only version 1 is valid)"},
      {"upper-case hash (before room id)",
       indented(
           with(with(good, "constitution_hash_hex", json_text(upper_hash)), "room_id", "\"\"")),
       "PersistError: field 'constitution_hash_hex': contains non-lowercase-hex characters"},
      {"bad room id", indented(with(good, "room_id", "\"room_0123456789AB\"")),
       "PersistError: record room_id has invalid format: 'room_0123456789AB'"},
      {"bad delivery mode", indented(with(good, "delivery_mode", "\"stateless_relay\"")),
       "PersistError: record delivery_mode is unsupported: 'stateless_relay'"},
      {"bad fingerprint", indented(with(good, "sas_fingerprint", "\"12345a\"")),
       "PersistError: record sas_fingerprint must be 6 decimal digits, got: '12345a'"},
      {"another room's key", indented(with(good, "k_room_hex", json_text(hex(other.k_room)))),
       "PersistError: joiner record: room_id mismatch: stored '" + s.room_id + "', derived '" +
           other.room_id + "'"},
      {"wrong fingerprint",
       indented(with(good, "sas_fingerprint", json_text(other_fingerprint(s.sas_fingerprint)))),
       "PersistError: joiner record: sas_fingerprint mismatch: stored '" +
           other_fingerprint(s.sas_fingerprint) + "', derived '" + s.sas_fingerprint + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(store::decode_joiner_record(c.text, kJoinerPath)), c.error);
  }
  // And the joiner record read as a creator's misses the creator's own keys.
  EXPECT_EQ(error_text(store::decode_creator_record(indented(good), kCreatorPath)),
            "PersistError: cannot parse creator record '" + std::string(kCreatorPath) +
                "': missing field `admin_seed_hex` at line 9 column 1");
}

// ---- Field checks -----------------------------------------------------------------------

TEST(PersistFieldChecks, DecodeHex32) {
  // Odd length is found before any character is looked at: 63 characters fail on length even when
  // the first is "g". "g" plus 63 makes 64 and reaches the character check at position 0. 62
  // characters decode to 31 bytes and the empty string to none, and the size check refuses both.
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {std::string(63, 'a'), "PersistError: field 'f': invalid hex: Odd number of digits"},
      {std::string("g").append(62, 'a'),
       "PersistError: field 'f': invalid hex: Odd number of digits"},
      {std::string("g").append(63, 'a'),
       "PersistError: field 'f': invalid hex: Invalid character 'g' at position 0"},
      {std::string(62, 'a'), "PersistError: field 'f': expected 32 bytes after hex decode"},
      {"", "PersistError: field 'f': expected 32 bytes after hex decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(error_text(store::persist::decode_hex32("f", c.value)), c.error);
  }
  // decode_hex32 itself accepts upper case: 62 zeros and "FF" give 31 zero bytes and a last byte
  // of 0xff.
  const auto upper = store::persist::decode_hex32("f", std::string(62, '0') + "FF");
  ASSERT_TRUE(upper);
  EXPECT_EQ((*upper)[31], 0xff);
  EXPECT_EQ((*upper)[0], 0x00);
}

TEST(PersistFieldChecks, AcceptExactlyTheirForms) {
  // validate_hex64 counts characters and reports the count, 0 for the empty string.
  EXPECT_TRUE(store::validate_hex64("k", std::string(64, 'f')));
  EXPECT_EQ(error_text(store::validate_hex64("k", "")),
            "PersistError: field 'k': expected 64 hex chars, got 0");
  EXPECT_TRUE(store::validate_room_id_field("room_0123456789ab"));
  EXPECT_EQ(error_text(store::validate_room_id_field("Room_0123456789ab")),
            "PersistError: record room_id has invalid format: 'Room_0123456789ab'");
  // Only the exact spelling STATELESS_RELAY is accepted in these cases: a trailing space is
  // refused here, and lower case in the joiner cases.
  EXPECT_TRUE(store::validate_delivery_mode_field("STATELESS_RELAY"));
  EXPECT_EQ(error_text(store::validate_delivery_mode_field("STATELESS_RELAY ")),
            "PersistError: record delivery_mode is unsupported: 'STATELESS_RELAY '");
  // Exactly six digits are needed. Seven are refused just as five or a letter are.
  EXPECT_TRUE(store::validate_sas_fingerprint_field("000000"));
  EXPECT_EQ(error_text(store::validate_sas_fingerprint_field("0000000")),
            "PersistError: record sas_fingerprint must be 6 decimal digits, got: '0000000'");
}

}  // namespace
