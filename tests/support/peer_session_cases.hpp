#pragma once

// The session cases every protocol shares, over the sites of a table (tests/support/peer_sessions.hpp).
// A test folder whose PEERS start the peers includes this header once and instantiates the cases:
//
//   INSTANTIATE_TEST_SUITE_P(Ftp, PeerSessions,
//                            testing::Values(jyr_test::sites::ftp(), jyr_test::sites::ftps_explicit()),
//                            jyr_test::site_name);

#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/secrets.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/sessions/sessions.hpp"
#include "tests/support/peer_sessions.hpp"
#include "tests/support/tcp_relay.hpp"

namespace jyr_test {

inline bool lists_file(jyr_core::fs::FileSystem& fs, const std::string& folder, const std::string& name,
                       std::uint64_t size) {
  auto listed = fs.list(folder);
  EXPECT_TRUE(listed) << listed.error().display();
  if (!listed) return false;
  return std::any_of(listed->begin(), listed->end(), [&](const jyr_core::fs::Entry& e) {
    return e.name == name && e.kind == jyr_core::fs::EntryKind::File && e.size == size;
  });
}

// The command error code of the first contact with the site: the connect itself, or for a site
// whose set-up sends nothing, the first listing of the session's start folder.
inline std::string first_contact_code(PeerSessions& t, const CommandAnswer& connected,
                                      const std::shared_ptr<jyr_transfer_lib::AppState>& state) {
  if (!connected.ok) return connected.value.value("code", connected.text);
  if (t.GetParam().contacts_on_connect) return "connected";
  auto fs = jyr_transfer_lib::commands::session_fs(*state, connected.value["session_id"].get<std::string>());
  if (!fs) return fs.error().to_command_error().code;
  auto listed = (*fs)->list(connected.value["home"].get<std::string>());
  return listed ? "listed" : listed.error().to_command_error().code;
}

TEST_P(PeerSessions, ASessionConnectsListsWritesReadsAndDisconnects) {
  save();
  auto r = connect_site({{"secret", password()}, {"remember", true}});
  ASSERT_TRUE(r.ok) << r.text;
  auto id = r.value["session_id"].get<std::string>();
  EXPECT_EQ(*state_->secrets->keychain().get("profile:site"), password());
  EXPECT_EQ(state_->sessions->size(), 1u);

  auto fs = session_backend(id);
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->list(r.value["home"].get<std::string>()));
  auto folder = work_folder(*fs);
  auto file = fs->join(folder, "a.txt");
  auto put = put_text(*fs, file, "hello world");
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ(*put, 11u);
  EXPECT_TRUE(lists_file(*fs, folder, "a.txt", 11));
  EXPECT_EQ(get_text(*fs, file), "hello world");
  auto part = fs->read_range(file, 6, 3);
  ASSERT_TRUE(part) << part.error().display();
  EXPECT_EQ(std::string(part->begin(), part->end()), "wor");

  auto d = call("disconnect", {{"sessionId", id}});
  EXPECT_TRUE(d.ok) << d.text;
  EXPECT_TRUE(d.value.is_null());
  EXPECT_EQ(state_->sessions->size(), 0u);
  auto gone = jyr_transfer_lib::commands::session_fs(*state_, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "this session is no longer connected");
  EXPECT_TRUE(call("disconnect", {{"sessionId", id}}).ok);
}

TEST_P(PeerSessions, AWrongPasswordIsRefusedAndLeavesTheRememberedOneAlone) {
  save_with_wrong_login();
  ASSERT_TRUE(state_->secrets->keychain().set("profile:site", password()));
  // Typed to be remembered: the connect proves it first, so it is refused there (also where the
  // set-up alone sends nothing), and the remembered password stays.
  auto r = connect_site({{"secret", wrong_password()}, {"remember", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "AUTH_FAILED") << r.text;
  EXPECT_EQ(*state_->secrets->keychain().get("profile:site"), password());
  EXPECT_EQ(state_->sessions->size(), 0u);
  // Nor does the wrong one shadow it for this run.
  save();
  r = connect_site();
  ASSERT_TRUE(r.ok) << r.text;
  auto fs = session_backend(r.value["session_id"].get<std::string>());
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->list(r.value["home"].get<std::string>()));
  // Typed for this session only: refused at the first contact.
  save_with_wrong_login();
  r = connect_site({{"secret", wrong_password()}});
  EXPECT_EQ(first_contact_code(*this, r, state_), "AUTH_FAILED") << r.text;
  EXPECT_EQ(*state_->secrets->keychain().get("profile:site"), password());
}

TEST_P(PeerSessions, AnAddressWhereNothingListensIsAConnectionError) {
  save(unused_port());
  auto r = connect_site({{"secret", password()}});
  EXPECT_EQ(first_contact_code(*this, r, state_), "CONNECTION") << r.text;
}

TEST_P(PeerSessions, AMissingFolderOrBucketIsNotFoundWhileAnEmptyOneListsEmpty) {
  save();
  auto r = connect_site({{"secret", password()}});
  ASSERT_TRUE(r.ok) << r.text;
  auto fs = session_backend(r.value["session_id"].get<std::string>());
  ASSERT_TRUE(fs);
  auto listed = fs->list(missing_folder());
  ASSERT_FALSE(listed) << "a listing of " << missing_folder();
  EXPECT_EQ(listed.error().to_command_error().code, "PATH_NOT_FOUND") << listed.error().display();
  auto file = fs->join(work_folder(*fs), "missing.txt");
  EXPECT_EQ(get_text(*fs, file).front(), '<');
  jyr_core::fs::BytesWriter sink;
  auto read = fs->download(file, 0, sink, jyr_core::runtime::CancelToken());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_command_error().code, "PATH_NOT_FOUND") << read.error().display();
  // An empty folder is no missing one.
  auto folder = fs->join(work_folder(*fs), "empty");
  ASSERT_TRUE(fs->mkdir(folder)) << folder;
  auto empty = fs->list(folder);
  ASSERT_TRUE(empty) << folder << ": " << empty.error().display();
  EXPECT_TRUE(empty->empty()) << folder;
}

TEST_P(PeerSessions, ADroppedConnectionIsReconnectedOnTheNextUse) {
  TcpRelay relay("127.0.0.1", port());
  save(relay.port());
  auto r = connect_site({{"secret", password()}});
  ASSERT_TRUE(r.ok) << r.text;
  auto id = r.value["session_id"].get<std::string>();
  auto first = session_backend(id);
  ASSERT_TRUE(first);
  auto folder = work_folder(*first);
  ASSERT_TRUE(put_text(*first, first->join(folder, "kept.txt"), "kept"));
  const int before = relay.accepted();

  relay.cut();
  if (GetParam().notices_drop) {
    // The backend learns of the end from its own connection, a moment after the cut.
    for (int i = 0; i < 3000 && first->is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(first->is_alive());
  }
  auto again = session_backend(id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(lists_file(*again, folder, "kept.txt", 4));
  EXPECT_EQ(get_text(*again, again->join(folder, "kept.txt")), "kept");
  EXPECT_GT(relay.accepted(), before);
  if (GetParam().notices_drop) {
    EXPECT_NE(again, first);
    EXPECT_EQ(state_->sessions->get(id)->fs, again);
  } else {
    EXPECT_EQ(again, first);
  }
}

}  // namespace jyr_test
