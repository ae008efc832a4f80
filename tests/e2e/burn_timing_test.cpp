// When a transfer with the burn server gives up: on a stall, never on a slow transfer that keeps
// moving. Each test waits out the 30-second rule, so its cases run side by side.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "stand_ins.hpp"

namespace {

using e2e::BurnServer;
using e2e::run_tool;
using e2e::TempDir;
using Clock = std::chrono::steady_clock;

struct Timed {
  e2e::Run run;
  std::chrono::duration<double> took{};
};

// Runs each argument list at once, each in its own process, and gives what each did and took.
std::vector<Timed> run_side_by_side(const std::vector<std::vector<std::string>>& runs) {
  std::vector<Timed> results(runs.size());
  std::vector<std::thread> threads;
  e2e::Options options;
  options.timeout = std::chrono::seconds(120);  // longer than any bound asserted below
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto start = Clock::now();
      results[i].run = run_tool(runs[i], options);
      results[i].took = Clock::now() - start;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  return results;
}

// The URL and key of `content` uploaded to `server` (uploads are never slowed by it).
std::vector<std::string> upload(const BurnServer& server, const std::string& content) {
  TempDir dir;
  e2e::write_file(dir.file("content"), content);
  const auto r =
      run_tool({"seal", "--quiet", "--file", dir.file("content"), "--upload", server.url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> url_and_key;
  std::size_t start = 0;
  for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    url_and_key.push_back(r.out.substr(start, nl - start));
  }
  EXPECT_EQ(url_and_key.size(), 2u) << r.out;
  url_and_key.resize(2);
  return url_and_key;
}

std::string stall_text(const std::string& direction, const std::string& received) {
  return "error: " + direction + " failed: transfer stalled: less than 1 KiB in 30 s, after " +
         received + " received";
}

// A retrieval that keeps moving at 2 KiB a second, or at 512 bytes a second (1 KiB in every 30 s
// and more), completes however long it takes (here about 37 and 34 s, past any 30-second cap);
// one that stops, or moves 1 byte every 29 s, or 180 bytes every 29 s (bursts that an average
// over a few seconds lets through), ends within 60 s saying how much had come.
TEST(BurnAfterRead, StalledTransfersEndMovingOnesDoNot) {
  // About 74,700 bytes of reply: 37 pieces of 2 KiB, one a second.
  const std::string content(56000, 'm');
  // About 17,500 bytes of reply: 35 pieces of 512 bytes, one a second.
  const std::string slow_content(13000, 's');
  BurnServer steady({"--drip", "2048", "--drip-every", "1"});
  BurnServer stalls({"--drip", "4096", "--drip-every", "0.2", "--drip-stop-after", "5000"});
  BurnServer drips({"--drip", "1", "--drip-every", "29"});
  BurnServer slow({"--drip", "512", "--drip-every", "1"});
  BurnServer bursts({"--drip", "180", "--drip-every", "29"});
  const auto s = upload(steady, content);
  const auto t = upload(stalls, content);
  const auto d = upload(drips, content);
  const auto w = upload(slow, slow_content);
  const auto b = upload(bursts, content);

  const auto r = run_side_by_side({{"open", "--url", s[0], "--key", s[1]},
                                   {"open", "--url", t[0], "--key", t[1]},
                                   {"open", "--url", d[0], "--key", d[1]},
                                   {"open", "--url", w[0], "--key", w[1]},
                                   {"open", "--url", b[0], "--key", b[1]}});

  EXPECT_EQ(r[0].run.exit_code, 0) << r[0].run.err;
  EXPECT_TRUE(r[0].run.out == content) << r[0].run.out.size() << " bytes out";
  EXPECT_GT(r[0].took.count(), 35) << "the reply was not slowed down";

  EXPECT_EQ(r[1].run.exit_code, 1);
  EXPECT_EQ(r[1].run.out, "");
  EXPECT_EQ(r[1].run.err, stall_text("download", "5000 bytes") + "\n");
  EXPECT_GT(r[1].took.count(), 29);
  EXPECT_LT(r[1].took.count(), 60);

  EXPECT_EQ(r[2].run.exit_code, 1);
  EXPECT_EQ(r[2].run.out, "");
  EXPECT_TRUE(
      std::regex_match(r[2].run.err, std::regex(stall_text("download", "(1 byte|2 bytes)") + "\n")))
      << r[2].run.err;
  EXPECT_GT(r[2].took.count(), 29);
  EXPECT_LT(r[2].took.count(), 60);

  EXPECT_EQ(r[3].run.exit_code, 0) << r[3].run.err;
  EXPECT_TRUE(r[3].run.out == slow_content) << r[3].run.out.size() << " bytes out";
  EXPECT_GT(r[3].took.count(), 30) << "the reply was not slowed down";

  EXPECT_EQ(r[4].run.exit_code, 1);
  EXPECT_EQ(r[4].run.out, "");
  EXPECT_TRUE(
      std::regex_match(r[4].run.err, std::regex(stall_text("download", "(180|360) bytes") + "\n")))
      << r[4].run.err;
  EXPECT_GT(r[4].took.count(), 29);
  EXPECT_LT(r[4].took.count(), 60);
}

// Ctrl+C or SIGTERM while the server holds a retrieval or an upload unanswered ends the run at
// once, with "Stopped." and status 1: the transfer did not happen.
TEST(BurnAfterRead, CtrlCEndsAPendingTransferAtOnce) {
  BurnServer server({"--hang"});
  const auto sealed = run_tool({"seal", "--quiet", "--message", "x"});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const std::string key = sealed.out.substr(sealed.out.find('\n') + 1, 44);
  TempDir dir;
  e2e::write_file(dir.file("content"), std::string(5000, 'c'));
  const struct {
    std::vector<std::string> args;
    int sig;
  } cases[] = {
      {{"open", "--key", key, "--url", server.url() + "/store/v2/burn_secret/a"}, SIGINT},
      {{"seal", "--quiet", "--message", "x", "--upload", server.url()}, SIGINT},
      {{"seal", "--quiet", "--file", dir.file("content"), "--upload", server.url()}, SIGTERM},
      {{"open", "--key", key, "--url", server.url() + "/store/v2/burn_secret/b"}, SIGTERM},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.sig));
    // A Windows console program hears Ctrl+C; SIGTERM has no Windows counterpart that it could
    // take (under wine the signal ends the process outright).
    const bool terminates = e2e::kToolIsWindows && c.sig == SIGTERM;
    e2e::Process p([&] {
      std::vector<std::string> argv = c.args;
      argv.insert(argv.begin(), e2e::tool_path());
      return argv;
    }());
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (server.requests().size() <= i && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.requests().size(), i + 1) << p.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the request is pending
    const auto sent = Clock::now();
    p.signal(c.sig);
    const std::optional<int> status = p.wait(std::chrono::seconds(5));
    const std::chrono::duration<double> took = Clock::now() - sent;
    EXPECT_LT(took.count(), 1.0);
    EXPECT_EQ(p.out(), "");
    if (terminates) {
      EXPECT_TRUE(status.has_value());
      continue;
    }
    EXPECT_EQ(status, std::optional<int>(1));
    EXPECT_EQ(p.err(), "\nStopped.\n");
  }
}

// A server that takes a request and never answers ends the upload and the retrieval alike.
TEST(BurnAfterRead, HangingServerTimesOut) {
  BurnServer server({"--hang"});
  const auto sealed = run_tool({"seal", "--quiet", "--message", "x"});
  ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  const std::string key = sealed.out.substr(sealed.out.find('\n') + 1, 44);
  const auto r =
      run_side_by_side({{"open", "--key", key, "--url", server.url() + "/store/v2/burn_secret/a"},
                        {"seal", "--message", "x", "--upload", server.url()}});
  EXPECT_EQ(r[0].run.exit_code, 1);
  EXPECT_EQ(r[0].run.out, "");
  EXPECT_EQ(r[0].run.err, stall_text("download", "0 bytes") + "\n");
  EXPECT_EQ(r[1].run.exit_code, 1);
  EXPECT_EQ(r[1].run.out, "");
  EXPECT_TRUE(std::regex_match(
      r[1].run.err, std::regex(stall_text("upload", "0 bytes") + " \\([0-9]+ bytes sent\\)\n")))
      << r[1].run.err;
  for (const auto& each : r) {
    EXPECT_GT(each.took.count(), 29);
    EXPECT_LT(each.took.count(), 60);
  }
}

}  // namespace
