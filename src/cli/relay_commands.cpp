#include "cli/relay_commands.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/secret.hpp"
#include "base/terminal_text.hpp"
#include "base/text.hpp"
#include "base/try.hpp"
#include "cli/hints.hpp"
#include "cli/store_commands.hpp"
#include "derive/derive.hpp"
#include "model/contract.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/output_file.hpp"
#include "platform/private_files.hpp"
#include "platform/random.hpp"
#include "platform/signals.hpp"
#include "platform/small_file.hpp"
#include "platform/terminal.hpp"
#include "relay/envelope.hpp"
#include "relay/file_transfer.hpp"
#include "relay/last_run.hpp"
#include "relay/node_client.hpp"
#include "relay/receive_loop.hpp"

namespace cli {

namespace {

using base::Secret32;

/// The largest room file read: a package is about a kilobyte, and a name that stands for a
/// device (/dev/zero) must not fill the memory.
constexpr std::size_t kMaxRoomFileSize = std::size_t{16} << 20;

// The room_id a room file names at its top level, if it names one as a text.
std::optional<std::string> named_room_id(std::string_view text) {
  auto parsed = base::json::parse(text, base::json::Utf8::Check);
  if (!parsed) {
    return std::nullopt;
  }
  std::optional<std::string> named;
  if (const base::json::Value* id = parsed->find("room_id"); id != nullptr && id->is_string()) {
    named = id->as_string();
  }
  base::wipe_strings(*parsed);
  return named;
}

// A room file whose key is taken as it stands (a k_room_b64 member) is held to the room id it
// names: otherwise an edited or planted file sends the room's traffic to another key, under
// the name of the room the user meant.
base::Result<void, std::string> check_named_room_id(const std::string& path, std::string_view text,
                                                    const Secret32& k_room) {
  const std::string derived = derive::derive_room_id(k_room.bytes());
  const std::optional<std::string> named = named_room_id(text);
  if (!named) {
    hints::room_file_names_no_room(path, derived);
    return {};
  }
  if (*named == derived) {
    return {};
  }
  const std::string stored =
      model::is_valid_room_id_format(*named) ? "'" + *named + "'" : "a value that is no room id";
  return base::unexpected("room file '" + path + "': room_id mismatch: stored " + stored +
                          ", derived '" + derived + "'");
}

// The room file is read before anything else and never waits for a pipe nobody writes to. A
// room id names a room of the store, whatever stands under that name in the working directory:
// a file planted in a shared directory must not choose the key the room's traffic goes to. A
// file of that name is read when written as a path (./room_...).
base::Result<Secret32, std::string> read_room_key(Args args, const std::string& path) {
  if (model::is_valid_room_id_format(path)) {
    const platform::EntryKind here = platform::entry_kind(path);
    auto key = stored_room_key(
        args, path, here == platform::EntryKind::Other ? NameHere::File : NameHere::None);
    if (here != platform::EntryKind::None) {
      hints::room_id_not_a_path(path, here, key.has_value());
    }
    return key;
  }
  const bool no_file = !platform::exists(path);
  auto text = platform::read_small_text_file(path, kMaxRoomFileSize);
  if (!text) {
    if (no_file && path.starts_with("room_")) {
      hints::room_id_form();
      tell_stored_rooms(args);
    }
    return base::unexpected("failed to read '" + path + "': " + text.error());
  }
  const base::SecretText room_file(std::move(text).value());
  auto key = relay::extract_k_room(room_file.view());
  if (!key) {
    hints::not_a_room_file(path);
    return key;
  }
  TRY(check_named_room_id(path, room_file.view(), *key));
  return key;
}

// The loop's real world: the HTTP client that Ctrl+C cuts short, the system's random source,
// the Ctrl+C flag, a pause that Ctrl+C ends, the clock, the standard streams and whether a
// person reads standard error.
relay::LoopIo system_loop_io(platform::Http& http) {
  // The width of the "[HH:MM:SS UTC] " that begins a message line.
  const std::size_t stamp_width = relay::utc_time_of_day(0).size() + std::string_view("[] ").size();
  return relay::LoopIo{
      http,
      platform::os_random(),
      platform::running_flag(),
      [](std::chrono::milliseconds pause) {
        platform::sleep_while_running(pause, platform::running_flag());
      },
      [] { return platform::unix_seconds(); },
      // Message lines keep their line feeds and tabs, and a message's further lines sit under
      // its text, never where a timestamp stands; the reports on standard error quote received
      // names and server replies, which are shown as one line.
      [stamp_width](std::string_view text) {
        std::string shown = message_shown_on_stdout(text, stamp_width);
        Outcome printed = print_out(shown);
        platform::wipe(std::span<char>(shown));
        return printed;
      },
      [](std::string_view text) {
        print_err(shown_on_stderr(text, base::terminal::TextShape::SingleLine));
      },
      platform::is_terminal(platform::StdStream::Err),
  };
}

// What both receive commands hold once they are set up.
struct Receiver {
  std::string relay_url;
  std::string topic;
  Secret32 key;
  // Their requests end at Ctrl+C, so that a node that does not answer cannot hold the stop up.
  std::unique_ptr<platform::Http> http;
};

enum class Traffic { Messages, Files };

// The set-up the two receive commands share, after their own options: the room key, the key
// and topic of the traffic, the Ctrl+C handler, the subscription and the listening line. Ctrl+C
// during the subscription leaves the run set up but stopped, with no listening line.
// `prepare` runs once the key and topic are known, before anything is asked of the node.
base::Result<Receiver, std::string> start_receiver(
    Args args, const std::string& room, std::string relay_url, Traffic traffic,
    const std::function<Outcome(const Receiver&)>& prepare) {
  TRY_ASSIGN(const Secret32 k_room, read_room_key(args, room));
  Receiver receiver{
      .relay_url = std::move(relay_url),
      .topic = traffic == Traffic::Messages
                   ? relay::content_topic(relay::derive_topic_msg_hex(k_room.bytes()))
                   : relay::file_content_topic(relay::derive_topic_file_hex(k_room.bytes())),
      .key = traffic == Traffic::Messages ? relay::derive_message_key(k_room.bytes())
                                          : relay::derive_file_key(k_room.bytes()),
      .http = platform::stoppable_http(platform::running_flag()),
  };
  TRY(prepare(receiver));
  if (auto installed = platform::install_interrupt_handler(); !installed) {
    return base::unexpected("failed to set Ctrl+C handler: " + installed.error());
  }
  if (auto subscribed = hints::request_checked(
          hints::Server::WakuNode, receiver.relay_url,
          relay::waku_subscribe(*receiver.http, receiver.relay_url, receiver.topic));
      !subscribed) {
    if (!platform::running_flag().load()) {
      return receiver;
    }
    return base::unexpected("relay subscription failed: " + subscribed.error());
  }
  print_err(traffic == Traffic::Messages ? "Listening for messages (Ctrl+C to stop)...\n"
                                         : "Listening for files (Ctrl+C to stop)...\n");
  // A typo in the options is worth knowing before the loop, which may run for hours.
  hints::flush();
  return receiver;
}

// --since and --max-history: what the run asks of the node's archive. Like every optional
// option, one that stands last without a value counts as absent. `--since last` is taken once
// the room is known (LastRunFile).
base::Result<relay::HistoryPlan, std::string> history_plan(Args args) {
  relay::HistoryPlan plan;
  if (auto since = flag_value(args, "--since"); since && *since != "last") {
    TRY_ASSIGN(plan.since, relay::parse_since(*since, platform::unix_seconds()));
  }
  if (auto max = flag_value(args, "--max-history")) {
    const std::string& text = *max;
    const bool digits = !text.empty() && text.size() <= 6 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const std::size_t n = digits ? std::stoul(text) : 0;
    if (n < 1 || n > relay::kMaxMaxHistory) {
      return base::unexpected(
          "invalid --max-history '" + shown_on_stderr(text, base::terminal::TextShape::SingleLine) +
          "': expected a whole number from 1 to " + std::to_string(relay::kMaxMaxHistory));
    }
    plan.max_history = n;
  }
  return plan;
}

bool since_last(Args args) {
  const auto since = flag_value(args, "--since");
  return since && *since == "last";
}

// Where `--since last` keeps what this machine handled: $XDG_STATE_HOME/orvane-elite, else
// ~/.local/state/orvane-elite, never the room store, which holds the rooms' keys alone and may
// be copied to another machine.
base::Result<std::string, std::string> state_directory() {
  if (auto xdg = platform::get_env("XDG_STATE_HOME"); xdg && !xdg->empty()) {
    return base::join_path(*xdg, "orvane-elite");
  }
  if (auto home = platform::get_env("HOME"); home && !home->empty()) {
    return base::join_path(*home, ".local/state/orvane-elite");
  }
  return base::unexpected(
      std::string("--since last keeps its mark under $XDG_STATE_HOME or $HOME; neither is set"));
}

// What earlier runs with `--since last` handled in this room and kind, read at the start and
// written whole (atomically, owner-only) after every poll that handled something and at the end.
class LastRunFile {
 public:
  // Reads the state of the room's traffic on `topic`, and plans the run's history from it.
  static base::Result<std::unique_ptr<LastRunFile>, std::string> open(const Secret32& key,
                                                                      std::string_view topic,
                                                                      relay::HistoryPlan& plan) {
    TRY_ASSIGN(const std::string dir, state_directory());
    if (auto made = platform::create_directories_private(dir); !made) {
      return base::unexpected("cannot create '" + dir + "' for --since last: " + made.error());
    }
    // One file per room and kind, named by a digest of the topic: the topics differ for
    // messages and files.
    const base::Bytes32 name = platform::sha256(base::as_bytes(topic));
    auto file = std::unique_ptr<LastRunFile>(new LastRunFile(
        key, base::join_path(dir, base::hex::encode(base::ByteView(name.data(), 16)) + ".last")));
    const std::uint64_t now = platform::unix_seconds();
    if (platform::exists(file->m_path)) {
      auto text = platform::read_private_file(file->m_path, kMaxStateSize);
      if (!text) {
        const auto* why = std::get_if<std::string>(&text.error());
        return base::unexpected("cannot read '" + file->m_path + "' for --since last: " +
                                (why != nullptr ? *why : "it is not yours alone"));
      }
      if (auto read = file->m_last.read(*text); !read) {
        return base::unexpected("cannot read '" + file->m_path + "' for --since last: " +
                                read.error() + "; move it away to start afresh");
      }
    }
    if (const auto mark = file->m_last.mark()) {
      plan.since = *mark > relay::kLastRunOverlap ? *mark - relay::kLastRunOverlap : 0;
    } else {
      print_err("note: no mark yet for this room on this machine; catching up the last 24 hours\n");
      plan.since = now > relay::kFirstRunSeconds ? now - relay::kFirstRunSeconds : 0;
    }
    plan.last = &file->m_last;
    return file;
  }

