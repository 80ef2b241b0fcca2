// FtpFs and ftp::connect against the scripted server: the exact commands sent and the replies
// that real servers do not give on demand.
#include "core/fs/ftp/ftp_fs.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/byte_io.hpp"
#include "core/log/sinks.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/timings.hpp"
#include "tests/support/fake_ftp_server.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::CoreError;
using jyr_core::Protocol;
using jyr_core::fs::BytesWriter;
using jyr_core::fs::SpanReader;
using jyr_test::FakeFtpServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
namespace ftp = jyr_core::fs::ftp;
using K = CoreError::Kind;

// Logs in with the fixed password that the expected PASS line relies on, and with no proxy. The
// Result is handed back unchecked so that tests can also look at a failed login.
jyr_core::Result<std::shared_ptr<ftp::FtpFs>> connect_to(FakeFtpServer& s, bool passive = true,
                                                         std::string user = "anna",
                                                         std::chrono::milliseconds timeout = 5s) {
  return ftp::connect(Protocol::Ftp, "127.0.0.1", s.port(), std::move(user), "secret", passive, std::nullopt,
                      std::nullopt, timeout);
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

bool has_prefix(const std::vector<std::string>& commands, std::string_view prefix) {
  for (const auto& c : commands) {
    // rfind with start position 0 can match at the beginning only, which makes this a prefix test:
    // "USER" matches "USER anna" but not a command that holds it further on.
    if (c.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// ElementsAre compares the full list, so an extra, missing or moved command fails the test. EPSV
// followed by LIST / is the probe that settles the data mode before the home folder is asked for.
TEST(FtpConnect, LogsInTypesAsksFeaturesProbesAndAsksTheFolderInThatOrder) {
  FakeFtpServer server;
  server.set_pwd_reply("257 \"/home/anna\" is the current directory");
  // The capture has to be in place before the connection is made, since the lines checked below
  // are logged during the login.
  jyr_core::log::ScopedCapture capture;
  auto fs = connect_to(server);
  ASSERT_TRUE(fs) << fs.error().display();
  EXPECT_THAT(server.commands(),
              ElementsAre("USER anna", "PASS secret", "TYPE I", "FEAT", "EPSV", "LIST /", "PWD"));
  EXPECT_EQ((*fs)->label(), fmt::format("ftp://anna@127.0.0.1:{}", server.port()));
  EXPECT_EQ(*(*fs)->home(), "/home/anna");
  EXPECT_TRUE((*fs)->uses_mlsd());
  EXPECT_EQ((*fs)->data_mode(), ftp::DataMode::ExtendedPassive);
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records()) {
    // Lines of other targets and those below Info are left out, so added debug output does not
    // break the comparison.
    if (r.target == "jyr_core::fs::ftp" && r.level >= jyr_core::log::Level::Info) lines.push_back(r.message);
  }
  EXPECT_THAT(lines, ElementsAre(fmt::format("FTP: connecting to 127.0.0.1:{}", server.port()),
                                 "FTP: connection is not encrypted; credentials and data are sent in cleartext",
                                 "FTP: logged in as anna, home /home/anna"));
}

// The replacement name shows up in the label too, not just in the USER command.
TEST(FtpConnect, AnEmptyUserLogsInAsAnonymous) {
  FakeFtpServer server;
  auto fs = connect_to(server, true, "");
  ASSERT_TRUE(fs);
  EXPECT_EQ(server.commands().front(), "USER anonymous");
  EXPECT_EQ((*fs)->label(), fmt::format("ftp://anonymous@127.0.0.1:{}", server.port()));
}

// The server's answer to USER completes the login here, so sending PASS afterwards would be out of
// step.
TEST(FtpConnect, AUserAcceptedAtOnceSendsNoPassword) {
  FakeFtpServer server;
  server.set_user_logs_in(true);
  ASSERT_TRUE(connect_to(server));
  EXPECT_FALSE(has_prefix(server.commands(), "PASS"));
}

TEST(FtpConnect, RejectedCredentialsAreAnAuthError) {
  FakeFtpServer server;
  server.set_reply("PASS", "530 Login incorrect.");
  auto fs = connect_to(server);
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error(), CoreError::auth("the server rejected the credentials"));
}

// The features are set to none, so MLSD must not be assumed and the plain text listing has to be
// parsed. The entry's path is built from the folder asked for and the name in the line.
TEST(FtpConnect, WithoutFeatTheServerIsListedWithList) {
  FakeFtpServer server;
  server.set_features(std::nullopt);
  server.set_listing("LIST", "/pub", {"-rw-r--r-- 1 0 0 3 Jan 01 2020 a.txt"});
  auto fs = connect_to(server);
  ASSERT_TRUE(fs);
  EXPECT_FALSE((*fs)->uses_mlsd());
  auto entries = (*fs)->list("/pub");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, "/pub/a.txt");
  EXPECT_FALSE(has_prefix(server.commands(), "MLSD"));
}

// MLSD is not named in this list. Support is taken from the MLST line alone, and its case does not
// matter.
TEST(FtpConnect, AFeatureListWithOnlyMlstInLowerCaseSetsMlsd) {
  FakeFtpServer server;
  server.set_features(std::vector<std::string>{" mlst type*;size*;"});
  auto fs = connect_to(server);
  ASSERT_TRUE(fs);
  EXPECT_TRUE((*fs)->uses_mlsd());
}

TEST(FtpConnect, ARefusedEpsvProbeSwitchesToPasvAndIgnoresTheAddressOfItsReply) {
  FakeFtpServer server;
  // The refusal meets the probe during the login, so the data mode is already settled when the
  // first transfer starts.
  server.set_reply("EPSV", "500 EPSV not understood");
  server.add_file("/f", "via pasv");
  auto fs = connect_to(server);
  ASSERT_TRUE(fs);
  EXPECT_EQ((*fs)->data_mode(), ftp::DataMode::Passive);
  BytesWriter sink;
  jyr_core::runtime::CancelToken token;
  auto n = (*fs)->download("/f", 0, sink, token);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(text(sink.bytes()), "via pasv");
  // The fake announces 10.255.255.1; the data connection went to the control connection's peer.
  EXPECT_THAT(server.commands_since("RETR"), ElementsAre("RETR /f"));
  // Looks at the whole log, because the PASV for this transfer is sent before RETR and so lies
  // outside commands_since("RETR").
  EXPECT_THAT(server.commands(), Contains("PASV"));
}

TEST(FtpConnect, WithoutThePassiveFlagNoProbeRunsAndTransfersUseActiveMode) {
  FakeFtpServer server;
  server.add_file("/f", "via port");
  auto fs = connect_to(server, false);
  ASSERT_TRUE(fs);
  EXPECT_EQ((*fs)->data_mode(), ftp::DataMode::Active);
  // LIST would be the sign of the passive probe, which has no use when the client opens the
  // listening port itself.
  EXPECT_FALSE(has_prefix(server.commands(), "LIST"));
  BytesWriter sink;
  jyr_core::runtime::CancelToken token;
  ASSERT_TRUE((*fs)->download("/f", 0, sink, token));
  EXPECT_EQ(text(sink.bytes()), "via port");
  // Just the address part is compared. The two numbers after it encode the port, which the test
  // cannot know in advance.
  EXPECT_TRUE(has_prefix(server.commands(), "PORT 127,0,0,1,"));
}

TEST(FtpConnect, AnActiveDataConnectionFromAnotherAddressIsIgnored) {
  FakeFtpServer server;
  server.set_handler("RETR", [](FakeFtpServer::Session& s, const std::string&) {
    s.reply("150 here it comes");
    s.intrude_active("127.0.0.2", "forged");
    s.open_data();
    s.send_data("genuine");
    s.close_data();
    s.reply("226 done");
  });
  auto fs = connect_to(server, false);
  ASSERT_TRUE(fs);
  BytesWriter sink;
  jyr_core::runtime::CancelToken token;
  auto n = (*fs)->download("/f", 0, sink, token);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(text(sink.bytes()), "genuine");
}

// The path is read from between the quotes of the reply. With none there, the login still succeeds
// and falls back to the root instead of guessing at the words.
TEST(FtpConnect, PwdWithoutQuotesGivesTheRoot) {
  FakeFtpServer server;
  server.set_pwd_reply("257 /home/anna is where you are");
  auto fs = connect_to(server);
  ASSERT_TRUE(fs);
  EXPECT_EQ(*(*fs)->home(), "/");
}

TEST(FtpConnect, AServerThatNeverGreetsTimesOutWithTheAddress) {
  FakeFtpServer server;
  server.set_greeting(std::nullopt);
  // The short limit keeps the test quick; the default of 5 s would be waited out in full.
  auto fs = connect_to(server, true, "anna", 300ms);
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error(), CoreError::connection(fmt::format("timed out connecting to 127.0.0.1:{}", server.port())));
}

