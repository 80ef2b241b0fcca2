#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

using jyr_core::CoreError;
using jyr_core::IoKind;
using jyr_core::serialize_command_error;

TEST(CoreError, NotFoundGivesPathNotFoundWithThreeMembers) {
  auto ce = CoreError::not_found("profile 7").to_command_error();
  EXPECT_EQ(ce.code, "PATH_NOT_FOUND");
  EXPECT_EQ(ce.message, "not found: profile 7");
  EXPECT_FALSE(ce.retryable);
  EXPECT_EQ(serialize_command_error(ce).dump(),
            R"({"code":"PATH_NOT_FOUND","message":"not found: profile 7","retryable":false})");
}

TEST(CoreError, HostKeyVariantsCarryFingerprintAndAlgorithm) {
  auto unknown = CoreError::host_key_unknown("h:22", "ssh-ed25519", "SHA256:abc").to_command_error();
  EXPECT_EQ(unknown.code, "AUTH_HOSTKEY_UNKNOWN");
  EXPECT_EQ(unknown.message, "unknown host key for h:22: ssh-ed25519 SHA256:abc");
  EXPECT_EQ(serialize_command_error(unknown).dump(),
            R"({"code":"AUTH_HOSTKEY_UNKNOWN","message":"unknown host key for h:22: ssh-ed25519 SHA256:abc",)"
            R"("retryable":false,"fingerprint":"SHA256:abc","algorithm":"ssh-ed25519","host":"h","port":22})");

  // A host that had a key of another type trusted names it, so that the page can warn of it.
  auto other = CoreError::host_key_unknown("h:22", "ssh-ed25519", "SHA256:abc", {"ecdsa-sha2-nistp256"});
  EXPECT_EQ(other.display(), "unknown host key for h:22: ssh-ed25519 SHA256:abc");
  EXPECT_EQ(serialize_command_error(other.to_command_error()).dump(),
            R"({"code":"AUTH_HOSTKEY_UNKNOWN","message":"unknown host key for h:22: ssh-ed25519 SHA256:abc",)"
            R"("retryable":false,"fingerprint":"SHA256:abc","algorithm":"ssh-ed25519","host":"h","port":22,)"
            R"("trusted_algorithms":["ecdsa-sha2-nistp256"]})");

  auto mismatch = CoreError::host_key_mismatch("h", "SHA256:old", "SHA256:new").to_command_error();
  EXPECT_EQ(mismatch.code, "AUTH_HOSTKEY_MISMATCH");
  EXPECT_EQ(mismatch.fingerprint, "SHA256:new");
  EXPECT_FALSE(mismatch.algorithm.has_value());
  EXPECT_EQ(mismatch.message,
            "HOST KEY CHANGED for h: expected SHA256:old, got SHA256:new. Possible man-in-the-middle attack.");
}

TEST(CoreError, HostKeyErrorsNameTheHostAndPortOfTheKeyApart) {
  struct Case {
    CoreError err;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {CoreError::host_key_unknown("jump.example", 2222, "ssh-rsa", "SHA256:j"), "jump.example", 2222},
      {CoreError::host_key_unknown("::1:22", "ssh-rsa", "SHA256:x"), "::1", 22},
      {CoreError::host_key_mismatch("h.example", 22, "SHA256:a", "SHA256:b"), "h.example", 22},
      {CoreError::host_key_mismatch("h", "SHA256:a", "SHA256:b"), std::nullopt, std::nullopt},
      {CoreError::host_key_unknown("h:99999", "a", "f"), std::nullopt, std::nullopt},
      {CoreError::host_key_unknown("h:", "a", "f"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ce = c.err.to_command_error();
    EXPECT_EQ(ce.host, c.host) << c.err.text();
    EXPECT_EQ(ce.port, c.port) << c.err.text();
  }
  auto mismatch = CoreError::host_key_mismatch("h.example", 22, "SHA256:a", "SHA256:b");
  EXPECT_EQ(mismatch.text(), "h.example:22");
  EXPECT_EQ(serialize_command_error(mismatch.to_command_error()).dump(),
            R"({"code":"AUTH_HOSTKEY_MISMATCH","message":"HOST KEY CHANGED for h.example:22: expected SHA256:a, got )"
            R"(SHA256:b. Possible man-in-the-middle attack.","retryable":false,"fingerprint":"SHA256:b","host":"h.example",)"
            R"("port":22})");
  // Other errors carry neither.
  EXPECT_EQ(serialize_command_error(CoreError::auth("x").to_command_error()).dump(),
            R"({"code":"AUTH_FAILED","message":"authentication failed: x","retryable":false})");
}

