#pragma once

// The local relay test net (tools/wakunet): real Waku relay nodes on 127.0.0.1, meshed by the
// relay protocol, each serving the REST relay interface, so that every person of a test can
// have a node of their own. Gone, with all its node processes, with the object.

#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {

/// A base port for `--base-port` whose REST ports (P + i) and relay ports (P + 100 + i) for
/// `nodes` nodes are free at the time of asking; 0 when none was found.
int free_base_port(int nodes);

class WakuNet {
 public:
  /// Starts `nodes` nodes with the net's further `options` (tools/wakunet/README.md) and waits
  /// until the net is ready.
  explicit WakuNet(int nodes, const std::vector<std::string>& options = {});
  ~WakuNet();
  WakuNet(const WakuNet&) = delete;
  WakuNet& operator=(const WakuNet&) = delete;

  /// The REST base URL of node `i` ("" when the net did not start).
  std::string url(std::size_t i) const;
  /// Restarts node `i` as its operator would: it loses its subscriptions and cache and comes
  /// back on the same URL; returns once it is meshed again. Fails the test otherwise.
  void restart(std::size_t i) const;
  /// Publishes a payload (base64) through node `i` the way the program does; fails the test if
  /// the node refuses it.
  void publish(std::size_t i, const std::string& content_topic,
               const std::string& payload_b64) const;
  /// A poll of node `i` for `content_topic` (which hands its messages out).
  HttpReply poll(std::size_t i, const std::string& content_topic) const;
  /// What the net has written to standard error so far.
  std::string log() const { return m_process.err(); }
  /// Stops the net; gives everything it wrote to standard error.
  std::string stop();

 private:
  TempDir m_dir;
  Process m_process;
  std::vector<std::string> m_urls;
};

}  // namespace e2e
