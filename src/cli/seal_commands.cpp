#include "cli/seal_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/secret.hpp"
#include "base/terminal_text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "cli/content_output.hpp"
#include "cli/hints.hpp"
#include "cli/progress.hpp"
#include "platform/crypto.hpp"
#include "platform/file_stream.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"
#include "platform/signals.hpp"
#include "platform/terminal.hpp"
#include "seal/blob_input.hpp"
#include "seal/burn_client.hpp"
#include "seal/burn_download.hpp"
#include "seal/opener.hpp"
#include "seal/sealer.hpp"

namespace cli {

namespace {

namespace b64 = base::b64;

// The client of a transfer with the burn server that Ctrl+C and SIGTERM end at once, even while
// the server holds the request unanswered. Installed only where nothing waits on a person's
// typing, which Ctrl+C must still end as it always did.
base::Result<std::unique_ptr<platform::Http>, std::string> stoppable_transfer() {
  if (auto installed = platform::install_interrupt_handler(); !installed) {
    return base::unexpected("failed to set Ctrl+C handler: " + installed.error());
  }
  return platform::stoppable_http(platform::running_flag());
}

// `result` unchanged, unless Ctrl+C ended it: then the dispatcher's "Stopped.".
template <class R>
R unless_stopped(R result) {
  if (!result && !platform::running_flag().load()) {
    return base::unexpected(std::string(kStoppedByUser));
  }
  return result;
}
using base::SecretText;

base::SecretText key_text(const base::Secret32& key) {
  return SecretText(b64::encode(key.bytes(), b64::Alphabet::UrlSafe));
}

// Prints a line holding the key, leaving no copy of it behind.
Outcome print_secret(const SecretText& line) {
  return print_out(line.view());
}

class StdoutSink final : public seal::TextSink {
 public:
  base::Result<void, std::string> write(std::string_view text) override { return print_out(text); }
};

class FileSink final : public seal::TextSink {
 public:
  FileSink(platform::AtomicFile file, std::string path)
      : m_file(std::move(file)), m_path(std::move(path)) {}
  base::Result<void, std::string> write(std::string_view text) override {
    return described(m_file.write(text));
  }
  base::Result<void, std::string> sync() { return described(m_file.sync()); }
  base::Result<void, std::string> commit() { return described(m_file.commit()); }

