// FTP servers that stall or refuse where a connect cannot wait: every step of the connect,
// data connections included, ends by the connect time-out, and a refused AUTH TLS is a TLS fault.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/fs/ftp/ftp_fs.hpp"
#include "tests/support/hostile_ftp.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_test::HostileFtp;
namespace ftp = jyr_core::fs::ftp;

jyr_core::Result<std::shared_ptr<ftp::FtpFs>> connect_to(HostileFtp& s, jyr_core::Protocol protocol =
                                                                              jyr_core::Protocol::Ftp) {
  return ftp::connect(protocol, "127.0.0.1", s.port(), "anna", "secret", true, std::nullopt, std::nullopt, 1s);
}

TEST(FtpConnect, ASilentDataConnectionEndsTheConnectByItsTimeOut) {
  for (bool first_line : {false, true}) {
    SCOPED_TRACE(first_line);
    // The probe's listing: its data connection is accepted, then nothing comes (or the first
    // line only), and the server waits for the client to give up.
    HostileFtp server;
    server.set_stalled_data("LIST", first_line ? "drwxr-xr-x 2 0 0 4096 Jan 01 2020 a\r\n" : "");
    auto fs = connect_to(server);
    ASSERT_FALSE(fs);
    EXPECT_EQ(fs.error().display(), "connection error: timed out connecting to 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(fs.error().to_command_error().retryable);
  }
}

TEST(FtpConnect, ARefusedAuthTlsIsATlsFaultThatNoRetryMends) {
  HostileFtp server;
  server.set_reply("AUTH", "500 AUTH not understood");
  auto fs = connect_to(server, jyr_core::Protocol::Ftps);
  ASSERT_FALSE(fs);
  auto ce = fs.error().to_command_error();
  EXPECT_EQ(ce.code, "AUTH_TLS");
  EXPECT_FALSE(ce.retryable);
  EXPECT_EQ(ce.message, "TLS error: the server refused AUTH TLS: 500 AUTH not understood");
}

}  // namespace
