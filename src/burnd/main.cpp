// orvane-burnd: the burn-after-read server. Flags, the store, the signals that end it.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "burnd/config.hpp"
#include "burnd/server.hpp"
#include "burnd/store_factory.hpp"

namespace {

void print_err(const std::string& line) {
  const std::string text = "orvane-burnd: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// How long requests in flight may still take once asked to stop.
constexpr unsigned kDrainSeconds = 10;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = burnd::parse_flags(args);
  if (!parsed) {
    print_err(parsed.error());
    return 2;
  }
  if (parsed->action == burnd::Action::help) {
    std::fwrite(burnd::kUsage.data(), 1, burnd::kUsage.size(), stdout);
    return 0;
  }
  if (parsed->action == burnd::Action::version) {
    std::fwrite(burnd::kVersionLine.data(), 1, burnd::kVersionLine.size(), stdout);
    return 0;
  }
  const burnd::Config& config = parsed->config;

  // Every thread started from here on inherits the mask, so that only sigwait below sees the
  // signals that end the server; a peer that goes away must not end it either.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto store = burnd::open_store(config.store, {config.max_stored_bytes, config.max_stored_blobs});
  if (!store) {
    print_err(store.error());
    return 1;
  }
  auto server = burnd::Server::start(config, **store);
  if (!server) {
    print_err(server.error());
    return 1;
  }
  std::string ready = "listening on port " + std::to_string((*server)->port());
  if (config.admin_listen) {
    ready += ", admin on port " + std::to_string((*server)->admin_port());
  }
  print_err(ready);

  int received = 0;
  sigwait(&stop, &received);
  print_err("stopping: finishing requests in flight");
  (*server)->drain(kDrainSeconds);
  server->reset();
  store->reset();
  print_err("stopped");
  return 0;
}