TEST(FtpConnect, ImplicitFtpsWithAProxyFailsBeforeAnyTraffic) {
  FakeFtpServer server;
  // The proxy address is the fake server itself, so an attempt to reach either the proxy or the
  // target would raise its connection count.
  jyr_core::ProxyConfig proxy{jyr_core::ProxyKind::Socks5, "127.0.0.1", server.port(), std::nullopt};
  auto fs = ftp::connect(Protocol::FtpsImplicit, "127.0.0.1", server.port(), "anna", "secret", true, proxy,
                         std::nullopt, 5s);
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error(), CoreError::invalid("implicit FTPS cannot go through a proxy; use explicit FTPS"));
  EXPECT_EQ(server.connections(), 0);
}

TEST(FtpConnect, OtherProtocolsAreRefused) {
  auto fs = ftp::connect(Protocol::Sftp, "127.0.0.1", 21, "a", "b", true, std::nullopt, std::nullopt, 1s);
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error(), CoreError::invalid("not an FTP protocol"));
}

// Sent as it stands, this name would end the USER line and put DELE /x on the control connection
// as a command of its own. The check therefore has to come before connecting.
TEST(FtpConnect, ALineBreakInTheLoginIsRefusedBeforeAnythingIsSent) {
  FakeFtpServer server;
  auto fs = ftp::connect(Protocol::Ftp, "127.0.0.1", server.port(), "anna\r\nDELE /x", "secret", true,
                         std::nullopt, std::nullopt, 5s);
  ASSERT_FALSE(fs);
  EXPECT_EQ(fs.error().kind(), K::Invalid);
  EXPECT_EQ(server.connections(), 0);
}

// A plain LIST of vsftpd or proftpd leaves out names that begin with a dot: such a file could
// be overwritten by a rename that checked for it, and a Safe Net folder could not be found.
TEST(FtpListing, ListAsksForDotFilesAndAServerThatRefusesTheOptionGetsAPlainList) {
  auto after_pwd = [](const FakeFtpServer& server) {
    // commands_since includes the command it is given, so the first element is dropped. PWD must
    // have been sent, or there is no first element to step over.
    auto all = server.commands_since("PWD");
    return std::vector<std::string>(all.begin() + 1, all.end());
  };
  FakeFtpServer vsftpd_like;
  // Neither MLST nor MLSD is offered, which forces both stat and list through LIST.
  vsftpd_like.set_features(std::vector<std::string>{" SIZE"});
  vsftpd_like.set_listing("LIST", "/x", {"-rw-r--r-- 1 0 0 3 Jan 01 2020 .hidden"});
  auto fs = connect_to(vsftpd_like);
  ASSERT_TRUE(fs) << fs.error().display();
  auto seen = (*fs)->stat("/x/.hidden");
  // A stat has three outcomes: an error, a success holding nothing, and a success holding an
  // entry. The error may be read only if the Result failed, hence the choice in the message.
  ASSERT_TRUE(seen && *seen) << (seen ? "missing" : seen.error().display());
  EXPECT_THAT(after_pwd(vsftpd_like), ElementsAre("EPSV", "LIST -a /x"));

  FakeFtpServer no_options;
  no_options.set_features(std::vector<std::string>{" SIZE"});
  no_options.set_handler("LIST", [](FakeFtpServer::Session& s, const std::string& arg) {
    // Refuses any argument that starts with a dash, so "-a /y" fails and a bare "/y" is served.
    if (arg.rfind("-", 0) == 0) return s.reply("501 Unknown option");
    s.reply("150 Here it comes");
    if (!s.open_data()) return s.reply("425 no data connection");
    s.send_data("-rw-r--r-- 1 0 0 3 Jan 01 2020 a.txt\r\n");
    s.close_data();
    s.reply("226 Directory send OK");
  });
  auto plain = connect_to(no_options);
  ASSERT_TRUE(plain) << plain.error().display();
  for (const char* folder : {"/y", "/z"}) {
    auto entries = (*plain)->list(folder);
    ASSERT_TRUE(entries) << entries.error().display();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "a.txt");
  }
  // Folder /y costs two attempts: the option is refused, then the plain form works. For /z the
  // refusal is remembered and the plain form goes out at once. An EPSV precedes each attempt
  // because a data connection serves one listing.
  EXPECT_THAT(after_pwd(no_options), ElementsAre("EPSV", "LIST -a /y", "EPSV", "LIST /y", "EPSV", "LIST /z"));
}

