// HTTPS peers are verified: a server whose certificate no trusted root vouches for gets no
// request, whether it poses as the burn-after-read server or as the Waku node.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.hpp"
#include "stand_ins.hpp"

namespace {

using e2e::BurnServer;
using e2e::Options;
using e2e::Process;
using e2e::run_tool;
using e2e::TempDir;
using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1, made for this run only.
struct Certificate {
  std::string cert;
  std::string key;
};
Certificate self_signed(const TempDir& dir) {
  Certificate c{dir.file("cert.pem"), dir.file("key.pem")};
  Process openssl({OPENSSL_PATH, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                   "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", c.key, "-out", c.cert});
  EXPECT_EQ(openssl.wait(30s), 0) << openssl.err();
  return c;
}

TEST(Tls, ServerNoTrustedRootVouchesForGetsNoRequest) {
  TempDir dir;
  const Certificate c = self_signed(dir);
  BurnServer server({"--tls-cert", c.cert, "--tls-key", c.key});
  // The server must really speak TLS, or the refusals below would not show that certificates are
  // checked.
  ASSERT_EQ(server.url().substr(0, 8), "https://");
  // The shared tail of every expected error; each case puts the step that failed (upload,
  // download, Waku relay POST) in front of it.
  const std::string refused =
      " failed: SSL peer certificate or SSH remote key was not OK: SSL certificate problem: "
      "self-signed certificate\n";
  Options relay;
  relay.env["ORVANE_WAKU_RELAY_URL"] = server.url();
  // Each case has its own Options; only the send case points the relay URL at the server.
  const struct {
    std::vector<std::string> args;
    Options options;
    std::string err;
  } cases[] = {
      {{"seal", "--message", "x", "--upload", server.url()}, {}, "error: upload" + refused},
      {{"open", "--key", std::string(43, 'A') + "=", "--url",
        server.url() + "/store/v2/burn_secret/a"},
       {},
       "error: download" + refused},
      {{"send", "--room", TEST_DATA_DIR "/artifacts/invite.json", "--message", "x"},
       relay,
       "error: Waku relay POST" + refused},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.args[0]);
    const auto r = run_tool(t.args, t.options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, t.err);
  }
  // No request reached the server in any case: verification failed before anything was sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
