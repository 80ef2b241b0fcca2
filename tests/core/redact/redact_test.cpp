#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/redact.hpp"

using jyr_core::redact::mask_secrets;

namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

const std::string kKeyBlock =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEA1x2+abc/def==\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "q83k/zzZ\n"
    "-----END RSA PRIVATE KEY-----";

}  // namespace

TEST(MaskSecrets, RuleTable) {
  const Case cases[] = {
      // Texts without credentials.
      {"plain text", "connected to example.com as bob on port 22", "connected to example.com as bob on port 22"},
      {"empty", "", ""},
      {"key word followed by letters", "passwords=abc tokens: 1", "passwords=abc tokens: 1"},
      {"key word glued to a letter", "mypassword=abc", "mypassword=abc"},
      {"key word glued to a digit", "2token=abc", "2token=abc"},
      {"key word glued to an underscore", "_secret=abc", "_secret=abc"},
      {"bypass is not PASS", "bypass this check", "bypass this check"},
      {"no boundary before PASS after a letter", "\xc3\xa9PASS hunter2", "\xc3\xa9PASS hunter2"},
      // Rule 1.
      {"PASS command", "PASS hunter2", "PASS ********"},
      {"PASS in lower case with blanks", "> pass \t  hunter2 now", "> PASS ******** now"},
      {"PASS after a Unicode blank", "PASS\xc2\xa0hunter2", "PASS ********"},
      // Rule 2.
      {"colon and blank", "password: hunter2", "password: ********"},
      {"key keeps its case and separator", "PassWD =  x y", "PassWD =  ******** y"},
      {"pwd and passphrase", "pwd=a passphrase=b", "pwd=******** passphrase=********"},
      {"api key spellings", "apikey=1 api_key=2 API-KEY: 3", "apikey=******** api_key=******** API-KEY: ********"},
      {"double-quoted value with blanks", "password=\"my secret pass\" user=bob", "password=******** user=bob"},
      {"single-quoted value", "secret='a b' x", "secret=******** x"},
      {"unclosed quote is masked to the next blank", "password=\"my secret", "password=******** secret"},
      {"hyphenated compound", "x-amz-security-token: abc", "x-amz-security-token: ********"},
      // Rule 3.
      {"bearer of seven characters stays", "Authorization: Bearer abcdefg", "Authorization: Bearer abcdefg"},
      {"bearer of eight characters", "Authorization: Bearer abcdefgh", "Authorization: Bearer ********"},
      {"basic keeps its case, one blank", "BASIC   dXNlcjpwYXNz", "BASIC ********"},
      // Rule 4.
      {"URL without password", "sftp://bob@host/x", "sftp://bob@host/x"},
      {"URL with password", "ftp://bob:hunter2@host/x?y", "ftp://bob:********@host/x?y"},
      {"upper-case scheme is not a URL", "HTTPS://bob:pw@host", "HTTPS://bob:pw@host"},
      // No rule leaves part of a secret that another rule cut.
      {"URL password holding a key word", "https://bob:p$$password=@example.org/x", "https://bob:********@example.org/x"},
      {"URL password holding a key word and a colon", "get ftp://ann:x:token=y@h/ ok", "get ftp://ann:********@h/ ok"},
      {"key-value pair holding a URL", "password=https://bob:pw@host/x next", "password=******** next"},
      // Rule 5.
      {"key block", "before\n" + kKeyBlock + "\nafter", "before\n[REDACTED PRIVATE KEY]\nafter"},
      {"two key blocks", kKeyBlock + " mid " + kKeyBlock, "[REDACTED PRIVATE KEY] mid [REDACTED PRIVATE KEY]"},
      {"bare and OpenSSH markers", "-----BEGIN PRIVATE KEY-----x-----END OPENSSH PRIVATE KEY-----!",
       "[REDACTED PRIVATE KEY]!"},
      {"lower-case markers are no key", "-----begin private key-----x-----end private key-----",
       "-----begin private key-----x-----end private key-----"},
      {"public key stays", "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nabc\n-----END PUBLIC KEY-----"},
      // Several rules in one text: later rules see the earlier masks.
      {"PASS line and a later token pair", "PASS hunter2\r\nUSER x token=abc123", "PASS ********\r\nUSER x token=********"},
      {"invalid UTF-8 does not stop the rules", "\xff\xfe PASS hunter2", "\xff\xfe PASS ********"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_secrets(c.input), c.expected);
  }
}