// A server that offers MLST is asked for the facts of the one path on the control connection:
// no data connection and no listing of the folder, unless its answer settles nothing.
TEST(FtpStat, WithMlstAStatAsksForTheOnePathAndListsOnlyWhenTheAnswerSettlesNothing) {
  FakeFtpServer server;
  server.set_features(std::vector<std::string>{" MLST type*;size*;modify*;", " MLSD"});
  server.set_handler("MLST", [](FakeFtpServer::Session& s, const std::string& arg) {
    if (arg == "/d/a.txt") {
      s.reply("250-Listing /d/a.txt\n type=file;size=3;modify=20240101120000; /d/a.txt\n250 End");
    } else if (arg == "/d/sub") {
      s.reply("250-Listing /d/sub\n type=dir;modify=20240101120000; /d/sub\n250 End");
    } else if (arg == "/d/caf\xE9.txt") {
      // A name that is not UTF-8 is asked for by the server's own bytes.
      s.reply("250-Listing\n type=file;size=4; /d/caf\xE9.txt\n250 End");
    } else if (arg == "/d/named") {
      // The path the server names is not taken: the entry is the one asked for.
      s.reply("250-Listing\n type=file;size=9; /elsewhere/../../x\n250 End");
    } else if (arg == "/d/bare" || arg == "/d/odd") {
      s.reply("250 no facts");
    } else if (arg == "/d/locked") {
      s.reply("550 Permission denied");
    } else {
      s.reply("550 No such file or directory");
    }
  });
  // The listing holds odd and locked but not bare, so the fallback is seen both finding a name and
  // reporting one as missing.
  server.set_listing("MLSD", "/d", {"type=file;size=5; odd", "type=file;size=6; locked"});
  auto fs = connect_to(server);
  ASSERT_TRUE(fs) << fs.error().display();
  // Marks the end of the login, so the comparison below covers just the commands that the stats
  // sent.
  const auto before = server.commands().size();
  auto file = (*fs)->stat("/d/a.txt");
  ASSERT_TRUE(file && *file) << (file ? "missing" : file.error().display());
  EXPECT_EQ((*file)->kind, jyr_core::fs::EntryKind::File);
  EXPECT_EQ((*file)->size, 3u);
  EXPECT_EQ((*file)->path, "/d/a.txt");
  EXPECT_TRUE((*file)->modified);
  auto folder = (*fs)->stat("/d/sub");
  ASSERT_TRUE(folder && *folder);
  EXPECT_EQ((*folder)->kind, jyr_core::fs::EntryKind::Dir);
  auto named = (*fs)->stat("/d/named");
  ASSERT_TRUE(named && *named);
  EXPECT_EQ((*named)->path, "/d/named");
  EXPECT_EQ((*named)->size, 9u);
  auto missing = (*fs)->stat("/d/none.txt");
  ASSERT_TRUE(missing) << missing.error().display();
  // A 550 that says the file does not exist settles the question: the stat succeeds with no entry,
  // and no listing follows.
  EXPECT_FALSE(*missing);
  // The client's path holds the four characters \xE9 as text, while the command carries the single
  // byte 0xE9. The entry comes back with the escaped form, so the caller can use it for the next
  // call.
  auto latin1 = (*fs)->stat("/d/caf\\xE9.txt");
  ASSERT_TRUE(latin1 && *latin1) << (latin1 ? "missing" : latin1.error().display());
  EXPECT_EQ((*latin1)->path, "/d/caf\\xE9.txt");
  EXPECT_EQ((*latin1)->size, 4u);
  const auto all = server.commands();
  const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // No EPSV and no MLSD between them: all five answers came over the control connection.
  EXPECT_THAT(sent, ElementsAre("MLST /d/a.txt", "MLST /d/sub", "MLST /d/named", "MLST /d/none.txt",
                                "MLST /d/caf\xE9.txt"));
  // No facts, or a denial: the folder's listing answers.
  auto odd = (*fs)->stat("/d/odd");
  ASSERT_TRUE(odd && *odd);
  EXPECT_EQ((*odd)->size, 5u);
  auto locked = (*fs)->stat("/d/locked");
  ASSERT_TRUE(locked && *locked);
  EXPECT_EQ((*locked)->size, 6u);
  // Here MLST gave no facts and the listing lacks the name, which ends as missing and not as an
  // error.
  auto bare = (*fs)->stat("/d/bare");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(*bare);
  EXPECT_TRUE(has_prefix(server.commands(), "MLSD /d"));
}

