/*
 * Checks how a site manager XML export becomes a list of Profile values, together with the text
 * helpers underneath: tag lookup, remote path decoding and entity decoding. Tests feed in either
 * whole fixture files or a few child elements wrapped in one minimal server block, then compare
 * fields of the resulting profiles. Small case tables cover protocol, port, login and path
 * variants, while other tests use damaged, empty or cut-off input. No test changes shared state,
 * so they can run in any order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/sites/import.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace jyr_core;
namespace import = jyr_transfer_lib::import;

// The path starts at the JYR_SOURCE_DIR macro, so fixtures are found without relying on the
// directory the test is run from.
std::string fixture(const std::string& name) {
  return jyr_test::read_file(std::string(JYR_SOURCE_DIR) + "/tests/desktop/import/" + name);
}

// A failed parse records a non-fatal failure and yields an empty list. Callers that index the
// result therefore have to assert its size first. The error is read only when there is no value.
std::vector<Profile> parse_ok(std::string_view xml) {
  auto r = import::parse_site_manager_xml(xml);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : std::vector<Profile>{};
}

// One server block with the given children.
std::string server(const std::string& children) {
  // The children go in unescaped and directly before the closing tag, so a caller can pass broken
  // markup or end with loose text that becomes the site's trailing text.
  return "<?xml version=\"1.0\"?><FileZilla3><Servers><Server>" + children + "</Server></Servers></FileZilla3>";
}

Profile one(const std::string& children) {
  auto list = parse_ok(server(children));
  EXPECT_EQ(list.size(), 1u);
  // Calling front() on an empty vector is undefined, and the EXPECT above does not stop the
  // function, so a default Profile stands in and the test goes on to report its own mismatches.
  return list.empty() ? Profile{} : list.front();
}

TEST(SiteManagerXml, CurrentExportWithFoldersProtocolsAndLogins) {
  auto list = parse_ok(fixture("sitemanager_current.xml"));
  // Fatal on purpose: the indexes 0 to 5 below would read past the end of a shorter list.
  ASSERT_EQ(list.size(), 6u);
  for (const auto& p : list) {
    EXPECT_EQ(p.id, "");
    EXPECT_EQ(p.folder, std::optional<std::string>("Imported from FileZilla"));
    EXPECT_FALSE(p.favorite);
    EXPECT_FALSE(p.managed);
    EXPECT_EQ(p.keep_deleted_days, 0u);
    // These settings have no counterpart taken from the export, so a single one being set fails
    // the check for that profile.
    EXPECT_FALSE(p.proxy || p.jump || p.region || p.web_url || p.web_root || p.versions_path);
  }

  const Profile& a = list[0];
  EXPECT_EQ(a.name, "Client A & Sons");
  EXPECT_EQ(a.protocol, Protocol::Sftp);
  EXPECT_EQ(a.host, "sftp.client-a.example");
  EXPECT_EQ(a.port, 2222);
  EXPECT_EQ(a.username, "deploy");
  // Only the login mode is carried over here; the test after this one checks that the password
  // text itself is not.
  EXPECT_EQ(a.auth, AuthMode(auth_mode::Password{}));
  EXPECT_EQ(a.remote_path, std::optional<std::string>("/home/résumé/データ"));
  EXPECT_EQ(a.local_path, std::optional<std::string>("C:\\Users\\Ana\\Sites\\R&D"));
  EXPECT_EQ(a.passive_mode, std::optional<bool>(true));
  EXPECT_EQ(a.notes, std::optional<std::string>("Production <main> server, ask \"Pat\" first"));

  const Profile& b = list[1];  // nested two folders deep
  EXPECT_EQ(b.name, "Old shop");
  EXPECT_EQ(b.protocol, Protocol::Ftps);
  EXPECT_EQ(b.port, 21);
  EXPECT_EQ(b.auth, AuthMode(auth_mode::Ask{}));
  EXPECT_EQ(b.passive_mode, std::optional<bool>(false));
  EXPECT_EQ(b.remote_path, std::optional<std::string>("/"));
  EXPECT_FALSE(b.notes);
  EXPECT_FALSE(b.local_path);

  const Profile& c = list[2];
  EXPECT_EQ(c.name, "Mirror");
  EXPECT_EQ(c.protocol, Protocol::Ftp);
  EXPECT_EQ(c.auth, AuthMode(auth_mode::Anonymous{}));
  EXPECT_EQ(c.username, "") << "anonymous logins drop the user name";
  EXPECT_EQ(c.remote_path, std::optional<std::string>("/pub"));

  const Profile& d = list[3];
  EXPECT_EQ(d.name, "Build box");
  EXPECT_EQ(d.auth, AuthMode(auth_mode::KeyFile{"/home/ana/.ssh/id_ed25519"}));
  EXPECT_FALSE(d.remote_path) << "self-closing RemoteDir";

  const Profile& e = list[4];
  EXPECT_EQ(e.name, "Payroll");
  EXPECT_EQ(e.protocol, Protocol::FtpsImplicit);
  EXPECT_EQ(e.port, 990);
  EXPECT_EQ(e.auth, AuthMode(auth_mode::Ask{})) << "interactive logins ask";
  EXPECT_EQ(e.remote_path, std::optional<std::string>("/exports"));

  const Profile& f = list[5];
  EXPECT_EQ(f.name, "files.example.org") << "an empty Name element falls back to the host";
  EXPECT_EQ(f.protocol, Protocol::Ftp);
  EXPECT_EQ(f.port, 2121);
  EXPECT_EQ(f.username, "o'brien");
  EXPECT_EQ(f.auth, AuthMode(auth_mode::Password{})) << "account logins use the password";
}

TEST(SiteManagerXml, NoPasswordIsRead) {
  for (const char* file : {"sitemanager_current.xml", "sitemanager_old.xml"}) {
    // The string from fixture() lives only until the parse returns, which is enough because
    // Profile keeps its texts as strings of its own.
    for (const auto& p : parse_ok(fixture(file))) {
      // Searching the whole serialized profile, rather than one field, makes a password text fail
      // the test in whichever serialized field it ends up.
      std::string all = p.serialize_json();
      for (const char* secret : {"czWoozW1MAEhzYBejLPsrb", "s3cr3t-sftp-pass", "Z3Xvj3HMUOaueYGkHB3iwej", "guest@example.org",
                                 "YWAxp9HnqM6vIMFou02aQM", "account-password", "plain-old-secret", "another-old-secret"})
        EXPECT_EQ(all.find(secret), std::string::npos) << file << ": " << secret;
    }
  }
}

TEST(SiteManagerXml, OldExportNamesSitesByTrailingText) {
  auto list = parse_ok(fixture("sitemanager_old.xml"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "Company site");
  EXPECT_EQ(list[0].protocol, Protocol::Ftp);
  EXPECT_EQ(list[0].remote_path, std::optional<std::string>("/htdocs"));
  EXPECT_FALSE(list[0].notes) << "empty Comments";
  EXPECT_FALSE(list[0].local_path) << "empty LocalDir";
  EXPECT_EQ(list[1].name, "Tom & Jerry");
  EXPECT_EQ(list[1].protocol, Protocol::Sftp);
  EXPECT_EQ(list[1].notes, std::optional<std::string>("Tom & Jerry's box"));
  EXPECT_EQ(list[1].local_path, std::optional<std::string>("/home/tom/www"));
  EXPECT_FALSE(list[1].remote_path) << "empty RemoteDir has no start folder";
  EXPECT_EQ(list[2].name, "backup.example.net") << "no trailing text: the host";
  EXPECT_EQ(list[2].auth, AuthMode(auth_mode::Ask{}));
}

TEST(SiteManagerXml, NameElementWinsOverTrailingText) {
  // The name is chosen in the order Name element, trailing text, host. A Name holding only blanks
  // counts as empty, so the second case moves on to the trailing text.
  EXPECT_EQ(one("<Host>h.example</Host><Name>From element</Name><SyncBrowsing>0</SyncBrowsing>Trailing").name,
            "From element");
  EXPECT_EQ(one("<Host>h.example</Host><Name>  </Name><SyncBrowsing>0</SyncBrowsing>Trailing").name, "Trailing");
}

TEST(SiteManagerXml, OnlyTextAfterTheLastChildNamesTheSite) {
  // Text before the first child is no trailing text, and nothing follows the closing Host tag, so
  // the host is used.
  EXPECT_EQ(one("Leading text<Host>h.example</Host>").name, "h.example");
  // "Between" is followed by another element and is ignored. The last piece is trimmed and its
  // entity decoded, giving "Last & one".
  EXPECT_EQ(one("<Host>h.example</Host>Between<Port>21</Port> Last &amp; one ").name, "Last & one");
  // The end of a CDATA section acts like the end of a tag here: only what follows its closing
  // bracket, "one ", is left to be trimmed and used.
  EXPECT_EQ(one("<Host>h.example</Host><Port>21</Port><![CDATA[ Last & ]]>one ").name, "one");
}

TEST(SiteManagerXml, BlocksAreFoundByAPlainScan) {
  // Damaged or hand-edited files: every whole block counts, whatever the markup around it.
  struct Case {
    const char* name;
    std::string text;
    // Hosts in file order. In the unclosed case the first block reaches the only closing tag and
    // so contains both Host elements; the first one wins, which gives "a" and loses "b".
    std::vector<std::string> hosts;
  } cases[] = {
      {"stray < in a comment", "<Servers><Server><Host>a</Host><Comments>x < y</Comments></Server>"
                               "<Server><Host>b</Host></Server></Servers>", {"a", "b"}},
      {"junk between blocks", "<Server><Host>a</Host></Server><<< junk &&& <Server><Host>b</Host></Server>", {"a", "b"}},
      {"misspelt closing tag of a folder", "<Folder><Server><Host>a</Host></Server></Sever><Server><Host>b</Host></Server>",
       {"a", "b"}},
      {"block inside an XML comment", "<!-- <Server><Host>old</Host></Server> --><Server><Host>b</Host></Server>",
       {"old", "b"}},
      {"tag with attributes is not a block", "<Server id=\"1\"><Host>a</Host></Server><Server><Host>b</Host></Server>",
       {"b"}},
      {"unclosed block runs to the next closing tag", "<Server><Host>a</Host><Server><Host>b</Host></Server>", {"a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> hosts;
    for (const auto& p : parse_ok(c.text)) hosts.push_back(p.host);
    // Comparing whole vectors checks the count and the order of the blocks as well as their hosts.
    EXPECT_EQ(hosts, c.hosts) << c.name;
  }
}

TEST(SiteManagerXml, TagText) {
  struct Case {
    const char* block;
    const char* name;
    // No value means that the element is absent, self-closing or never closed. Text that is found
    // comes back trimmed but still escaped, so " a&amp;b " gives "a&amp;b", and nested markup or
    // CDATA is kept as written. Callers have to decode entities themselves.
    std::optional<std::string> text;
  } cases[] = {
      {"<Host> a&amp;b </Host>", "Host", "a&amp;b"},
      {"<Host/>", "Host", std::nullopt},
      {"<Host>a", "Host", std::nullopt},
      {"<Host", "Host", std::nullopt},
      {"<HostName>x</Host>", "Host", "x"},  // the name matches as a prefix
      {"<Comments><![CDATA[a & b]]></Comments>", "Comments", "<![CDATA[a & b]]>"},
      {"<Comments>see <b>bold</b> x</Comments>", "Comments", "see <b>bold</b> x"},
      {"<User>u</User><User>v</User>", "User", "u"},
      {"", "Host", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(import::tag_text(c.block, c.name), c.text) << c.block;
}

TEST(SiteManagerXml, HostEntityStaysInNameTakenFromIt) {
  // The line break and spaces after the Host element are blank, so the name falls back to the
  // host. That fallback uses the text before entity decoding, whereas the host field is decoded.
  Profile p = one("<Host>a&amp;b.example</Host>\n  ");
  EXPECT_EQ(p.host, "a&b.example");
  EXPECT_EQ(p.name, "a&amp;b.example");
}

TEST(SiteManagerXml, ProtocolAndPortTables) {
  struct Case {
    const char* children;
    Protocol protocol;
    // Without a usable Port the protocol decides: 22 for Sftp, 990 for FtpsImplicit and 21 for the
    // other two. The whole text must be a number that fits 16 bits, so "22a" and 70000 fall back
    // to the default, while "+2200" and 0 are taken as given.
    std::uint16_t port;
  } cases[] = {
      {"<Protocol>1</Protocol>", Protocol::Sftp, 22},
      {"<Protocol>3</Protocol>", Protocol::FtpsImplicit, 990},
      {"<Protocol>4</Protocol>", Protocol::Ftps, 21},
      {"<Protocol>0</Protocol>", Protocol::Ftp, 21},
      {"<Protocol>6</Protocol>", Protocol::Ftp, 21},
      {"", Protocol::Ftp, 21},
      {"<Protocol> 1 </Protocol>", Protocol::Sftp, 22},
      {"<Protocol>1</Protocol><Port>+2200</Port>", Protocol::Sftp, 2200},
      {"<Protocol>1</Protocol><Port>70000</Port>", Protocol::Sftp, 22},
      {"<Protocol>1</Protocol><Port>22a</Port>", Protocol::Sftp, 22},
      {"<Protocol>1</Protocol><Port>-</Port>", Protocol::Sftp, 22},
      {"<Protocol>1</Protocol><Port>+</Port>", Protocol::Sftp, 22},
      {"<Protocol>1</Protocol><Port></Port>", Protocol::Sftp, 22},
      {"<Protocol>3</Protocol><Port>0</Port>", Protocol::FtpsImplicit, 0},
      {"<Port>65535</Port>", Protocol::Ftp, 65535},
  };
  for (const auto& c : cases) {
    Profile p = one(std::string("<Host>h</Host>") + c.children);
    EXPECT_EQ(p.protocol, c.protocol) << c.children;
    EXPECT_EQ(p.port, c.port) << c.children;
  }
}

TEST(SiteManagerXml, LoginTable) {
  struct Case {
    const char* children;
    // Codes 2 and 3 both ask at login, and a missing Logontype counts as a password login. Code 5
    // without a Keyfile still selects KeyFile, with an empty path.
    AuthMode auth;
    const char* user;
  } cases[] = {
      {"<User>bob</User><Logontype>0</Logontype>", auth_mode::Anonymous{}, ""},
      {"<User>bob</User><Logontype>1</Logontype>", auth_mode::Password{}, "bob"},
      {"<User>bob</User><Logontype>2</Logontype>", auth_mode::Ask{}, "bob"},
      {"<User>bob</User><Logontype>3</Logontype>", auth_mode::Ask{}, "bob"},
      {"<User>bob</User><Logontype>4</Logontype>", auth_mode::Password{}, "bob"},
      {"<User>bob</User>", auth_mode::Password{}, "bob"},
      {"<User>bob</User><Logontype>5</Logontype><Keyfile>/k/id&amp;1</Keyfile>", auth_mode::KeyFile{"/k/id&1"}, "bob"},
      {"<User>bob</User><Logontype>5</Logontype>", auth_mode::KeyFile{""}, "bob"},
      {"<Logontype>1</Logontype>", auth_mode::Password{}, ""},
      {"<User>D&amp;G</User>", auth_mode::Password{}, "D&G"},
  };
  for (const auto& c : cases) {
    Profile p = one(std::string("<Host>h</Host>") + c.children);
    EXPECT_EQ(p.auth, c.auth) << c.children;
    // Code 0 clears the user name even though the block has one; the other codes keep it, with
    // entities decoded.
    EXPECT_EQ(p.username, c.user) << c.children;
  }
}

TEST(SiteManagerXml, PassiveModeAndOptionalTexts) {
  EXPECT_EQ(one("<Host>h</Host><PasvMode>MODE_ACTIVE</PasvMode>").passive_mode, std::optional<bool>(false));
  // MODE_DEFAULT counts as passive, as does an empty text; only a missing element leaves the
  // setting without a value.
  EXPECT_EQ(one("<Host>h</Host><PasvMode>MODE_DEFAULT</PasvMode>").passive_mode, std::optional<bool>(true));
  EXPECT_EQ(one("<Host>h</Host>").passive_mode, std::nullopt);
  // An empty pair is an element with the empty text (passive); a self-closing one is absent.
  EXPECT_EQ(one("<Host>h</Host><PasvMode></PasvMode>").passive_mode, std::optional<bool>(true));
  // A "/>" inside a quoted attribute value does not make the element self-closing, so it still
  // counts as present.
  EXPECT_EQ(one("<Host>h</Host><PasvMode a=\"/>\"></PasvMode>").passive_mode, std::optional<bool>(true));
  EXPECT_EQ(one("<Host>h</Host><PasvMode/>").passive_mode, std::nullopt);
  EXPECT_EQ(one("<Host>h</Host><PasvMode />").passive_mode, std::nullopt);
  // Unlike PasvMode, notes and local path treat an empty pair the same as a self-closing element:
  // both leave the field without a value.
  Profile p = one("<Host>h</Host><Comments/><LocalDir></LocalDir>");
  EXPECT_FALSE(p.notes);
  EXPECT_FALSE(p.local_path);
  // Only the outer blanks are trimmed; the line break inside the text survives.
  EXPECT_EQ(one("<Host>h</Host><Comments>  line one\nline two  </Comments>").notes,
            std::optional<std::string>("line one\nline two"));
}

TEST(SiteManagerXml, NumericReferencesStayAsWritten) {
  // The numeric reference passes through untouched, while "&amp;lt;" loses one level of escaping
  // and becomes "&lt;", not "<".
  EXPECT_EQ(one("<Host>h</Host><Comments>caf&#233; &amp;lt;</Comments>").notes,
            std::optional<std::string>("caf&#233; &lt;"));
}

TEST(SiteManagerXml, ServersWithoutHostAreSkipped) {
  // A block without a Host is left out without failing the import, as long as another server
  // remains.
  auto list = parse_ok("<Servers><Server><User>x</User></Server><Server><Host>b</Host></Server></Servers>");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].host, "b");
  for (const char* text : {"<Servers><Server><User>x</User></Server><Server><Host/></Server></Servers>",
                           "<FileZilla3><Servers/></FileZilla3>", "<not-xml", "  <", ""}) {
    // Calls the parser directly, since parse_ok would record a failure for the error expected
    // here.
    auto r = import::parse_site_manager_xml(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), CoreError::invalid("no servers found in the FileZilla export")) << text;
  }
}

TEST(SiteManagerXml, EmptyHostStillCountsAsAServer) {
  // The save step refuses the site later; here it is a server all the same.
  auto list = parse_ok("<Servers><Server><Host></Host><Port>21</Port></Server></Servers>");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].host, "");
  EXPECT_EQ(list[0].name, "");
}

TEST(SiteManagerXml, CutOffFileKeepsServersClosedBeforeTheCut) {
  auto list = parse_ok(fixture("sitemanager_truncated.xml"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Client A & Sons");

  std::string full = fixture("sitemanager_current.xml");
  // The 9 is the length of "</Server>", so the cut falls just behind the last whole block. The
  // search cannot stop at "</Servers>", where an "s" stands in place of the ">".
  std::string cut = full.substr(0, full.rfind("</Server>") + 9);  // the closing tags of the lists are missing
  EXPECT_EQ(parse_ok(cut).size(), 6u);
  std::string in_folder = "<FileZilla3><Servers><Folder>F<Server><Host>a</Host></Server>";
  EXPECT_EQ(parse_ok(in_folder).size(), 1u);
  // The second block has no closing tag, so it is dropped although its Host element is complete.
  std::string unclosed = "<FileZilla3><Servers><Server><Host>a</Host></Server><Server><Host>b</Host>";
  auto two = parse_ok(unclosed);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].host, "a");
}

TEST(SiteManagerXml, DecodeRemoteDir) {
  struct Case {
    const char* in;
    // After two leading numbers come pairs of a length and a segment, so "4 home 4 user" gives
    // "/home/user". Lengths count UTF-8 bytes, not characters: "résumé" needs 8 and "データ" needs 9.
    // A zero length adds an empty segment, hence "//home". A length that is missing, not a number,
    // too large to hold or longer than the remaining text gives no path at all.
    std::optional<std::string> out;
  } cases[] = {
      {"1 0 4 home 4 user", "/home/user"},
      {"1 0", "/"},
      {"1 0 ", "/"},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"1 0 9 home", std::nullopt},
      {"1 0 +4 home", "/home"},
      {"1 0 0  4 home", "//home"},
      {"1 0 x home", std::nullopt},
      {"1 0 4", std::nullopt},
      {"1 0 99999999999999999999 a", std::nullopt},
      {"1 0 6 résumé", std::nullopt},  // ends inside the second "é"
      {"1 0 8 résumé", "/résumé"},
      {"1 0 9 データ 6 my dir", "/データ/my dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(import::decode_remote_dir(c.in), c.out) << c.in;
}

TEST(SiteManagerXml, UnescapeDecodesEachEntityOnce) {
  EXPECT_EQ(import::unescape_xml("&lt;a&gt; &quot;b&quot; &apos;c&apos; &amp;"), "<a> \"b\" 'c' &");
  // Decoding the result a second time would turn "&amp;lt;" into "<" and change text that was
  // escaped on purpose.
  EXPECT_EQ(import::unescape_xml("&amp;lt; &amp;amp;"), "&lt; &amp;");
  // Numeric references, unknown names and a lone ampersand are copied through rather than
  // rejected.
  EXPECT_EQ(import::unescape_xml("&#65; &nbsp; &"), "&#65; &nbsp; &");
}

}  // namespace