// Forms that the five rules miss and that are masked as well.
TEST(MaskSecrets, MendedFormsTable) {
  const Case cases[] = {
      // A key block without its END marker is masked to the end of the text.
      {"END marker missing", "x -----BEGIN PRIVATE KEY-----\nabc\ndef", "x [REDACTED PRIVATE KEY]"},
      {"END marker of a public key does not close", "-----BEGIN EC PRIVATE KEY-----\nabc\n-----END PUBLIC KEY-----",
       "[REDACTED PRIVATE KEY]"},
      // Quoted keys.
      {"JSON pair", R"({"password":"hunter 2","user":"bob"})", R"({"password":********,"user":"bob"})"},
      {"JSON pair with blanks and an escaped quote", R"({"client_secret" : "ab\"c d", "n": 1})",
       R"({"client_secret" : ********, "n": 1})"},
      {"JSON number value", R"({"access_token":12345,"x":1})", R"({"access_token":********,"x":1})"},
      {"single-quoted key", "{'token': 'abc'}", "{'token': ********}"},
      {"quoted key in capitals", R"("API_KEY":"k")", R"("API_KEY":********)"},
      {"quoted key that is no credential", R"({"passwords":"x","tokenizer":"y"})",
       R"({"passwords":"x","tokenizer":"y"})"},
      // Compound names.
      {"client_secret", "client_secret=abc&x=1", "client_secret=********"},
      {"access and refresh tokens", "access_token: a refresh_token=b", "access_token: ******** refresh_token=********"},
      {"environment-style secret key", "AWS_SECRET_ACCESS_KEY=wJalrXUt", "AWS_SECRET_ACCESS_KEY=********"},
      {"prefixed password", "db_password='p w' smtp_passwd=x", "db_password=******** smtp_passwd=********"},
      {"access key id is no secret", "aws_access_key_id=AKIAEXAMPLE", "aws_access_key_id=AKIAEXAMPLE"},
      {"other keys and tokens stay", "sort_key=a primary_key=b next_page_token=c",
       "sort_key=a primary_key=b next_page_token=c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_secrets(c.input), c.expected);
  }
}

TEST(MaskSecrets, EngineErrorMasksTheRestOfTheText) {
  using jyr_core::redact::detail::mask_secrets_with_match_limit;
  // With a match limit of 1 every search that gets going fails, so nothing after the first
  // failed search may survive.
  std::string out = mask_secrets_with_match_limit("user bob PASS hunter2 done", 1);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(out.find("done"), std::string::npos) << out;
  EXPECT_NE(out.find("[REDACTED]"), std::string::npos) << out;
  // With the normal limit the same text is masked precisely.
  EXPECT_EQ(mask_secrets_with_match_limit("user bob PASS hunter2 done", jyr_core::redact::detail::kMatchLimit),
            "user bob PASS ******** done");
}

TEST(MaskSecrets, MegabytesWithAKeyBlockAreMaskedExactly) {
  std::string filler;
  for (int i = 0; filler.size() < 3u * 1024 * 1024; ++i)
    filler += "line " + std::to_string(i) + " bypass http://host/path?q=1 user_name=bob aaaaaaaaaaaaaaaaaaaa\n";
  std::string body;
  while (body.size() < 2u * 1024 * 1024) body += "MIIEowIBAAKCAQEA1x2+abc/defGHIJKLmnopQRSTuvwxYZ0123456789+/==\n";
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + body + "-----END OPENSSH PRIVATE KEY-----";
  const std::string input = filler + key + "\npassword=hunter2\n" + filler;
  const std::string expected = filler + "[REDACTED PRIVATE KEY]\npassword=********\n" + filler;

  const std::string out = mask_secrets(input);
  EXPECT_EQ(out.find("[REDACTED]"), std::string::npos) << "an engine error cut the text";
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_EQ(out.find("MIIEow"), std::string::npos);
  EXPECT_TRUE(out == expected) << "sizes " << out.size() << " vs " << expected.size();
}

TEST(MaskSecrets, ManyThreadsAtOnce) {
  const std::string input = "PASS a password=b Bearer abcdefghij https://u:p@h " + kKeyBlock;
  const std::string expected = "PASS ******** password=******** Bearer ******** https://u:********@h [REDACTED PRIVATE KEY]";
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        if (mask_secrets(input) != expected) ++bad[t];
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}