// Without MLST, one listing of a folder answers the stats of its names for a while, and this
// connection's own writes into it are seen without listing it again; another client's change
// shows once that while is over, and a write elsewhere or a failed one lists again.
TEST(FtpStat, WithoutMlstOneListingAnswersAFolderJobsStatsAndFollowsItsOwnWrites) {
  auto manual = std::make_shared<jyr_core::runtime::ManualClock>();
  // With the clock held still, the listing's age changes only where the test advances it, so a
  // slow machine cannot make the kept listing expire early.
  jyr_core::runtime::ScopedClock clock(manual);
  FakeFtpServer server;
  server.set_features(std::vector<std::string>{" EPSV", " MFMT", " SIZE"});
  server.set_reply("MFMT", "213 Modify=20240101120000; /d/new.jyrpart");
  // Four is the length of the content uploaded below, so the scripted SIZE agrees with what was
  // sent.
  server.set_reply("SIZE", "213 4");
  server.set_listing("LIST", "/d", {"-rw-r--r-- 1 0 0 5 Jan 01 2020 a.txt", "drwxr-xr-x 2 0 0 0 Jan 01 2020 sub"});
  auto fs = connect_to(server);
  ASSERT_TRUE(fs) << fs.error().display();
  jyr_core::runtime::CancelToken token;
  const auto before = server.commands().size();
  auto sent = [&] {
    const auto all = server.commands();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };
  auto stat = [&](std::string_view path) -> std::optional<jyr_core::fs::Entry> {
    auto e = (*fs)->stat(path);
    // A failed stat is recorded as a test failure and then returned as empty, so the calls below
    // can treat an empty result as a missing name.
    EXPECT_TRUE(e) << path << ": " << e.error().display();
    return e ? *e : std::nullopt;
  };
  ASSERT_TRUE(stat("/d/a.txt"));
  EXPECT_EQ(stat("/d/a.txt")->size, 5u);
  EXPECT_EQ(stat("/d/sub")->kind, jyr_core::fs::EntryKind::Dir);
  EXPECT_FALSE(stat("/d/new.txt"));
  EXPECT_FALSE(stat("/d/new.jyrpart"));
  // Five stats, two of them for names that do not exist, cost one listing. A name absent from a
  // fresh listing is answered as missing without asking again.
  EXPECT_THAT(sent(), ElementsAre("EPSV", "LIST -a /d"));

  // A file's life as an upload job lives it: stored under a working name, checked, given its
  // time, renamed; then a folder made, a file and a folder removed.
  auto content = bytes("four");
  SpanReader reader(content);
  ASSERT_TRUE((*fs)->upload("/d/new.jyrpart", 0, reader, token));
  auto part = stat("/d/new.jyrpart");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size, 4u);
  EXPECT_EQ(part->path, "/d/new.jyrpart");
  // SIZE supplies the length but no time, so the time stays empty until set_modified gives one.
  EXPECT_FALSE(part->modified);
  // 1704110400 is 2024-01-01 12:00:00 UTC, which is the 20240101120000 in the expected MFMT
  // command.
  ASSERT_TRUE((*fs)->set_modified("/d/new.jyrpart", 1704110400));
  ASSERT_TRUE((*fs)->rename("/d/new.jyrpart", "/d/new.txt"));
  EXPECT_FALSE(stat("/d/new.jyrpart"));
  auto done = stat("/d/new.txt");
  ASSERT_TRUE(done);
  // The rename carries the known size and time over to the new name; nothing is asked of the
  // server for it.
  EXPECT_EQ(done->size, 4u);
  EXPECT_EQ(done->path, "/d/new.txt");
  EXPECT_EQ(done->modified, 1704110400);
  ASSERT_TRUE((*fs)->mkdir("/d/made"));
  EXPECT_EQ(stat("/d/made")->kind, jyr_core::fs::EntryKind::Dir);
  ASSERT_TRUE((*fs)->remove_file("/d/a.txt"));
  ASSERT_TRUE((*fs)->remove_dir("/d/sub"));
  EXPECT_FALSE(stat("/d/a.txt"));
  EXPECT_FALSE(stat("/d/sub"));
  // There is still a single LIST here. SIZE was sent once, for the first stat after the upload,
  // and the mkdir and removals were applied to the kept listing.
  EXPECT_THAT(sent(), ElementsAre("EPSV", "LIST -a /d", "EPSV", "STOR /d/new.jyrpart", "SIZE /d/new.jyrpart",
                                  "MFMT 20240101120000 /d/new.jyrpart",
                                  "RNFR /d/new.jyrpart", "RNTO /d/new.txt", "MKD /d/made", "DELE /d/a.txt", "RMD /d/sub"));

  // Another client's file shows once the listing is old enough.
  server.set_listing("LIST", "/d", {"-rw-r--r-- 1 0 0 7 Jan 01 2020 theirs.txt"});
  EXPECT_FALSE(stat("/d/theirs.txt"));
  // Advancing by exactly listing_fresh is enough: at that age the listing already counts as old.
  manual->advance(jyr_core::runtime::timings().listing_fresh);
  EXPECT_EQ(stat("/d/theirs.txt")->size, 7u);
  EXPECT_FALSE(stat("/d/new.txt"));
  const auto later = sent();
  // One listing from the start of the test and one after the clock moved. The stat of new.txt that
  // follows theirs.txt is answered from the second.
  EXPECT_EQ(std::count(later.begin(), later.end(), "LIST -a /d"), 2);

  // A write into another folder, which may be this one under another path, and a refused
  // write: the next stat lists again.
  auto more = bytes("x");
  SpanReader other(more);
  ASSERT_TRUE((*fs)->upload("/e/x", 0, other, token));
  EXPECT_TRUE(stat("/d/theirs.txt"));
  // After a refusal the client cannot tell what the folder holds, so the kept listing is dropped
  // instead of being edited.
  server.set_reply("DELE", "550 Permission denied");
  EXPECT_FALSE((*fs)->remove_file("/d/theirs.txt"));
  EXPECT_TRUE(stat("/d/theirs.txt"));
  const auto all = sent();
  // The two from before, one more after the upload to /e and one more after the refused DELE.
  EXPECT_EQ(std::count(all.begin(), all.end(), "LIST -a /d"), 4);
}

