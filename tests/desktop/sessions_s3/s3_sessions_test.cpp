// Sessions of S3 sites against s3rver, through the connector's S3 branch.

#include "tests/support/peer_session_cases.hpp"

namespace jyr_test {

INSTANTIATE_TEST_SUITE_P(S3, PeerSessions, testing::Values(sites::s3()), site_name);

}  // namespace jyr_test