 private:
  base::Result<void, std::string> described(base::Result<void, std::string> r) const {
    if (!r) {
      return base::unexpected("failed to write '" + m_path + "': " + r.error());
    }
    return {};
  }
  platform::AtomicFile m_file;
  std::string m_path;
};

// Reads the content as `read` asks, with what a person typing it needs: a prompt, and no echo
// of the secret on the screen (given back whatever way the reading ends).
template <class Read>
auto reading_content(seal::ContentInput& content, Read read) {
  std::optional<platform::HiddenTyping> hidden;
  if (content.file) {
    hidden.emplace(*content.file);
    if (hidden->active()) {
      print_err(std::string("Type the secret, then ") + platform::kEndOfInputKeys + "\n");
    }
  }
  return read();
}

// A person at a terminal is told when there was nothing to seal (typically Ctrl+D pressed at
// once); scripts see the same bytes as ever.
void warn_if_empty(std::uint64_t sealed, bool quiet) {
  if (sealed == 0 && !quiet && platform::is_terminal(platform::StdStream::Err)) {
    print_err("orvane-elite: warning: the sealed content is empty (0 bytes)\n");
  }
}

}  // namespace

Outcome cmd_seal(Args args) {
  platform::reserve_standard_streams();
  const bool quiet = has_flag(args, "--quiet");
  const auto message = flag_value(args, "--message");
  std::string path;
  if (!message) {
    auto file = flag_value(args, "--file");
    if (!file) {
      return base::unexpected(std::string("seal requires --message <text> or --file <path>"));
    }
    path = std::move(file).value();
  }
  std::uint64_t ttl = seal::kDefaultTtlSeconds;
  if (const auto value = flag_value(args, "--ttl")) {
    ttl = seal::parse_ttl(*value);
  }
  const auto server = flag_value(args, "--upload");
  // An option standing last without its value is passed over, as ever; a person is told.
  for (const std::string_view option : {"--upload", "--output"}) {
    if (!args.empty() && args.back() == option && (option == "--upload" || !server) &&
        !flag_value(args, option)) {
      hints::seal_option_last(option);
    }
  }
  std::optional<std::string> output;
  if (auto value = flag_value(args, "--output"); value && !server) {
    output = std::move(value).value();
  }
  // Checked before anything is read: sealing a file into itself would replace the only copy of
  // the content with a blob, and leave no key if the key could not be shown.
  if (output && !message && platform::same_file(path, *output)) {
    return base::unexpected("failed to write '" + *output + "': it is the same file as --file '" +
                            path + "', whose content the blob would replace");
  }
  if (server) {
    TRY(seal::check_server_url(*server));
  }

  seal::ContentInput content;
  TRY(seal::open_content(content, message ? &message.value() : nullptr, path));
  if (server && content.size) {
    TRY(seal::check_uploadable(*content.size));
  }
  Progress progress("Sealing", quiet);
  progress.begin(content.size.value_or(0));
  seal::CountedSource counted(*content.source, progress);

  if (server) {
    // The upload announces its length first: content of unknown size is held, or sealed into a
    // temporary file, before the request.
    std::uint64_t size = content.size.value_or(0);
    base::Result<seal::Uploaded, std::string> sent = base::unexpected(std::string());
    if (content.size) {
      // Content of a known size is read as it is sent: nothing waits on a person's typing.
      TRY_ASSIGN(const auto http, stoppable_transfer());
      sent = unless_stopped(reading_content(content, [&] {
        return hints::request_checked(
            hints::Server::BurnServer, *server,
            seal::seal_and_upload(*http, *server, counted, size, ttl, platform::os_random()));
      }));
    } else {
      auto unknown = reading_content(content, [&] {
        return seal::seal_and_upload_unsized(platform::system_http(), *server, counted, ttl,
                                             platform::os_random());
      });
      if (unknown) {
        size = unknown->content_size;
        sent = std::move(unknown->uploaded);
      } else {
        sent = base::unexpected(std::move(unknown).error());
      }
      sent = hints::request_checked(hints::Server::BurnServer, *server, std::move(sent));
    }
    TRY_ASSIGN(const seal::Uploaded uploaded, std::move(sent));
    progress.clear();
    const std::string url = seal::retrieval_url(*server, uploaded.id);
    const SecretText key = key_text(uploaded.key);
    TRY(print_secret(SecretText(url + "\n" + key.text() + "\n")));
    if (!quiet) {
      print_err(
          "---\nBlob uploaded. Retrieval URL printed on line 1.\nKey printed on line 2 (share "
          "separately).\nRecipient can retrieve once. After first retrieval, the blob is "
          "destroyed.\n");
    }
    warn_if_empty(size, quiet);
    return {};
  }

  if (output) {
    auto file = platform::AtomicFile::create(*output);
    if (!file) {
      return base::unexpected("failed to write '" + *output + "': " + file.error());
    }
    FileSink sink(std::move(file).value(), *output);
    TRY_ASSIGN(const base::Secret32 key, reading_content(content, [&] {
                 return seal::seal_to_text(counted, sink, platform::os_random());
               }));
    TRY(sink.sync());
    progress.clear();
    // The key goes out before the blob takes its place: a blob whose key could not be shown
    // must not replace anything.
    const SecretText text = key_text(key);
    TRY(print_secret(SecretText(text.text() + "\n")));
    TRY(sink.commit());
    if (!quiet) {
      print_err("Sealed blob written to: " + *output + "\n");
      print_err("---\nKey printed on line 1 (share via secure out-of-band channel).\n");
    }
    warn_if_empty(counted.total(), quiet);
    return {};
  }

  StdoutSink sink;
  TRY_ASSIGN(const base::Secret32 key, reading_content(content, [&] {
               return seal::seal_to_text(counted, sink, platform::os_random());
             }));
  progress.clear();
  const SecretText text = key_text(key);
  TRY(print_secret(SecretText("\n" + text.text() + "\n")));
  if (!quiet) {
    print_err(
        "---\nBlob printed on line 1. Key printed on line 2.\nShare the blob via any channel. "
        "Share the key separately via a secure channel.\n");
  }
  warn_if_empty(counted.total(), quiet);
  return {};
}

Outcome cmd_open(Args args) {
  TRY_ASSIGN(std::string key_value, flag_value(args, "--key"));
  const SecretText key_input(std::move(key_value));
  auto decoded_key = b64::decode(key_input.view(), b64::Alphabet::UrlSafe);
  if (!decoded_key) {
    hints::key_form();
    return base::unexpected("invalid key encoding: " + decoded_key.error());
  }
  if (decoded_key->size() != 32) {
    hints::key_form();
  }
  base::SecretBytes key(std::move(decoded_key).value());

  ContentOutput output(platform::is_terminal(platform::StdStream::Out));
  Outcome opened;
  if (const auto url = flag_value(args, "--url")) {
    // The server destroys the blob as it hands it out: whatever can be found wrong here must be
    // said before the download, while the right key could still open it.
    TRY(seal::check_key(key.bytes()));
    seal::SpooledBlob blob;
    std::optional<seal::FirstPass> first_pass;
    first_pass.emplace(blob, key.bytes());
    TRY_ASSIGN(const auto http, stoppable_transfer());
    TRY(unless_stopped(hints::request_checked(
        hints::Server::BurnServer, *url, seal::download_blob_to(*http, *url, blob, &*first_pass))));
    const auto checked = first_pass->finish();
    opened = seal::open_blob(blob, key.bytes(), output, seal::kOnePassContentBytes,
                             checked ? &*checked : nullptr);
    if (opened) {
      opened = output.finish();
    } else {
      hints::blob_destroyed();
    }
  } else if (const auto value = flag_value(args, "--blob")) {
    if (auto inline_blob = b64::decode(*value, b64::Alphabet::UrlSafe)) {
      seal::MemoryBlob blob(*inline_blob);
      opened = seal::open_blob(blob, key.bytes(), output);
    } else if (platform::exists(*value)) {
      Progress progress("Opening", has_flag(args, "--quiet"));
      opened = seal::open_blob_file(*value, key.bytes(), output, progress);
      if (!opened && opened.error().rfind("invalid blob encoding in file: ", 0) == 0) {
        hints::blob_file_with_key(*value);
      }
    } else {
      hints::blob_file_missing(*value);
      return base::unexpected(
          std::string("--blob must be a base64url string or a path to a file containing one"));
    }
    if (opened) {
      opened = output.finish();
    }
  } else {
    return base::unexpected(
        std::string("open requires --blob <base64url_or_path> or --url <retrieval_url>"));
  }
  key.wipe();
  return opened;
}

}  // namespace cli