// A server that confirms a store (226) but keeps fewer bytes than it was sent: the stat after
// the upload, which the transfer's size check makes, asks the server and sees the shortfall.
// With SIZE that costs one command on the control connection per file and no new listing of
// the folder; without it the folder is listed again.
TEST(FtpStat, AfterAnUploadTheStatAsksTheServerWhatItKept) {
  // A server, clock and connection are made afresh for each round, so nothing learned with SIZE
  // can carry over to the round without it.
  for (const bool offers_size : {true, false}) {
    SCOPED_TRACE(offers_size ? "SIZE offered" : "no SIZE");
    auto manual = std::make_shared<jyr_core::runtime::ManualClock>();
    jyr_core::runtime::ScopedClock clock(manual);
    FakeFtpServer server;
    std::vector<std::string> features{" EPSV"};
    if (offers_size) features.push_back(" SIZE");
    server.set_features(features);
    // Keeps one byte less of every file whose name begins with "short".
    server.set_handler("STOR", [&server](FakeFtpServer::Session& s, const std::string& arg) {
      s.reply("150 Ok to send data");
      if (!s.open_data()) return s.reply("425 no data connection");
      std::string kept = s.receive_data();
      s.close_data();
      if (arg.rfind("/d/short", 0) == 0 && !kept.empty()) kept.pop_back();
      // Stores the shortened content, which is where the SIZE handler below gets its number, while
      // the 226 still reports success.
      server.add_file(arg, kept);
      s.reply("226 Transfer complete");
    });
    server.set_handler("SIZE", [&server](FakeFtpServer::Session& s, const std::string& arg) {
      auto f = server.file(arg);
      s.reply(f ? fmt::format("213 {}", f->size()) : "550 No such file");
    });
    server.set_listing("LIST", "/d", {"-rw-r--r-- 1 0 0 5 Jan 01 2020 a.txt"});
    auto fs = connect_to(server);
    ASSERT_TRUE(fs) << fs.error().display();
    jyr_core::runtime::CancelToken token;
    // Makes the client list /d before the mark is taken, so the counts below cover just what the
    // uploads cause.
    ASSERT_TRUE((*fs)->stat("/d/a.txt"));
    const auto before = server.commands().size();

    // What a listing made now would show (a server without SIZE is asked for one).
    std::vector<std::string> lines{"-rw-r--r-- 1 0 0 5 Jan 01 2020 a.txt"};
    auto content = bytes("four");
    for (const char* name : {"/d/one.jyrpart", "/d/two.jyrpart"}) {
      // substr(3) cuts off "/d/", as a listing line carries the bare name: "/d/one.jyrpart"
      // becomes "one.jyrpart".
      lines.push_back(fmt::format("-rw-r--r-- 1 0 0 4 Jan 01 2020 {}", std::string_view(name).substr(3)));
      // The listing has to be current before the stat, since in the round without SIZE the client
      // reads the new file's length from it.
      server.set_listing("LIST", "/d", lines);
      SpanReader reader(content);
      ASSERT_TRUE((*fs)->upload(name, 0, reader, token));
      auto e = (*fs)->stat(name);
      ASSERT_TRUE(e && *e) << name;
      EXPECT_EQ((*e)->size, 4u);
      // Once stated, the kept entry answers.
      EXPECT_EQ((*(*fs)->stat(name))->size, 4u);
    }
    lines.push_back("-rw-r--r-- 1 0 0 3 Jan 01 2020 short.jyrpart");
    server.set_listing("LIST", "/d", lines);
    SpanReader reader(content);
    ASSERT_TRUE((*fs)->upload("/d/short.jyrpart", 0, reader, token));
    auto shortened = (*fs)->stat("/d/short.jyrpart");
    ASSERT_TRUE(shortened && *shortened);
    // Four bytes were sent and three kept. An answer of 4 would mean the client had reported its
    // own count instead of the server's.
    EXPECT_EQ((*shortened)->size, 3u);

    const auto all = server.commands();
    const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    if (offers_size) {
      EXPECT_THAT(sent, ElementsAre("EPSV", "STOR /d/one.jyrpart", "SIZE /d/one.jyrpart", "EPSV", "STOR /d/two.jyrpart",
                                    "SIZE /d/two.jyrpart", "EPSV", "STOR /d/short.jyrpart", "SIZE /d/short.jyrpart"));
    } else {
      // Three uploads lead to three listings. The repeated stats of the first two files add none.
      EXPECT_EQ(std::count(sent.begin(), sent.end(), "LIST -a /d"), 3);
      EXPECT_THAT(sent, Not(Contains("SIZE /d/one.jyrpart")));
    }
  }
}

// Gives each test a logged-in passive connection to a server with the fake's default features,
// which include MLSD. Replies and handlers set in a test body take effect after the login.
class FtpFsOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = connect_to(server);
    // A fatal failure in SetUp keeps the test body from running, so the tests may use fs_ without
    // checking it.
    ASSERT_TRUE(fs) << fs.error().display();
    fs_ = *fs;
  }
  std::vector<std::string> since_login() {
    // The log is fetched once because both ends of the returned range must come from the same
    // vector. PWD is the last command of the login and has to be present for the step past it to
    // be valid.
    auto all = server.commands();
    auto pwd = std::find(all.begin(), all.end(), "PWD");
    return {pwd + 1, all.end()};
  }
  FakeFtpServer server;
  std::shared_ptr<ftp::FtpFs> fs_;
  jyr_core::runtime::CancelToken token;
};

TEST_F(FtpFsOps, AnMlsdRefusedForOneFolderFallsBackToList) {
  server.set_reply("MLSD", "550 MLSD not allowed here");
  server.set_listing("LIST", "/x", {"drwxr-xr-x 2 0 0 0 Jan 01 2020 sub"});
  auto entries = fs_->list("/x");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].kind, jyr_core::fs::EntryKind::Dir);
  // The refused MLSD had already been given a data connection, so the LIST needs an EPSV of its
  // own.
  EXPECT_THAT(since_login(), ElementsAre("EPSV", "MLSD /x", "EPSV", "LIST -a /x"));
}

TEST_F(FtpFsOps, MlsdListingIsReadAsMachineLines) {
  // The cdir line describes the folder itself and yields no entry. Fact names and values are read
  // without regard to case, and the fraction of a second is accepted. The name starts after the
  // first space, not after the last semicolon, or "a;b.txt" would become "b.txt".
  server.set_listing("MLSD", "/home", {"type=cdir; .", "Type=DIR;Size=0;Modify=20240101120000.123; Projects",
                                       "type=file;size=10;unix.mode=0644; a;b.txt"});
  auto entries = fs_->list("/home");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].path, "/home/Projects");
  EXPECT_EQ((*entries)[1].permissions, "rw-r--r--");
}

