// Sessions of WebDAV sites against rclone's WebDAV server, through the connector's WebDAV branch.

#include "tests/support/peer_session_cases.hpp"

namespace jyr_test {

INSTANTIATE_TEST_SUITE_P(WebDav, PeerSessions, testing::Values(sites::webdav()), site_name);

}  // namespace jyr_test