TEST(CoreError, CodesTemplatesAndRetryTable) {
  struct Case {
    CoreError err;
    const char* code;
    const char* message;
    bool retryable;
  };
  const Case cases[] = {
      {CoreError::auth("x"), "AUTH_FAILED", "authentication failed: x", false},
      {CoreError::permission("x"), "PERMISSION_DENIED", "permission denied: x", false},
      {CoreError::path("x"), "PATH_INVALID", "invalid path: x", false},
      {CoreError::not_found(""), "PATH_NOT_FOUND", "not found: ", false},
      {CoreError::tls("x"), "AUTH_TLS", "TLS error: x", false},
      {CoreError::connection("x"), "CONNECTION", "connection error: x", true},
      {CoreError::protocol("x"), "PROTOCOL_ERROR", "protocol error: x", false},
      {CoreError::integrity("x"), "TRANSFER_INTEGRITY", "integrity check failed: x", true},
      {CoreError::transfer("x"), "TRANSFER_ERROR", "transfer error: x", true},
      {CoreError::storage("x"), "STORAGE_ERROR", "storage error: x", true},
      {CoreError::secret("x"), "SECRET_STORE", "secret store error: x", false},
      {CoreError::database("x"), "INTERNAL_DB", "database error: x", false},
      {CoreError::invalid("host is required"), "INVALID_INPUT", "invalid input: host is required", false},
      {CoreError::password_required("bob@h"), "AUTH_PASSWORD_REQUIRED", "a password is required for bob@h", false},
      {CoreError::cancelled(), "CANCELLED", "operation cancelled", false},
      {CoreError::io(IoKind::TimedOut, "timed out"), "STORAGE_IO", "I/O error: timed out", true},
      {CoreError::io(IoKind::NotFound, "gone"), "PATH_NOT_FOUND", "I/O error: gone", false},
      {CoreError::io(IoKind::PermissionDenied, "no"), "PERMISSION_DENIED", "I/O error: no", false},
      {CoreError::io(IoKind::AlreadyExists, "dup"), "STORAGE_IO", "I/O error: dup", false},
      {CoreError::io(IoKind::BrokenPipe, "bp"), "STORAGE_IO", "I/O error: bp", true},
      {CoreError::io(IoKind::UnexpectedEof, "eof"), "STORAGE_IO", "I/O error: eof", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.debug());
    auto ce = c.err.to_command_error();
    EXPECT_EQ(ce.code, c.code);
    EXPECT_EQ(ce.message, c.message);
    EXPECT_EQ(ce.retryable, c.retryable);
    EXPECT_FALSE(ce.fingerprint.has_value());
  }
}

TEST(CoreError, IoFromErrnoKeepsKindAndSystemText) {
  auto e = CoreError::from_errno(ENOENT, "/nope");
  EXPECT_EQ(e.io_error().kind, IoKind::NotFound);
  EXPECT_EQ(e.display(), "I/O error: /nope: No such file or directory (os error 2)");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(CoreError::auth("x").source(), nullptr);
}

TEST(CoreError, MessageMasksAnFtpPassCommandInTheDetail) {
  auto ce = CoreError::connection("server closed after PASS s3cret!x").to_command_error();
  EXPECT_EQ(ce.message, "connection error: server closed after PASS ********");
  EXPECT_EQ(ce.message.find("s3cret"), std::string::npos);
}