// The root has no parent whose listing could hold it, so the entry is made up locally as a folder
// without a time.
TEST_F(FtpFsOps, StatOfTheRootSendsNothing) {
  auto before = server.commands().size();
  auto e = fs_->stat("/");
  ASSERT_TRUE(e && *e);
  EXPECT_EQ((*e)->kind, jyr_core::fs::EntryKind::Dir);
  EXPECT_EQ((*e)->path, "/");
  EXPECT_EQ((*e)->modified, std::nullopt);
  EXPECT_EQ(server.commands().size(), before);
}

TEST_F(FtpFsOps, StatFindsTheNameInItsParentOrAnswersMissing) {
  server.set_listing("MLSD", "/d", {"type=file;size=3; a.txt"});
  auto found = fs_->stat("/d/a.txt");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->size, 3u);
  auto missing = fs_->stat("/d/b.txt");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// stat parses only the listing lines that hold the name: lines that hold it elsewhere (a longer
// name, a fact) must not answer for it.
TEST_F(FtpFsOps, StatAnswersForTheExactNameAmongLinesThatHoldIt) {
  // The first three lines all contain "a.txt", yet just the third has it as its full name. Its
  // type is dir, so the kind shows which line answered.
  server.set_listing("MLSD", "/d",
                     {"type=file;size=1; a.txt.jyrpart", "type=file;size=2; xa.txt", "type=dir;size=0; a.txt",
                      "type=file;size=4; other"});
  auto found = fs_->stat("/d/a.txt");
  ASSERT_TRUE(found && *found) << (found ? "missing" : found.error().display());
  EXPECT_EQ((*found)->kind, jyr_core::fs::EntryKind::Dir);
  EXPECT_EQ((*found)->path, "/d/a.txt");
  auto part = fs_->stat("/d/a.txt.jyrpart");
  ASSERT_TRUE(part && *part);
  EXPECT_EQ((*part)->size, 1u);
  // These words occur in the facts of the lines but are not the name of any entry.
  for (const char* only_in_facts : {"/d/file", "/d/size", "/d/type"}) {
    auto missing = fs_->stat(only_in_facts);
    ASSERT_TRUE(missing) << missing.error().display();
    EXPECT_FALSE(*missing) << only_in_facts;
  }
}

// Both cases carry code 550, so the text of the reply decides between missing and denied. MLSD and
// LIST are both scripted because a refused MLSD is followed by a LIST.
TEST_F(FtpFsOps, StatInAMissingFolderIsMissingButADeniedOneIsAnError) {
  server.set_reply("MLSD", "550 No such directory");
  server.set_reply("LIST", "550 No such directory");
  auto missing = fs_->stat("/nope/a");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);
  server.set_reply("MLSD", "550 Permission denied");
  server.set_reply("LIST", "550 Permission denied");
  auto denied = fs_->stat("/secret/a");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), CoreError::permission("Permission denied"));
}

TEST_F(FtpFsOps, ChmodSendsTheModeInOctal) {
  // 493 is 7 * 64 + 5 * 8 + 5, which is 755 in octal. Printing the number in decimal would ask for
  // a different mode.
  ASSERT_TRUE(fs_->chmod("/f", 493));
  EXPECT_THAT(since_login(), ElementsAre("SITE CHMOD 755 /f"));
  server.set_reply("SITE", "500 SITE not understood");
  auto refused = fs_->chmod("/f", 0644);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CoreError::storage("500 SITE not understood"));
}

TEST_F(FtpFsOps, UploadAtZeroStoresAndFurtherOnAppendsWithoutRest) {
  auto first = bytes("hello ");
  SpanReader a(first);
  ASSERT_EQ(*fs_->upload("/f", 0, a, token), 6u);
  auto rest = bytes("world");
  SpanReader b(rest);
  // The offset 1000 does not match the 6 bytes stored so far. Any offset above zero merely selects
  // APPE, and the server adds the data at the end of what it has.
  ASSERT_EQ(*fs_->upload("/f", 1000, b, token), 5u);
  EXPECT_EQ(server.file("/f"), "hello world");
  EXPECT_THAT(since_login(), ElementsAre("EPSV", "STOR /f", "EPSV", "APPE /f"));
}

TEST_F(FtpFsOps, DownloadAtZeroSendsNoRestAndFurtherOnRestarts) {
  server.add_file("/f", "0123456789");
  BytesWriter whole;
  ASSERT_EQ(*fs_->download("/f", 0, whole, token), 10u);
  BytesWriter tail;
  // Starting at 6 of 10 bytes leaves 4. The count returned is what this call transferred, not the
  // position reached in the file.
  ASSERT_EQ(*fs_->download("/f", 6, tail, token), 4u);
  EXPECT_EQ(text(tail.bytes()), "6789");
  // REST goes out before the data connection is set up, and the download from zero sends none.
  EXPECT_THAT(since_login(), ElementsAre("EPSV", "RETR /f", "REST 6", "EPSV", "RETR /f"));
}

TEST_F(FtpFsOps, AFailingFinalReplyFailsTheDownloadThoughAllDataArrived) {
  server.set_handler("RETR", [](FakeFtpServer::Session& s, const std::string&) {
    s.reply("150 go");
    s.open_data();
    s.send_data("abc");
    s.close_data();
    // The data ends cleanly before this reply, so the final reply is the one sign that the file
    // may be incomplete. It was read in full, which is why the connection stays usable.
    s.reply("451 local error in processing");
  });
  BytesWriter sink;
  auto n = fs_->download("/f", 0, sink, token);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), CoreError::transfer("451 local error in processing"));
  EXPECT_TRUE(fs_->is_alive());
}

