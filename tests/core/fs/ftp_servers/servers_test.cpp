// FtpFs against real servers on loopback: vsftpd (plain, explicit and implicit TLS, both with
// session reuse required on data connections) and proftpd (MLSD, explicit TLS), through a SOCKS5
// proxy, and TLS servers whose certificates must be refused.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/fs/byte_io.hpp"
#include "core/fs/ftp/ftp_fs.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/timings.hpp"
#include "tests/support/peers.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::CoreError;
using jyr_core::Protocol;
using jyr_core::fs::BytesWriter;
using jyr_core::fs::SpanReader;
namespace ftp = jyr_core::fs::ftp;

// The login data for one test. server() returns it by value, so a test can change its own copy,
// such as the host for active mode or the password for a refused login.
struct Server {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string root;  // the user's folder on disk, which PWD names
};

// The peer's address and login; points OpenSSL at the test CA.
Server server(const std::string& peer, const std::string& port_key) {
  auto env = jyr_test::peer_env(peer);
  // ADD_FAILURE records the failure without ending the test, so the caller goes on with an empty
  // host and port 0 and stops at its own check of the connection.
  if (!env) {
    ADD_FAILURE() << env.error();
    return {};
  }
  // Any peer other than "vsftpd" gets the proftpd keys, so a third kind of server needs its own
  // branch here.
  std::string prefix = peer == "vsftpd" ? "VSFTPD_" : "PROFTPD_";
  ::setenv("SSL_CERT_FILE", env->at(prefix + "CA_FILE").c_str(), 1);
  // The host is a name, not an address, because it is what the server's certificate is checked
  // against.
  return Server{"localhost", static_cast<std::uint16_t>(std::stoi(env->at(port_key))), env->at(prefix + "USER"),
                env->at(prefix + "PASSWORD"), env->at(prefix + "ROOT")};
}

// Connects directly: the first nullopt is the place of the proxy. The proxy test calls
// ftp::connect itself for that reason.
jyr_core::Result<std::shared_ptr<ftp::FtpFs>> connect(Protocol protocol, const Server& s, bool passive = true) {
  return ftp::connect(protocol, s.host, s.port, s.user, s.password, passive, std::nullopt, std::nullopt, 10s);
}

