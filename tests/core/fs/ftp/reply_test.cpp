/*
 * Checks the text side of the FTP control connection: lines are gathered into replies, replies
 * become client errors, and map_error turns those into CoreError values with their display text.
 * The rest covers building command lines and reading or writing the arguments that set up data
 * connections, along with feature and folder replies. Everything works on strings in memory, so no
 * server or socket is involved.
 */
#include "core/fs/ftp/reply.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace ftp = jyr_core::fs::ftp;
using jyr_core::CoreError;
using K = CoreError::Kind;

ftp::Reply reply(int code, std::vector<std::string> lines) { return ftp::Reply{code, std::move(lines)}; }

struct MapCase {
  const char* label;
  ftp::ClientError error;
  K kind;
  std::string display;
};

std::ostream& operator<<(std::ostream& os, const MapCase& c) { return os << c.label; }

class MapError : public ::testing::TestWithParam<MapCase> {};

TEST_P(MapError, GivesTheVariantAndMessageOfTheTable) {
  const MapCase& c = GetParam();
  CoreError e = ftp::map_error(c.error);
  EXPECT_EQ(e.kind(), c.kind);
  EXPECT_EQ(e.display(), c.display);
}

// The code is given both as a number and inside the line, as in a reply read from the wire;
// from_reply strips it from the text.
ftp::ClientError from(int code, std::string line) { return ftp::ClientError::from_reply(reply(code, {std::move(line)})); }

// Code 550 is split by its text: "denied" in any case gives Permission, while "No such file" gives
// NotFound. The message for 530 is fixed and leaves out the server's words. Codes 553, 452 and 421
// put the number back in front of the text, since their kinds alone don't tell which reply came.
INSTANTIATE_TEST_SUITE_P(
    Table, MapError,
    ::testing::Values(
        MapCase{"socket failure", ftp::ClientError::io("Connection reset by peer (os error 104)"), K::Connection,
                "connection error: Connection reset by peer (os error 104)"},
        MapCase{"tls failure", {ftp::ClientError::Kind::Tls, 0, "certificate verify failed"}, K::Tls,
                "TLS error: certificate verify failed"},
        MapCase{"530", from(530, "530 Login incorrect."), K::Auth, "authentication failed: the server rejected the credentials"},
        MapCase{"550 permission", from(550, "550 Permission denied"), K::Permission, "permission denied: Permission denied"},
        MapCase{"550 denied in any case", from(550, "550 Access DENIED."), K::Permission, "permission denied: Access DENIED."},
        MapCase{"550 other", from(550, "550 No such file"), K::NotFound, "not found: No such file"},
        MapCase{"553", from(553, "553 Could not create file."), K::Storage, "storage error: 553 Could not create file."},
        MapCase{"452", from(452, "452 Insufficient storage"), K::Transfer, "transfer error: 452 Insufficient storage"},
        MapCase{"421 is a transfer error", from(421, "421 Timeout."), K::Transfer, "transfer error: 421 Timeout."},
        MapCase{"malformed", ftp::ClientError::malformed(), K::Protocol, "protocol error: malformed server response"},
        MapCase{"bad address", {ftp::ClientError::Kind::BadAddress, 0, "no port"}, K::Connection,
                "connection error: invalid address: no port"},
        MapCase{"data already open", {ftp::ClientError::Kind::DataAlreadyOpen, 0, {}}, K::Protocol,
                "protocol error: data connection already open"},
        MapCase{"cancelled", {ftp::ClientError::Kind::Cancelled, 0, {}}, K::Cancelled, "operation cancelled"}));

// The invalid byte ff becomes U+FFFD (ef bf bd), outer blanks go, and the seven-letter password
// turns into eight asterisks, so its length isn't shown. "denied" survives all this, so the error
// still maps to Permission.
TEST(ReplyText, IsDecodedTrimmedAndMaskedBeforeItIsTested) {
  auto e = from(550, "550   PASS hunter2 denied\xff  ");
  EXPECT_EQ(e.text, "PASS ******** denied\xef\xbf\xbd");
  EXPECT_EQ(ftp::map_error(e).kind(), K::Permission);
}

// An I/O error keeps its text but not its TimedOut kind, and ends up as a connection error. A
// connection error from the proxy must come through both conversions unchanged, without a second
// prefix.
TEST(ClientErrorFromCore, KeepsTlsAndCancelAndTakesTheIoText) {
  auto io = ftp::ClientError::from_core(CoreError::io(jyr_core::IoKind::TimedOut, "read timed out"));
  EXPECT_EQ(io.kind, ftp::ClientError::Kind::Io);
  EXPECT_EQ(ftp::map_error(io).display(), "connection error: read timed out");
  EXPECT_EQ(ftp::ClientError::from_core(CoreError::tls("bad cert")).kind, ftp::ClientError::Kind::Tls);
  EXPECT_EQ(ftp::ClientError::from_core(CoreError::cancelled()).kind, ftp::ClientError::Kind::Cancelled);
  auto proxy = ftp::map_error(ftp::ClientError::from_core(CoreError::connection("proxy: refused")));
  EXPECT_EQ(proxy, CoreError::connection("proxy: refused"));
}