TEST_F(FtpFsOps, APreviewReadKeepsItsBytesWhenTheServerComplainsAboutTheEarlyClose) {
  server.set_handler("RETR", [](FakeFtpServer::Session& s, const std::string&) {
    s.reply("150 go");
    s.open_data();
    // More than the 4096 bytes asked for, so the client closes the data connection early and the
    // 426 is the expected consequence. It is logged and not returned.
    s.send_data(std::string(10000, 'x'));
    s.close_data();
    s.reply("426 Failure writing network stream.");
  });
  jyr_core::log::ScopedCapture capture;
  auto got = fs_->read_range("/big", 0, 4096);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->size(), 4096u);
  bool logged = false;
  for (const auto& r : capture.sink().records()) {
    if (r.message == "ftp: preview read stopped early: transfer error: 426 Failure writing network stream.") logged = true;
  }
  EXPECT_TRUE(logged);
  // The connection is in step: the next command gets its own reply.
  EXPECT_TRUE(fs_->mkdir("/new"));
}

TEST_F(FtpFsOps, AReadRangeOfZeroSendsNothing) {
  auto before = server.commands().size();
  auto got = fs_->read_range("/f", 5, 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_EQ(server.commands().size(), before);
}

TEST_F(FtpFsOps, RenameSendsRnfrThenRntoAndStopsWhenRnfrFails) {
  server.add_file("/a", "x");
  ASSERT_TRUE(fs_->rename("/a", "/b"));
  EXPECT_EQ(server.file("/b"), "x");
  server.set_reply("RNFR", "550 No such file");
  auto r = fs_->rename("/zz", "/yy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::NotFound);
  // No RNTO follows the refused RNFR, since there is no source name for it to act on.
  EXPECT_THAT(since_login(), ElementsAre("RNFR /a", "RNTO /b", "RNFR /zz"));
}

// 553 becomes a storage error and 452 a transfer error, both with the full reply text. A 550 about
// permission becomes a permission error with the code removed.
TEST_F(FtpFsOps, RepliesMapToTheirErrors) {
  server.set_reply("MKD", "553 Could not create file.");
  EXPECT_EQ(fs_->mkdir("/a").error(), CoreError::storage("553 Could not create file."));
  server.set_reply("DELE", "452 Insufficient storage");
  EXPECT_EQ(fs_->remove_file("/a").error(), CoreError::transfer("452 Insufficient storage"));
  server.set_reply("RMD", "550 Permission denied");
  EXPECT_EQ(fs_->remove_dir("/a").error(), CoreError::permission("Permission denied"));
}

TEST_F(FtpFsOps, ANameWithALineBreakNeverReachesTheServer) {
  auto before = server.commands();
  // The explicit length 4 keeps the NUL inside the string; built from the literal alone it would
  // end after "/a".
  for (std::string bad : {std::string("/a\r\nDELE /b"), std::string("/a\nb"), std::string("/a\0b", 4)}) {
    EXPECT_EQ(fs_->mkdir(bad).error().kind(), K::Invalid);
    EXPECT_EQ(fs_->remove_file(bad).error().kind(), K::Invalid);
    EXPECT_EQ(fs_->rename("/ok", bad).error().kind(), K::Invalid);
    EXPECT_EQ(fs_->chmod(bad, 0644).error().kind(), K::Invalid);
    EXPECT_EQ(fs_->list(bad).error().kind(), K::Invalid);
    BytesWriter sink;
    // The offset of 5 matters: such a download sends REST first, so this also proves that the path
    // is checked before that command.
    EXPECT_EQ(fs_->download(bad, 5, sink, token).error().kind(), K::Invalid);
    auto data = bytes("x");
    SpanReader src(data);
    EXPECT_EQ(fs_->upload(bad, 0, src, token).error().kind(), K::Invalid);
  }
  EXPECT_EQ(server.commands(), before);
}

TEST_F(FtpFsOps, CloseSendsQuitAndSucceedsOnADroppedConnection) {
  ASSERT_TRUE(fs_->close());
  EXPECT_EQ(server.commands().back(), "QUIT");
  // After close a command fails locally with a fixed message instead of trying the socket.
  EXPECT_EQ(fs_->mkdir("/x").error(), CoreError::connection("the connection is closed"));

  auto other = connect_to(server);
  ASSERT_TRUE(other);
  // The server goes away: the next command fails as a connection error and close still succeeds.
  server.set_handler("MKD", [](FakeFtpServer::Session& s, const std::string&) { s.drop(); });
  auto r = (*other)->mkdir("/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Connection);
  EXPECT_FALSE((*other)->is_alive());
  EXPECT_TRUE((*other)->close());
}

// A RETR that sends data until the client goes away, then answers late: the 426 of the transfer
// and the 226 of ABOR arrive after the client broke off.
void slow_retr(FakeFtpServer::Session& s, const std::string&) {
  s.reply("150 go");
  s.open_data();
  // Far more than the sink needs to see before it cancels, so the client breaks off in the middle
  // of the transfer.
  s.send_data(std::string(300000, 'x'));
  // Waiting here delays both replies until after the client's ABOR, which makes them stale by the
  // time they arrive.
  auto abor = s.read_command();  // the client's ABOR
  s.close_data();
  s.reply("426 Connection closed; transfer aborted.");
  if (abor && *abor == "ABOR") s.reply("226 ABOR successful");
}

// Cancels the token once the sink has seen some bytes.
class CancellingSink final : public jyr_core::fs::ByteWriter {
 public:
  // The token is kept by value. Cancelling this copy also cancels the one passed to the transfer,
  // as the tests rely on.
  explicit CancellingSink(const jyr_core::runtime::CancelToken& t) : token_(t) {}
  jyr_core::Result<void> write_all(std::span<const std::uint8_t> data) override {
    got_ += data.size();
    token_.cancel();
    // Reports success, so the transfer has to notice the token itself and cannot mistake the
    // cancellation for a failed write.
    return {};
  }
  std::size_t got_ = 0;

 private:
  jyr_core::runtime::CancelToken token_;
};

TEST_F(FtpFsOps, ACancelledDownloadDrainsTheStaleRepliesSoTheNextCommandGetsItsOwn) {
  server.set_handler("RETR", slow_retr);
  CancellingSink sink(token);
  auto n = fs_->download("/big", 0, sink, token);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), CoreError::cancelled());
  EXPECT_TRUE(fs_->is_alive());
  // The MKD must not take the late 226 for its answer: a refused MKD shows which reply it read.
  server.set_reply("MKD", "553 Could not create file.");
  auto r = fs_->mkdir("/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::storage("553 Could not create file."));
  // NOOP follows ABOR to mark where the stale replies end: once its answer has been read, the next
  // reply belongs to the next command.
  EXPECT_THAT(server.commands_since("RETR"), ElementsAre("RETR /big", "ABOR", "NOOP", "MKD /x"));
}

// Hands out a chunk, then cancels the token and keeps handing out more.
class CancellingSource final : public jyr_core::fs::ByteReader {
 public:
  explicit CancellingSource(const jyr_core::runtime::CancelToken& t) : token_(t) {}
  jyr_core::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // The counter is compared before it is raised, so the first read passes and the second
    // cancels. A full buffer is returned each time and the end of input is never reported, so an
    // upload that missed the token would not finish.
    if (reads_++ == 1) token_.cancel();
    std::fill(buf.begin(), buf.end(), std::uint8_t{'u'});
    return buf.size();
  }

 private:
  jyr_core::runtime::CancelToken token_;
  int reads_ = 0;
};

// The same drain as for a download, from the sending side. MKD is given a refusal because a
// success could not be told apart from a late 226.
TEST_F(FtpFsOps, ACancelledUploadIsCancelledAndTheConnectionStaysInStep) {
  CancellingSource source(token);
  auto n = fs_->upload("/up", 0, source, token);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), CoreError::cancelled());
  EXPECT_TRUE(fs_->is_alive());
  server.set_reply("MKD", "553 Could not create file.");
  EXPECT_EQ(fs_->mkdir("/x").error(), CoreError::storage("553 Could not create file."));
  EXPECT_THAT(server.commands_since("STOR"), ElementsAre("STOR /up", "ABOR", "NOOP", "MKD /x"));
}

