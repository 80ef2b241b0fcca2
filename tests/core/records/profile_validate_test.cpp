#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/records/profile.hpp"

namespace {

using namespace jyr_core;

Profile base() {
  Profile p;
  p.id = "p1";
  p.name = "Site";
  p.protocol = Protocol::Sftp;
  p.host = "example.com";
  p.port = 22;
  p.username = "bob";
  p.auth = auth_mode::Password{};
  return p;
}

ProxyConfig proxy(std::string host = "proxy.local", std::uint16_t port = 1080) {
  return ProxyConfig{ProxyKind::Socks5, std::move(host), port, std::nullopt};
}

JumpHost jump(AuthMode auth = auth_mode::Password{}) { return JumpHost{"jump.local", 22, "jim", std::move(auth)}; }

struct Case {
  const char* what;
  std::function<void(Profile&)> change;
  const char* error;  // nullptr: valid
};

class Validate : public ::testing::TestWithParam<Case> {};

TEST_P(Validate, FirstFailureOrValid) {
  Profile p = base();
  GetParam().change(p);
  Profile before = p;
  auto r = p.validate();
  EXPECT_EQ(p, before) << "validation changes nothing";
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error().display();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
    EXPECT_EQ(r.error().text(), GetParam().error);
    EXPECT_EQ(r.error().to_command_error().code, "INVALID_INPUT");
  }
}

