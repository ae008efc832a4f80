#pragma once

// The local stand-ins of the outside servers, for the end-to-end tests that need one: the Waku
// node (tools/waku_node.py) and the burn-after-read server (tools/burn_server.py), each on a
// port of the system's choosing and gone with the object.

#include <string>
#include <vector>

#include "harness.hpp"

namespace e2e {

/// The stand-in Waku node, started with the given options (see tools/waku_node.py).
class WakuNode {
 public:
  explicit WakuNode(const std::vector<std::string>& options = {});
  std::string url() const;
  /// Sends a control document to the running node; fails the test if it is refused.
  void control(const std::string& doc) const;
  /// How many requests of `kind` ("poll", "publish", "subscribe") have arrived.
  int count(const std::string& kind) const;
  /// Waits (up to 30 s) until at least `n` requests of `kind` have arrived.
  bool wait_for_count(const std::string& kind, int n) const;
  /// Messages the node holds for `topic` right now, or -1 for a topic it does not know.
  int cached(const std::string& topic) const;

 private:
  /// The number the node's state document gives under `key`, or -1.
  int state_number(const std::string& key) const;

  Process m_process;
  int m_port = 0;
};

/// The stand-in burn-after-read server, started with the given options (see
/// tools/burn_server.py).
class BurnServer {
 public:
  explicit BurnServer(const std::vector<std::string>& options = {});
  /// "http://127.0.0.1:PORT", or "https://..." when started with --tls-cert.
  std::string url() const;
  /// One JSON line per request received, oldest first.
  std::vector<std::string> requests() const;

 private:
  TempDir m_dir;  // holds the request log; declared first, so it outlives the server
  Process m_process;
  int m_port = 0;
  bool m_tls = false;
};

/// A port of 127.0.0.1 on which nothing listens: bound by the system, then released.
int closed_port();

}  // namespace e2e
