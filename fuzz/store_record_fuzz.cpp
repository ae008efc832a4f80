// Verified loading of store records on arbitrary file contents: the input is written as both
// record files of one room in a store made once per process (in memory-backed /dev/shm where
// there is one, so that the store's flushes to disk cost nothing), then load_creator and
// load_joiner read it. Any content gives a state or one error. A state that loads, saved again
// and loaded, is the same state.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "store/persist.hpp"

namespace {

constexpr const char* kRoomId = "room_ca2a4fe727fa";

std::string make_dir(const char* name) {
  const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string path = std::string(base) + "/" + name + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    fuzz::fail();
  }
  return path;
}

// A store in a fresh directory, removed with the process.
struct TempStore {
  explicit TempStore(const char* name) : store(open(make_dir(name))) {}
  ~TempStore() {
    std::error_code ec;
    std::filesystem::remove_all(store.dir(), ec);
  }
  static store::PersistStore open(std::string dir) {
    auto opened = store::PersistStore::create(std::move(dir));
    if (!opened) {
      fuzz::fail();
    }
    return std::move(opened).value();
  }
  store::PersistStore store;
};

void write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TempStore input("orvane-fuzz-records");
  static const TempStore again("orvane-fuzz-again");
  const store::PersistStore& input_store = input.store;
  const store::PersistStore& again_store = again.store;
  write(input_store.creator_path(kRoomId), data, size);
  write(input_store.joiner_path(kRoomId), data, size);

  if (const auto creator = input_store.load_creator(kRoomId)) {
    if (!again_store.save_creator(*creator)) {
      fuzz::fail();
    }
    const auto back = again_store.load_creator(creator->room_id);
    if (!back || !(*back == *creator)) {
      fuzz::fail();
    }
  } else {
    (void)model::to_string(creator.error());
  }
  if (const auto joiner = input_store.load_joiner(kRoomId)) {
    if (!again_store.save_joiner(*joiner)) {
      fuzz::fail();
    }
    const auto back = again_store.load_joiner(joiner->room_id);
    if (!back || !(*back == *joiner)) {
      fuzz::fail();
    }
  } else {
    (void)model::to_string(joiner.error());
  }
  return 0;
}