const Case kCases[] = {
    {"plain sftp", [](Profile&) {}, nullptr},
    {"blank name", [](Profile& p) { p.name = " \t\u3000"; }, "profile name is required"},
    {"managed device with nothing else",
     [](Profile& p) {
       p.protocol = Protocol::Device;
       p.managed = true;
       p.host = "";
       p.port = 0;
       p.username = "";
     },
     nullptr},
    {"own device",
     [](Profile& p) {
       p.protocol = Protocol::Device;
       p.host = "";
     },
     "your computers come from your organisation sign-in"},
    {"managed device without name",
     [](Profile& p) {
       p.protocol = Protocol::Device;
       p.managed = true;
       p.name = "";
     },
     "profile name is required"},
    {"host of spaces", [](Profile& p) { p.host = "   "; }, "host is required"},
    {"host with leading space", [](Profile& p) { p.host = " example.com"; },
     "host must be a hostname or IP address, without spaces or slashes"},
    {"host with trailing no-break space", [](Profile& p) { p.host = "example.com\u00a0"; },
     "host must be a hostname or IP address, without spaces or slashes"},
    {"host with tab", [](Profile& p) { p.host = "exa\tmple.com"; },
     "host must be a hostname or IP address, without spaces or slashes"},
    {"host with folder", [](Profile& p) { p.host = "example.com/files"; },
     "host must be a hostname or IP address, without spaces or slashes"},
    {"non-ASCII host", [](Profile& p) { p.host = "bücher.example"; }, nullptr},
    {"port 0", [](Profile& p) { p.port = 0; }, "port must be between 1 and 65535"},
    {"web URL in capitals", [](Profile& p) { p.web_url = "  HTTPS://example.com/ "; }, nullptr},
    {"web URL of spaces", [](Profile& p) { p.web_url = "   "; }, nullptr},
    {"web URL ftp", [](Profile& p) { p.web_url = "ftp://example.com"; }, "website URL must start with http:// or https://"},
    {"web URL with inner space", [](Profile& p) { p.web_url = "http://exa mple.com"; },
     "website URL must start with http:// or https://"},
    {"managed sftp, blank user, ask",
     [](Profile& p) {
       p.managed = true;
       p.username = "";
       p.auth = auth_mode::Ask{};
     },
     nullptr},
    {"managed still checks port",
     [](Profile& p) {
       p.managed = true;
       p.port = 0;
     },
     "port must be between 1 and 65535"},
    {"managed still checks web URL",
     [](Profile& p) {
       p.managed = true;
       p.web_url = "example.com";
     },
     "website URL must start with http:// or https://"},
    {"blank user", [](Profile& p) { p.username = " "; }, "username is required"},
    {"anonymous ftp, no user",
     [](Profile& p) {
       p.protocol = Protocol::Ftp;
       p.username = "";
       p.auth = auth_mode::Anonymous{};
     },
     nullptr},
    {"anonymous sftp", [](Profile& p) { p.auth = auth_mode::Anonymous{}; },
     "anonymous login is only available for FTP/FTPS"},
    {"anonymous s3",
     [](Profile& p) {
       p.protocol = Protocol::S3;
       p.auth = auth_mode::Anonymous{};
     },
     "anonymous login is only available for FTP/FTPS"},
    {"anonymous ftp with jump host",
     [](Profile& p) {
       p.protocol = Protocol::Ftp;
       p.auth = auth_mode::Anonymous{};
       p.jump = jump();
     },
     "jump hosts are only available for SFTP"},
    {"anonymous implicit ftps with proxy",
     [](Profile& p) {
       p.protocol = Protocol::FtpsImplicit;
       p.auth = auth_mode::Anonymous{};
       p.proxy = proxy();
     },
     "implicit FTPS cannot go through a proxy; use explicit FTPS"},
    {"agent on ftp, blank user",
     [](Profile& p) {
       p.protocol = Protocol::Ftp;
       p.username = "";
       p.auth = auth_mode::Agent{};
     },
     "username is required"},
    {"agent on ftp",
     [](Profile& p) {
       p.protocol = Protocol::Ftp;
       p.auth = auth_mode::Agent{};
     },
     "SSH agent login is only available for SFTP"},
    {"jump host on ftps",
     [](Profile& p) {
       p.protocol = Protocol::Ftps;
       p.jump = jump();
     },
     "jump hosts are only available for SFTP"},
    {"jump host without user",
     [](Profile& p) {
       p.jump = jump();
       p.jump->username = " ";
     },
     "the jump host needs a host, port and user name"},
    {"jump host port 0",
     [](Profile& p) {
       p.jump = jump();
       p.jump->port = 0;
     },
     "the jump host needs a host, port and user name"},
    {"jump host asks", [](Profile& p) { p.jump = jump(auth_mode::Ask{}); },
     "the jump host logs in with a password, key file or SSH agent"},
    {"jump host anonymous", [](Profile& p) { p.jump = jump(auth_mode::Anonymous{}); },
     "the jump host logs in with a password, key file or SSH agent"},
    {"s3 with proxy",
     [](Profile& p) {
       p.protocol = Protocol::S3;
       p.proxy = proxy();
     },
     "proxies are available for SFTP and FTP sites"},
    {"implicit ftps with proxy without host",
     [](Profile& p) {
       p.protocol = Protocol::FtpsImplicit;
       p.proxy = proxy("");
     },
     "the proxy needs a host and port"},
    {"implicit ftps with proxy",
     [](Profile& p) {
       p.protocol = Protocol::FtpsImplicit;
       p.proxy = proxy();
     },
     "implicit FTPS cannot go through a proxy; use explicit FTPS"},
    {"proxy port 0", [](Profile& p) { p.proxy = proxy("proxy.local", 0); }, "the proxy needs a host and port"},
    {"key file on ftp",
     [](Profile& p) {
       p.protocol = Protocol::Ftp;
       p.auth = auth_mode::KeyFile{"/home/bob/.ssh/id_ed25519"};
     },
     "key file authentication is only available for SFTP"},
    {"key file path of spaces", [](Profile& p) { p.auth = auth_mode::KeyFile{"  "}; }, "key file path is required"},
    {"jump host key file with empty path and a proxy",
     [](Profile& p) {
       p.jump = jump(auth_mode::KeyFile{""});
       p.proxy = proxy();
     },
     nullptr},
    {"jump host checked before proxy",
     [](Profile& p) {
       p.jump = jump(auth_mode::Ask{});
       p.proxy = proxy("");
     },
     "the jump host logs in with a password, key file or SSH agent"},
};

INSTANTIATE_TEST_SUITE_P(Table, Validate, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (const char* c = info.param.what; *c; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
});

}  // namespace