// Fails on the first write, with an error that nothing on the FTP side produces, so the test can
// tell whose error came back.
class FailingSink final : public jyr_core::fs::ByteWriter {
 public:
  jyr_core::Result<void> write_all(std::span<const std::uint8_t>) override {
    return jyr_core::fail(CoreError::io(jyr_core::IoKind::StorageFull, "disk full"));
  }
};

TEST_F(FtpFsOps, AFailingSinkIsReportedAsItselfAndTheConnectionStaysInStep) {
  server.set_handler("RETR", slow_retr);
  FailingSink sink;
  auto n = fs_->download("/big", 0, sink, token);
  ASSERT_FALSE(n);
  // The client also aborts here and reads a 426, but the disk error is the cause and must not be
  // replaced by the server's reply or by a cancellation.
  EXPECT_EQ(n.error(), CoreError::io(jyr_core::IoKind::StorageFull, "disk full"));
  EXPECT_TRUE(fs_->mkdir("/x"));
  EXPECT_EQ(server.commands().back(), "MKD /x");
}

TEST_F(FtpFsOps, AServerThatDoesNotComeBackInStepAfterAnAbortMarksTheBackendDead) {
  // Copies the current timings and changes one of them. ScopedTimings holds the change for the
  // length of the test.
  jyr_core::runtime::Timings t = jyr_core::runtime::timings();
  t.ftp_abort_drain = 200ms;
  jyr_core::runtime::ScopedTimings scoped(t);
  server.set_handler("RETR", [](FakeFtpServer::Session& s, const std::string&) {
    s.reply("150 go");
    s.open_data();
    s.send_data(std::string(300000, 'x'));
    // Neither ABOR nor NOOP gets an answer.
    s.read_command();
    s.read_command();
  });
  CancellingSink sink(token);
  auto n = fs_->download("/big", 0, sink, token);
  ASSERT_FALSE(n);
  // The caller still sees the cancellation it asked for. The loss of the connection shows in
  // is_alive and in the next command, because a late reply could otherwise be taken for that
  // command's answer.
  EXPECT_EQ(n.error(), CoreError::cancelled());
  EXPECT_FALSE(fs_->is_alive());
  auto r = fs_->mkdir("/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Connection);
}

TEST(FtpIdle, AServerThatStopsAnsweringIsCutOffAfterTheIdleTimeOut) {
  jyr_core::runtime::Timings t = jyr_core::runtime::timings();
  t.ftp_idle_timeout = 200ms;
  jyr_core::runtime::ScopedTimings scoped(t);
  FakeFtpServer server;
  auto fs = connect_to(server);
  ASSERT_TRUE(fs);
  // Waits for a further command instead of replying, so the control connection stays open but
  // silent. Set after the login, which still has to get its answers.
  server.set_handler("MKD", [](FakeFtpServer::Session& s, const std::string&) { s.read_command(); });
  auto r = (*fs)->mkdir("/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Connection);
  EXPECT_FALSE((*fs)->is_alive());
}

TEST(FtpIdle, AStalledDataConnectionIsCutOffAfterTheIdleTimeOut) {
  jyr_core::runtime::Timings t = jyr_core::runtime::timings();
  t.ftp_idle_timeout = 200ms;
  // Shortened as well, because giving up on the stalled data is followed by an abort that has its
  // own limit.
  t.ftp_abort_drain = 200ms;
  jyr_core::runtime::ScopedTimings scoped(t);
  FakeFtpServer server;
  jyr_core::runtime::CancelToken token;
  auto fs = connect_to(server);
  ASSERT_TRUE(fs);
  server.set_handler("RETR", [](FakeFtpServer::Session& s, const std::string&) {
    s.reply("150 go");
    s.open_data();
    s.send_data("abc");
    s.read_command();  // the data stays open and silent until the client gives up
    s.close_data();
    s.reply("426 aborted");
    s.reply("226 ABOR ok");
  });
  BytesWriter sink;
  auto n = (*fs)->download("/f", 0, sink, token);
  ASSERT_FALSE(n);
  // A stall is reported as a connection error and not as a cancellation, since the token was not
  // touched.
  EXPECT_EQ(n.error().kind(), K::Connection);
  // The bytes that arrived before the stall have already been written to the sink and are not
  // taken back.
  EXPECT_EQ(text(sink.bytes()), "abc");
}

}  // namespace