// The standard fixes the output of mt19937, so one seed gives the same bytes on every run and
// platform; the cast keeps the low eight bits of each number.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Reads past the FTP connection, so that a check of an upload does not lean on the download code.
// A file that cannot be opened reads as an empty string.
std::string on_disk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Everything a site needs, once: folder, upload, list, stat, resumed download and upload,
// preview read, rename, chmod, delete.
void round_trip(ftp::FtpFs& fs, const Server& s, const std::string& name) {
  // A failed ASSERT leaves this function but not the test that called it, so the caller's checks
  // after round_trip still run.
  jyr_core::runtime::CancelToken token;
  auto home = fs.home();
  ASSERT_TRUE(home);
  // The later checks on disk depend on this: the path the server reports and the path on disk have
  // to name the same folder.
  EXPECT_EQ(*home, s.root);
  const std::string dir = *home + "/" + name;
  std::filesystem::remove_all(s.root + "/" + name);  // what an earlier run left
  auto made = fs.mkdir(dir);
  ASSERT_TRUE(made) << made.error().display();

  // 3,145,745 bytes: the odd 17 keep the size from being a multiple of a usual buffer size, so a
  // short last piece is covered too.
  auto content = random_bytes(3 * 1024 * 1024 + 17, 7);
  const std::string file = dir + "/data.bin";
  // A view, not a copy; content has to outlive both readers made from it.
  std::span<const std::uint8_t> all(content);
  SpanReader first(all.first(1'000'000));
  ASSERT_EQ(*fs.upload(file, 0, first, token), 1'000'000u);
  SpanReader rest(all.subspan(1'000'000));
  // The second upload starts at the offset where the first ended and brings the other 2,145,745
  // bytes, as a resumed transfer does.
  auto appended = fs.upload(file, 1'000'000, rest, token);
  ASSERT_TRUE(appended) << appended.error().display();
  // Comparing the whole file shows that the resumed part was put after the first million bytes and
  // neither replaced nor cut them.
  EXPECT_EQ(on_disk(s.root + "/" + name + "/data.bin"), std::string(content.begin(), content.end()));

  auto entries = fs.list(dir);
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "data.bin");
  EXPECT_EQ((*entries)[0].path, file);
  EXPECT_EQ((*entries)[0].size, content.size());
  // Only the presence of a time is checked, because its value is the server's to choose.
  EXPECT_TRUE((*entries)[0].modified);

  auto st = fs.stat(file);
  // The result has two layers: the outer one says whether the question could be answered, the
  // inner one whether the file exists. A missing file is therefore a success that holds nothing.
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->size, content.size());
  auto none = fs.stat(dir + "/missing.bin");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  BytesWriter whole;
  ASSERT_EQ(*fs.download(file, 0, whole, token), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(whole.bytes() == content);
  BytesWriter tail;
  // A resumed download returns the count of this call, here 145,745, not the size of the whole
  // file.
  ASSERT_EQ(*fs.download(file, 3'000'000, tail, token), content.size() - 3'000'000);
  EXPECT_TRUE(std::equal(tail.bytes().begin(), tail.bytes().end(), content.begin() + 3'000'000));

  auto preview = fs.read_range(file, 10, 4096);
  ASSERT_TRUE(preview) << preview.error().display();
  // std::equal walks the length of the preview, so a short one would pass here; the size has its
  // own check.
  EXPECT_TRUE(std::equal(preview->begin(), preview->end(), content.begin() + 10));
  EXPECT_EQ(preview->size(), 4096u);
  // The early stop leaves the connection usable.
  const std::string moved = dir + "/moved.bin";
  ASSERT_TRUE(fs.rename(file, moved));
  ASSERT_TRUE(fs.chmod(moved, 0600));
  EXPECT_EQ(std::filesystem::status(s.root + "/" + name + "/moved.bin").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Unlike stat, removing a file that is not there is an error, and its kind has to be NotFound.
  auto missing = fs.remove_file(dir + "/nope.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound);
  ASSERT_TRUE(fs.remove_file(moved));
  // The order matters: the folder can go only after the file in it has gone.
  ASSERT_TRUE(fs.remove_dir(dir));
  EXPECT_FALSE(std::filesystem::exists(s.root + "/" + name));
  EXPECT_TRUE(fs.is_alive());
  EXPECT_TRUE(fs.close());
}

TEST(Vsftpd, ExplicitTlsWithSessionReuseRequired) {
  Server s = server("vsftpd", "VSFTPD_EXPLICIT_PORT");
  auto fs = connect(Protocol::Ftps, s);
  ASSERT_TRUE(fs) << fs.error().display();
  EXPECT_EQ((*fs)->data_mode(), ftp::DataMode::ExtendedPassive);
  round_trip(**fs, s, "explicit");
  // Asked after round_trip has closed the connection, so the answer has to outlive close().
  EXPECT_TRUE((*fs)->last_data_reused());
}

TEST(Vsftpd, ImplicitTlsWithSessionReuseRequired) {
  Server s = server("vsftpd", "VSFTPD_IMPLICIT_PORT");
  auto fs = connect(Protocol::FtpsImplicit, s);
  ASSERT_TRUE(fs) << fs.error().display();
  EXPECT_EQ((*fs)->label(), fmt::format("ftps_implicit://{}@localhost:{}", s.user, s.port));
  round_trip(**fs, s, "implicit");
  EXPECT_TRUE((*fs)->last_data_reused());
}

TEST(Vsftpd, ExplicitTlsInActiveMode) {
  Server s = server("vsftpd", "VSFTPD_EXPLICIT_PORT");
  s.host = "127.0.0.1";  // the certificate names the address too
  auto fs = connect(Protocol::Ftps, s, false);
  ASSERT_TRUE(fs) << fs.error().display();
  // Here the server opens the data connections to the client, so round_trip covers the listening
  // side of the transfer code.
  EXPECT_EQ((*fs)->data_mode(), ftp::DataMode::Active);
  round_trip(**fs, s, "active");
}

TEST(Vsftpd, PlainFtp) {
  Server s = server("vsftpd", "VSFTPD_PLAIN_PORT");
  auto fs = connect(Protocol::Ftp, s);
  ASSERT_TRUE(fs) << fs.error().display();
  round_trip(**fs, s, "plain");
}

// vsftpd answers LIST of a folder that does not exist with an empty listing, and leaves hidden
// names out of a plain LIST: neither may turn a missing folder into an empty one, nor an empty
// hidden folder into a missing one; listed with "-a", the hidden name is there.
TEST(Vsftpd, AMissingFolderIsNotFoundAndAnEmptyOneAlsoHiddenListsEmpty) {
  Server s = server("vsftpd", "VSFTPD_PLAIN_PORT");
  auto fs = connect(Protocol::Ftp, s);
  ASSERT_TRUE(fs) << fs.error().display();
  const std::string dir = s.root + "/listing";
  std::filesystem::remove_all(dir);
  // Made on disk and not through fs, so the connection cannot know these folders from commands of
  // its own.
  std::filesystem::create_directories(dir + "/.hidden");
  std::filesystem::create_directories(dir + "/empty");
  for (const char* name : {"/.hidden", "/empty"}) {
    auto listed = (*fs)->list(dir + name);
    ASSERT_TRUE(listed) << name << ": " << listed.error().display();
    EXPECT_TRUE(listed->empty()) << name;
  }
  auto missing = (*fs)->list(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::NotFound) << missing.error().display();
  // Relative paths still start in the home folder afterwards.
  auto relative = (*fs)->list("listing");
  ASSERT_TRUE(relative) << relative.error().display();
  std::vector<std::string> names;
  for (const auto& e : *relative) names.push_back(e.name);
  // The order of a listing is the server's choice, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "empty"}));
  std::filesystem::remove_all(dir);
  EXPECT_TRUE((*fs)->close());
}

// vsftpd has no MLST: a stat is answered from a listing of its folder, which follows this
// connection's own writes at once and shows another connection's file once it is old enough.
TEST(Vsftpd, StatsFollowTheConnectionsOwnWritesAtOnceAndAnothersOnceTheListingIsOld) {
  // Time stands still until the advance below, so the age of a listing does not depend on how fast
  // the test runs.
  auto manual = std::make_shared<jyr_core::runtime::ManualClock>();
  jyr_core::runtime::ScopedClock clock(manual);
  Server s = server("vsftpd", "VSFTPD_PLAIN_PORT");
  auto ours = connect(Protocol::Ftp, s);
  ASSERT_TRUE(ours) << ours.error().display();
  auto theirs = connect(Protocol::Ftp, s);
  ASSERT_TRUE(theirs) << theirs.error().display();
  const std::string on_disk_dir = s.root + "/cached";
  std::filesystem::remove_all(on_disk_dir);
  const std::string d = *(*ours)->home() + "/cached";
  jyr_core::runtime::CancelToken token;
  // A missing file and a failed stat both come back as nullopt; the EXPECT inside reports the
  // failed one, so it cannot pass for a missing file.
  auto stat = [&](ftp::FtpFs& fs, const std::string& path) -> std::optional<jyr_core::fs::Entry> {
    auto e = fs.stat(path);
    EXPECT_TRUE(e) << path << ": " << e.error().display();
    return e ? *e : std::nullopt;
  };
  // The ASSERT leaves this lambda alone; the test goes on to the checks that need the file.
  auto put = [&](ftp::FtpFs& fs, const std::string& path, std::string_view text) {
    std::vector<std::uint8_t> content(text.begin(), text.end());
    SpanReader reader(content);
    auto sent = fs.upload(path, 0, reader, token);
    ASSERT_TRUE(sent) << sent.error().display();
  };
  ASSERT_TRUE((*theirs)->mkdir(d));
  put(**theirs, d + "/old.txt", "old");
  // This first stat makes our connection list the folder; the answers that follow can come from
  // that listing.
  ASSERT_TRUE(stat(**ours, d + "/old.txt"));
  EXPECT_EQ(stat(**ours, d + "/old.txt")->size, 3u);
  EXPECT_FALSE(stat(**ours, d + "/new.txt"));

  // From here on the listing kept by our connection is older than its own writes, and each write
  // has to show in the next stat although the clock has not moved.
  put(**ours, d + "/new.jyrpart", "fresh");
  ASSERT_TRUE(stat(**ours, d + "/new.jyrpart"));
  EXPECT_EQ(stat(**ours, d + "/new.jyrpart")->size, 5u);
  ASSERT_TRUE((*ours)->set_modified(d + "/new.jyrpart", 1704110400));
  // The rename comes after the size and the time are set, so both have to move to the new name
  // while the old name disappears.
  ASSERT_TRUE((*ours)->rename(d + "/new.jyrpart", d + "/new.txt"));
  EXPECT_FALSE(stat(**ours, d + "/new.jyrpart"));
  auto renamed = stat(**ours, d + "/new.txt");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->size, 5u);
  EXPECT_EQ(renamed->modified, 1704110400);
  ASSERT_TRUE((*ours)->mkdir(d + "/sub"));
  ASSERT_TRUE(stat(**ours, d + "/sub"));
  EXPECT_EQ(stat(**ours, d + "/sub")->kind, jyr_core::fs::EntryKind::Dir);
  ASSERT_TRUE((*ours)->remove_file(d + "/old.txt"));
  EXPECT_FALSE(stat(**ours, d + "/old.txt"));

  put(**theirs, d + "/theirs.txt", "another");
  // The file exists on the server, but the listing we hold is still fresh, so not seeing it is the
  // expected answer.
  EXPECT_FALSE(stat(**ours, d + "/theirs.txt"));
  // Moves the clock by exactly the fresh time: a listing of that very age already counts as old.
  manual->advance(jyr_core::runtime::timings().listing_fresh);
  ASSERT_TRUE(stat(**ours, d + "/theirs.txt"));
  EXPECT_EQ(stat(**ours, d + "/theirs.txt")->size, 7u);
  // The server's own listing agrees with what the connection kept.
  EXPECT_EQ(stat(**ours, d + "/new.txt")->size, 5u);
  EXPECT_FALSE(stat(**ours, d + "/old.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(on_disk_dir + "/sub"));
  std::filesystem::remove_all(on_disk_dir);
  EXPECT_TRUE((*ours)->close());
  EXPECT_TRUE((*theirs)->close());
}

TEST(Vsftpd, AWrongPasswordIsAnAuthError) {
  Server s = server("vsftpd", "VSFTPD_EXPLICIT_PORT");
  s.password = "wrong";
  auto fs = connect(Protocol::Ftps, s);
  ASSERT_FALSE(fs);
  // The whole error is compared, message included, not just its kind.
  EXPECT_EQ(fs.error(), CoreError::auth("the server rejected the credentials"));
}

TEST(Vsftpd, ACertificateForAnotherNameIsATlsError) {
  Server s = server("vsftpd", "VSFTPD_WRONGNAME_PORT");
  // With implicit TLS the handshake comes before any FTP command, so the refusal happens before
  // the login is sent.
  auto fs = connect(Protocol::FtpsImplicit, s);
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().kind(), CoreError::Kind::Tls) << fs.error().display();
}

TEST(Vsftpd, ASelfSignedCertificateIsATlsError) {
  Server s = server("vsftpd", "VSFTPD_SELFSIGNED_PORT");
  auto fs = connect(Protocol::FtpsImplicit, s);
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().kind(), CoreError::Kind::Tls) << fs.error().display();
}

TEST(Vsftpd, ExplicitTlsThroughASocks5Proxy) {
  Server s = server("vsftpd", "VSFTPD_EXPLICIT_PORT");
  auto socks = jyr_test::peer_env("socks5");
  ASSERT_TRUE(socks) << socks.error();
  jyr_core::ProxyConfig proxy{jyr_core::ProxyKind::Socks5, socks->at("SOCKS5_HOST"),
                              static_cast<std::uint16_t>(std::stoi(socks->at("SOCKS5_PORT"))), std::nullopt};
  // No passive flag: with a proxy the data connections are extended passive all the same.
  auto fs = ftp::connect(Protocol::Ftps, "127.0.0.1", s.port, s.user, s.password, false, proxy, std::nullopt, 10s);
  ASSERT_TRUE(fs) << fs.error().display();
  // Active mode would have the server dial back to the client; in passive mode the client dials,
  // so the data connection can take the proxy as well.
  EXPECT_EQ((*fs)->data_mode(), ftp::DataMode::ExtendedPassive);
  round_trip(**fs, s, "proxied");
}

TEST(Proftpd, MachineListingsOverExplicitTls) {
  Server s = server("proftpd", "PROFTPD_PORT");
  auto fs = connect(Protocol::Ftps, s);
  ASSERT_TRUE(fs) << fs.error().display();
  EXPECT_TRUE((*fs)->uses_mlsd());
  // The temporary stream is closed at the end of this statement, so its one byte is on disk before
  // the listing is asked for.
  std::ofstream(s.root + "/.hidden") << "h";
  std::filesystem::create_directory(s.root + "/sub");
  auto entries = (*fs)->list(s.root);
  ASSERT_TRUE(entries) << entries.error().display();
  // The root may hold other entries, so the loop checks the two it knows and the flags prove that
  // both were met.
  bool saw_hidden = false, saw_sub = false;
  for (const auto& e : *entries) {
    if (e.name == ".hidden") {
      saw_hidden = true;
      EXPECT_TRUE(e.hidden);
      EXPECT_EQ(e.size, 1u);
      // Matches a file made under the usual umask: 0666 without 022 is 0644.
      EXPECT_EQ(e.permissions, "rw-r--r--");
    }
    if (e.name == "sub") {
      saw_sub = true;
      EXPECT_EQ(e.kind, jyr_core::fs::EntryKind::Dir);
    }
    // MLSD may report the folder itself and its parent; neither may reach the caller as an entry.
    EXPECT_NE(e.name, ".");
    EXPECT_NE(e.name, "..");
  }
  EXPECT_TRUE(saw_hidden);
  EXPECT_TRUE(saw_sub);
  std::filesystem::remove(s.root + "/.hidden");
  std::filesystem::remove(s.root + "/sub");
  round_trip(**fs, s, "proftpd");
  EXPECT_TRUE((*fs)->last_data_reused());
}

}  // namespace