TEST(ReplyReader, ReadsSingleAndMultiLineReplies) {
  ftp::ReplyReader r;
  auto one = r.feed("220 Welcome");
  // feed has two layers: the outer one fails on a malformed line, and the inner one is empty while
  // a reply is still open.
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->code, 220);
  EXPECT_EQ((*one)->text(), "Welcome");

  // Only the same code followed by a blank closes the reply, so "211-not the end" is content. The
  // reader was just used for the 220 reply, which shows that it starts afresh after a complete
  // one.
  std::vector<std::string> lines = {"211-Features:", " MLST type*;size*;", "211-not the end", " UTF8", "211 End"};
  std::optional<ftp::Reply> done;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto got = r.feed(lines[i]);
    ASSERT_TRUE(got);
    if (i + 1 < lines.size()) {
      EXPECT_FALSE(*got) << i;
    } else {
      done = **got;
    }
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->code, 211);
  // The code is cut from the first and last lines only; those between keep their leading blank or
  // "211-".
  EXPECT_EQ(done->text(), "Features:\n MLST type*;size*;\n211-not the end\n UTF8\nEnd");
  EXPECT_TRUE(ftp::offers_mlsd(*done));
}

TEST(ReplyReader, RefusesALineThatIsNoReply) {
  for (const char* bad : {"hello", "22 x", "220x", "", "2a0 x"}) {
    // A new reader for each line, so that no state from a previous failure can affect the result.
    ftp::ReplyReader r;
    auto got = r.feed(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, ftp::ClientError::Kind::Malformed);
  }
  ftp::ReplyReader r;
  auto bare = r.feed("200");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->text(), "");
}

// MLST alone is enough, because servers announce MLSD support through the MLST feature line.
TEST(Feat, MlsdInAnyCaseOrMlstOnly) {
  EXPECT_TRUE(ftp::offers_mlsd(reply(211, {"211-Features:", " mlsd", "211 End"})));
  EXPECT_TRUE(ftp::offers_mlsd(reply(211, {"211-Features:", " MLST size*;modify*;", "211 End"})));
  EXPECT_FALSE(ftp::offers_mlsd(reply(211, {"211-Features:", " EPSV", " UTF8", "211 End"})));
  EXPECT_FALSE(ftp::offers_mlsd(reply(211, {"211 No features"})));
}

// A line break inside the argument would end the command early: "/a\r\nDELE /b" would send RETR /a
// and then DELE /b as a command of its own.
TEST(CommandLine, RefusesLineBreaksAndNulInTheArgument) {
  EXPECT_EQ(*ftp::command_line("RETR", "/a b.txt"), "RETR /a b.txt");
  EXPECT_EQ(*ftp::command_line("PWD"), "PWD");
  for (std::string bad : {std::string("/a\r\nDELE /b"), std::string("/a\nx"), std::string("/a\rx"), std::string("/a\0x", 4)}) {
    auto line = ftp::command_line("RETR", bad);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind(), K::Invalid);
  }
}

// The EPSV delimiter may be another character, as in (!!!21!), but the port must lie in 1 to
// 65535. PASV sends the port as two bytes, high one first: 156,64 is 156 * 256 + 64 = 40000, and
// port 1025 is written back as 4,1. An address part above 255, such as 300, is refused. EPRT
// starts with 1 for IPv4 and 2 for IPv6.
TEST(DataReplies, EpsvPasvPortAndEprt) {
  EXPECT_EQ(*ftp::parse_epsv("Entering Extended Passive Mode (|||40123|)"), 40123);
  EXPECT_EQ(*ftp::parse_epsv("ok (!!!21!)"), 21);
  EXPECT_FALSE(ftp::parse_epsv("Entering Extended Passive Mode (|||0|)"));
  EXPECT_FALSE(ftp::parse_epsv("Entering Extended Passive Mode (|||99999|)"));
  EXPECT_FALSE(ftp::parse_epsv("no parens"));
  EXPECT_FALSE(ftp::parse_epsv("()"));

  auto p = ftp::parse_pasv("Entering Passive Mode (192,168,1,2,156,64).");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "192.168.1.2");
  EXPECT_EQ(p->port, 156 * 256 + 64);
  EXPECT_TRUE(ftp::parse_pasv("=10,0,0,1,4,1"));
  EXPECT_FALSE(ftp::parse_pasv("Entering Passive Mode (300,1,1,1,1,1)"));
  EXPECT_FALSE(ftp::parse_pasv("Entering Passive Mode (1,1,1,1)"));
  auto bad = ftp::parse_pasv("nothing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ftp::map_error(bad.error()).kind(), K::Connection);

  EXPECT_EQ(ftp::port_argument("127.0.0.1", 1025), "127,0,0,1,4,1");
  EXPECT_EQ(ftp::eprt_argument("::1", true, 1025), "|2|::1|1025|");
  EXPECT_EQ(ftp::eprt_argument("10.0.0.1", false, 21), "|1|10.0.0.1|21|");
}

// The folder runs from the first quote to the last, and doubled quotes inside it are returned as
// they stand. With fewer than two quotes there is no folder.
TEST(Pwd, QuotedFolderOrNone) {
  EXPECT_EQ(ftp::parse_pwd("\"/home/user\" is the current directory"), "/home/user");
  EXPECT_EQ(ftp::parse_pwd("\"/a \"\"b\"\"\" is current"), "/a \"\"b\"\"");
  EXPECT_EQ(ftp::parse_pwd("/home/user"), std::nullopt);
  EXPECT_EQ(ftp::parse_pwd("only \" one"), std::nullopt);
}

}  // namespace
