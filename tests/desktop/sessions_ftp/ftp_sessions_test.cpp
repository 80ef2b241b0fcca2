// Sessions of FTP sites against vsftpd, through the connector's FTP branch: plain FTP and
// explicit FTPS.

#include "tests/support/peer_session_cases.hpp"

namespace jyr_test {

INSTANTIATE_TEST_SUITE_P(Ftp, PeerSessions, testing::Values(sites::ftp(), sites::ftps_explicit()), site_name);

}  // namespace jyr_test