  // Writes what changed; a failure is said once, and the run goes on.
  void keep() {
    if (!m_last.changed()) {
      return;
    }
    std::string text = m_last.text(platform::unix_seconds());
    auto written = platform::atomic_replace_private(m_path, m_path + ".tmp", text);
    if (!written && !m_failed) {
      m_failed = true;
      print_err("warning: cannot write '" + m_path + "': " + written.error().description +
                "; a later --since last may show again what this run showed\n");
    }
  }

 private:
  // A state at its bounds is about 9 MB.
  static constexpr std::size_t kMaxStateSize = std::size_t{32} << 20;

  LastRunFile(const Secret32& key, std::string path) : m_last(key), m_path(std::move(path)) {}

  relay::LastRun m_last;
  std::string m_path;
  bool m_failed = false;
};

// The loop's world, keeping what `--since last` handled before every pause.
relay::LoopIo loop_io_keeping(platform::Http& http, LastRunFile* last) {
  relay::LoopIo io = system_loop_io(http);
  if (last != nullptr) {
    io.pause = [last, pause = io.pause](std::chrono::milliseconds length) {
      last->keep();
      pause(length);
    };
  }
  return io;
}

// The preparation of a receive run with `--since last`: the state read and the plan's history
// taken from it; nothing without it.
std::function<Outcome(const Receiver&)> open_last_run(Args args, relay::HistoryPlan& plan,
                                                      std::unique_ptr<LastRunFile>& last) {
  return [args, &plan, &last](const Receiver& receiver) -> Outcome {
    if (since_last(args)) {
      TRY_ASSIGN(last, LastRunFile::open(receiver.key, receiver.topic, plan));
    }
    return {};
  };
}

void stopped(Receiver& receiver) {
  receiver.key.wipe();
  print_err("\nStopped.\n");
}

}  // namespace

Outcome cmd_send(Args args) {
  TRY_ASSIGN(const std::string room, flag_value(args, "--room"));
  TRY_ASSIGN(const std::string message, flag_value(args, "--message"));
  TRY_ASSIGN(const std::string relay_url, resolve_relay_url(args));
  TRY_ASSIGN(const Secret32 k_room, read_room_key(args, room));
  const Secret32 key = relay::derive_message_key(k_room.bytes());
  const std::string topic = relay::content_topic(relay::derive_topic_msg_hex(k_room.bytes()));
  TRY_ASSIGN(const base::Bytes envelope,
             relay::encrypt(key.span(), base::as_bytes(message), platform::os_random()));
  TRY(hints::request_checked(
      hints::Server::WakuNode, relay_url,
      relay::waku_send(platform::system_http(), relay_url, topic, envelope)));
  print_err("Message sent.\n");
  return {};
}

Outcome cmd_receive(Args args) {
  TRY_ASSIGN(const std::string room, flag_value(args, "--room"));
  TRY_ASSIGN(std::string relay_url, resolve_relay_url(args));
  TRY_ASSIGN(relay::HistoryPlan plan, history_plan(args));
  std::unique_ptr<LastRunFile> last;
  TRY_ASSIGN(Receiver receiver, start_receiver(args, room, std::move(relay_url), Traffic::Messages,
                                               open_last_run(args, plan, last)));
  relay::LoopIo io = loop_io_keeping(*receiver.http, last.get());
  const Outcome ran =
      relay::receive_messages(io, receiver.relay_url, receiver.topic, receiver.key, plan);
  if (last) {
    last->keep();
  }
  TRY(ran);
  stopped(receiver);
  return {};
}

Outcome cmd_send_file(Args args) {
  TRY_ASSIGN(const std::string room, flag_value(args, "--room"));
  TRY_ASSIGN(const std::string file, flag_value(args, "--file"));
  TRY_ASSIGN(const std::string relay_url, resolve_relay_url(args));
  // The size is checked before anything is read, and no more than the limit and one byte is
  // read: a huge or endless file costs nothing, and a named pipe nobody writes to is refused.
  auto read = platform::read_file_limited(file, relay::kMaxFileSize);
  if (!read) {
    if (const auto* too_large = std::get_if<platform::TooLarge>(&read.error())) {
      return base::unexpected(relay::too_large(static_cast<std::size_t>(too_large->size)));
    }
    return base::unexpected("failed to read file '" + file +
                            "': " + std::get<std::string>(read.error()));
  }
  const base::SecretText content(std::move(read).value());
  const std::optional<std::string> name = relay::base_name(file);
  if (!name) {
    return base::unexpected("cannot extract filename from '" + file + "'");
  }
  TRY_ASSIGN(const Secret32 k_room, read_room_key(args, room));
  const Secret32 key = relay::derive_file_key(k_room.bytes());
  const std::string topic = relay::file_content_topic(relay::derive_topic_file_hex(k_room.bytes()));
  TRY_ASSIGN(const base::Bytes envelope,
             relay::encrypt_file(key.span(), *name, base::as_bytes(content.view()),
                                 platform::os_random()));
  TRY(hints::request_checked(
      hints::Server::WakuNode, relay_url,
      relay::waku_send(platform::system_http(), relay_url, topic, envelope)));
  print_err("File sent: " + *name + " (" + std::to_string(content.text().size()) + " bytes)\n");
  return {};
}

Outcome cmd_receive_files(Args args) {
  TRY_ASSIGN(const std::string room, flag_value(args, "--room"));
  auto given_dir = flag_value(args, "--output-dir");
  if (!given_dir) {
    hints::output_dir_missing();
    return base::unexpected(std::move(given_dir).error());
  }
  const std::string output_dir = std::move(given_dir).value();
  TRY_ASSIGN(std::string relay_url, resolve_relay_url(args));
  TRY_ASSIGN(relay::HistoryPlan plan, history_plan(args));
  // Opened once: a directory renamed or replaced by a link while the loop runs is never
  // followed, since each file goes into the directory found here.
  auto directory = platform::OutputDirectory::open(output_dir);
  if (!directory) {
    hints::output_dir_not_directory(output_dir);
    return base::unexpected("output directory does not exist: " + output_dir);
  }
  // Listening into a directory that takes no files would lose every file the node hands out.
  if (auto probed = directory->probe(); !probed) {
    return base::unexpected("cannot create files in output directory '" + output_dir +
                            "': " + probed.error());
  }
  std::unique_ptr<LastRunFile> last;
  TRY_ASSIGN(Receiver receiver, start_receiver(args, room, std::move(relay_url), Traffic::Files,
                                               open_last_run(args, plan, last)));
  relay::LoopIo io = loop_io_keeping(*receiver.http, last.get());
  const Outcome ran = relay::receive_files(
      io, receiver.relay_url, receiver.topic, receiver.key, output_dir,
      [&directory](const std::string& name, base::ByteView content) -> relay::Outcome {
        return directory->write_file(name, content);
      },
      plan,
      [&]() -> relay::Outcome {
        if (directory->still_in_place()) {
          return {};
        }
        return base::unexpected("the output directory '" + output_dir +
                                "' was moved or replaced while receiving; files would not land "
                                "there");
      });
  if (last) {
    last->keep();
  }
  TRY(ran);
  stopped(receiver);
  return {};
}

}  // namespace cli
