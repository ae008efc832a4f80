#pragma once

// The built orvane-burnd as a subprocess on 127.0.0.1 (ports the system picks), and raw HTTP to
// it: what the tests of the server drive.

#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace burnd_e2e {

/// A running server on its own database in `dir` (kept across restarts of the same `dir`).
class Burnd {
 public:
  /// The per-client limits are off unless `flags` set them, so that a test's own traffic is not
  /// refused; `flags` come last and win.
  explicit Burnd(const e2e::TempDir& dir, const std::vector<std::string>& flags = {});
  ~Burnd();
  Burnd(const Burnd&) = delete;
  Burnd& operator=(const Burnd&) = delete;

  int port() const { return m_port; }
  int admin_port() const { return m_admin_port; }
  std::string url() const;
  std::string db() const { return m_db; }
  e2e::Process& process() { return *m_process; }
  /// The value of a metric line that starts with `name` (labels included), or -1.
  double metric(const std::string& name) const;

 private:
  std::string m_db;
  std::unique_ptr<e2e::Process> m_process;
  int m_port = 0;
  int m_admin_port = 0;
};

struct Reply {
  int status = 0;  // 0: no reply
  std::string head;
  std::string body;
  /// The value of a header of the reply, if present.
  std::optional<std::string> header(const std::string& name) const;
};

/// Sends `request` (whole, as bytes) and reads the reply until the server closes.
Reply send_raw(int port, const std::string& request);

/// A request with `Connection: close`, the given extra header lines ("Name: value\r\n") and a
/// body with its Content-Length (for POST).
Reply request(int port, const std::string& method, const std::string& path,
              const std::string& headers = "", const std::string& body = "");

/// Uploads {"ciphertext": base64(blob), "ttl_seconds": ttl}; the id on 201, else nothing.
std::optional<std::string> upload(int port, const std::string& blob, unsigned ttl);

/// The blob of a 200 to GET of `id` (decoded), with the status.
struct Got {
  int status = 0;
  std::string blob;
};
Got retrieve(int port, const std::string& id);

/// Whether `text` holds a run of 22 or more base64url characters, the shape of an id.
bool holds_id_shape(const std::string& text);

}  // namespace burnd_e2e
