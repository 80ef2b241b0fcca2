#pragma once

#include <chrono>

namespace jyr_core::runtime {

// Every interval and time-out of the program, with the design's values as defaults. Code reads
// them through timings() at the moment it needs one, so a test can shorten them all at once.
struct Timings {
  using ms = std::chrono::milliseconds;

  // Run time: how long a pool thread stays idle before it ends.
  ms task_idle_retire{10'000};

  // Secret store: the deadline of one Secret Service call.
  ms secret_call_deadline{10'000};
  // Store: SQLite busy time-out.
  ms store_busy_timeout{5'000};
  // Engine: scheduler tick.
  ms engine_tick{1'000};
  // Engine: base delay of the retry back-off.
  ms retry_base_delay{2'000};
  // Sessions: the longest `disconnect` waits for a backend's close before it lets it finish alone.
  ms session_close_limit{10'000};
  // Engine: progress ticks of a running transfer.
  ms progress_tick{500};
  // Engine: how long a pooled connection stays fresh after it was handed back.
  ms pool_idle{20'000};
  // Engine: how long removing a running job waits for its worker to let go of it.
  ms remove_wait{30'000};
  // Organisation server: the longest one request may take, connection, head and body together.
  ms org_request_timeout{20'000};
  // Organisation server: how long after an activity record the uploader sends the queue.
  ms org_activity_delay{3'000};
  // Organisation server: how long fetched site credentials stay fresh.
  ms org_credentials_ttl{600'000};
  // Organisation server: the live link's first wait between two attempts, its longest wait, and
  // the longest back-off while the server cannot be reached.
  ms live_link_delay{5'000};
  ms live_link_wait_max{15'000};
  ms live_link_backoff_max{120'000};
  // Organisation server: one round of presence reports, and how soon an unchanged report is sent again.
  ms presence_round{5'000};
  ms presence_resend{30'000};
  // Device calls: the wait between two tries while the other computer is offline, and for how
  // long it is tried.
  ms device_offline_retry{2'000};
  ms device_offline_wait{20'000};
  // Remote host: reconcile period.
  ms remote_host_reconcile{30'000};
  // Remote host session: silence from the server that ends it, and the look at the local address.
  ms host_read_deadline{35'000};
  ms host_network_check{5'000};
  // Remote host: the first back-off after a session ended and the longest; the wait after an
  // administrator switched remote access off and after a network change; a session longer than
  // host_long_session starts the back-off again; the time-out of the turn-off request.
  ms host_backoff{3'000};
  ms host_backoff_max{60'000};
  ms host_switched_off_wait{300'000};
  ms host_network_changed_wait{1'000};
  ms host_long_session{60'000};
  ms host_unregister_timeout{15'000};
  // Schedules: the wait between two looks at the stored jobs.
  ms schedule_pass{30'000};
  // Site sync: the first check after start-up, and the wait from the end of one check to the next.
  ms site_sync_first{10'000};
  ms site_sync_every{900'000};
  // Watched folders: the quiet period that closes a batch of changed files.
  ms watch_quiet{700};
  // Logging: how long log events are coalesced before they go to the UI.
  ms log_coalesce{100};
  // HTTP client: the longest wait for the next piece of a response (whole seconds count).
  ms http_read_timeout{120'000};
  // HTTP client: how long a kept-alive connection may stay unused before it is closed.
  ms http_pool_idle{60'000};
  // FTP: the longest a control or data connection may stay silent while a reply or data is due.
  ms ftp_idle_timeout{120'000};
  // FTP: how long an active-mode data connection may take to arrive.
  ms ftp_active_accept{30'000};
  // FTP: how long the clean-up after a broken-off transfer (ABOR, then the replies up to a NOOP's)
  // may take before the connection is given up.
  ms ftp_abort_drain{10'000};
  // FTP and S3: how long a folder listing answers the stats of its names (the connection's own
  // writes keep it up to date; other clients' changes show once it is over).
  ms listing_fresh{5'000};
  // AI services: connect time-out and the limit of one whole model call (send and answer).
  ms ai_connect_timeout{20'000};
  ms ai_request_timeout{300'000};
};

// The process-wide values (a copy, so a concurrent override never tears a read).
Timings timings();
// Replaces the process-wide values; returns the previous ones.
Timings set_timings(const Timings& t);

// Installs other values for the life of the object (tests), then puts the previous ones back.
class ScopedTimings {
 public:
  explicit ScopedTimings(const Timings& t) : previous_(set_timings(t)) {}
  ~ScopedTimings() { set_timings(previous_); }
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  Timings previous_;
};

}  // namespace jyr_core::runtime
