// The transfer engine driven through its API, with the local disk standing in for the site,
// against the system's own tools on the same files. Short sizes by default; JYR_BENCH_FULL=1
// gives the sizes of the release checks (1 GiB, 10,000 files, 10,000 jobs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/records/profile.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace jyr_core;
using Clock = std::chrono::steady_clock;

// Any value but an empty one or "0" asks for the full sizes, so JYR_BENCH_FULL=0 still gives the
// short run.
bool full() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && *v && std::string(v) != "0";
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Fills one 1 MiB block with xorshift noise and writes it again and again, changing just its first
// byte, so even 1 GiB needs a single block in memory. The seed is fixed, so each run gets the same
// bytes.
void write_random(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (std::uint64_t done = 0; done < size; done += block.size()) {
    block[0] = static_cast<char>(done >> 20);  // no two blocks alike
    // The last write is cut to what is left: a size of 2.5 MiB is written as 1, 1 and 0.5 MiB.
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
  }
}

void run_shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

// Resident memory of this process in KiB: the current and the peak since the last reset.
std::uint64_t status_kib(const char* key) {
  // The key must start the line and carry its colon, as in "VmRSS:". strtoull then skips the
  // blanks before the number and stops at the unit. A key that is not found gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}
// Writing 5 to clear_refs makes Linux set VmHWM back to the present resident size, so the next
// peak read belongs to the work done after this call.
void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// An engine over a fresh database whose site "disk" is this computer's disk.
struct Bench {
  // Declared first and so destroyed last: the folder outlives this object's hold on the engine and
  // on the store whose database lies in it.
  jyr_test::TempDir dir{"jyr-bench-engine"};
  std::shared_ptr<store::Store> store;
  std::shared_ptr<engine::Engine> eng;

  Bench() {
    auto s = store::Store::open(dir / "data");
    store = std::make_shared<store::Store>(std::move(*s));
    Profile p;
    p.id = "disk";
    p.name = "Disk";
    p.protocol = Protocol::Sftp;
    p.host = "localhost";
    p.port = 22;
    p.username = "me";
    p.auth = auth_mode::Password{};
    (void)store::save_profile(*store, p, 1);
    // The site is this computer's disk, the very file system the engine uses for the local side.
    auto disk = std::make_shared<jyr_core::fs::LocalFs>();
    auto sites = std::make_shared<jyr_test::LocalSiteConnector>();
    // This id must match the saved profile's id and the profile_id of each job, as it ties a job
    // to its site.
    sites->set_site("disk", disk);
    eng = engine::Engine::create(sites, store, disk);
  }
  // The workers get up to 30 seconds to end here, before the members they may still use are
  // destroyed.
  ~Bench() {
    eng->shutdown();
    eng->wait_workers_ended(std::chrono::seconds(30));
  }

  // Queues one upload and waits until the queue is idle again.
  void upload(const fs::path& from, const fs::path& to, bool is_dir, bool verify) {
    engine::NewTransfer t;
    t.profile_id = "disk";
    t.direction = TransferDirection::Upload;
    t.local_path = from.string();
    t.remote_path = to.string();
    t.is_dir = is_dir;
    t.verify = verify;
    (void)eng->enqueue({t});
    // Polls every millisecond, which adds about that much to a measured time. A failed idle query
    // ends the wait too, so returning does not prove that the copy succeeded.
    for (;;) {
      auto idle = eng->is_idle();
      if (!idle || *idle) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Times the shell tools and then the engine on the same source in each round. Just the engine's
// time becomes the benchmark's own time; the tools' time shows up in the counters.
void one_file(benchmark::State& state, bool verify) {
  const std::uint64_t size = full() ? (1ull << 30) : (64ull << 20);
  Bench b;
  const fs::path src = b.dir / "src.bin";
  write_random(src, size);
  if (!b.eng->start()) state.SkipWithError("engine start failed");
  double engine_s = 0, tools_s = 0;
  std::uint64_t peak_above_idle = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path cp_dst = b.dir / fmt::format("cp{}.bin", round);
    const fs::path eng_dst = b.dir / fmt::format("engine{}.bin", round);
    ++round;
    run_shell(fmt::format("cat '{}' > /dev/null", src.string()));  // warm cache for both
    auto t0 = Clock::now();
    // With verify the tools hash both source and copy, and sync runs in either case, since the
    // engine also makes the file durable before the job is done.
    if (verify) {
      run_shell(fmt::format("cp '{0}' '{1}' && sync '{1}' && openssl dgst -sha256 '{0}' '{1}' > /dev/null",
                            src.string(), cp_dst.string()));
    } else {
      run_shell(fmt::format("cp '{0}' '{1}' && sync '{1}'", src.string(), cp_dst.string()));
    }
    tools_s += seconds_since(t0);
    fs::remove(cp_dst);

    // The idle size has to be read before the upload, as it is the base that is taken off the
    // peak.
    const std::uint64_t idle_kib = status_kib("VmRSS:");
    reset_peak_rss();
    t0 = Clock::now();
    b.upload(src, eng_dst, false, verify);
    const double took = seconds_since(t0);
    engine_s += took;
    const std::uint64_t peak = status_kib("VmHWM:");
    // The values are unsigned, so a peak below the idle size counts as 0 instead of wrapping. An
    // idle size of 40,960 KiB and a peak of 57,344 KiB give 16,384 KiB, reported as 16 MiB.
    peak_above_idle = std::max(peak_above_idle, peak > idle_kib ? peak - idle_kib : 0);
    state.SetIterationTime(took);
    if (fs::file_size(eng_dst) != size) state.SkipWithError("engine copy has the wrong size");
    fs::remove(eng_dst);
  }
  state.counters["MiB"] = static_cast<double>(size >> 20);
  state.counters["engine_s"] = engine_s / round;
  state.counters["tools_s"] = tools_s / round;
  // Above 1 the engine took longer than the tools.
  state.counters["ratio"] = engine_s / tools_s;
  state.counters["peak_rss_above_idle_MiB"] = static_cast<double>(peak_above_idle) / 1024.0;
}

void BM_OneFileLocalToLocal(benchmark::State& state) { one_file(state, false); }
void BM_OneFileVerified(benchmark::State& state) { one_file(state, true); }

void BM_FolderOfSmallFiles(benchmark::State& state) {
  const char* count = std::getenv("JYR_BENCH_FILES");
  // JYR_BENCH_FILES wins over both built-in counts.
  const int files = count ? std::atoi(count) : full() ? 10000 : 500;
  Bench b;
  const fs::path src = b.dir / "tree";
  std::string content(4096, 'x');
  for (int i = 0; i < files; ++i) {
    // At most 500 files share a folder: file 499 goes to d0 and file 500 to d1, so 10,000 files
    // fill d0 to d19.
    auto p = src / fmt::format("d{}", i / 500) / fmt::format("f{}.txt", i);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  if (const char* c = std::getenv("JYR_BENCH_CONCURRENT")) {
    auto settings = Settings::defaults();
    // Both limits are raised together because all the jobs go to one server, where the lower of
    // the two would hold.
    settings.max_concurrent = settings.max_per_server = std::strtoull(c, nullptr, 10);
    (void)store::save_settings(*b.store, settings);
  }
  if (!b.eng->start()) state.SkipWithError("engine start failed");
  double engine_s = 0, cp_s = 0, cp_sync_s = 0;
  int round = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The round number gives each copy a new target; cp -r into a folder that exists would put the
    // tree inside it.
    run_shell(fmt::format("cp -r '{}' '{}'", src.string(), (b.dir / fmt::format("cp{}", round)).string()));
    cp_s += seconds_since(t0);
    // Like with like: the engine makes every file durable before it counts it as done.
    t0 = Clock::now();
    const fs::path synced = b.dir / fmt::format("cpsync{}", round);
    // The doubled braces are fmt's escape for the {} that find replaces with file names, and the +
    // hands many names to one sync call.
    run_shell(fmt::format("cp -r '{0}' '{1}' && find '{1}' -type f -exec sync {{}} +", src.string(), synced.string()));
    cp_sync_s += seconds_since(t0);
    t0 = Clock::now();
    b.upload(src, b.dir / fmt::format("engine{}", round), true, false);
    const double took = seconds_since(t0);
    engine_s += took;
    state.SetIterationTime(took);
    ++round;
  }
  state.counters["files"] = files;
  // With 500 files, one round of 0.25 s gives 2,000 files per second.
  state.counters["files_per_s"] = files * round / engine_s;
  state.counters["cp_r_files_per_s"] = files * round / cp_s;
  state.counters["cp_r_sync_files_per_s"] = files * round / cp_sync_s;
}

// The engine is never started here, so the rows stay as inserted and the made-up paths are not
// opened.
void BM_QueueList(benchmark::State& state) {
  const auto jobs = static_cast<int>(state.range(0));
  Bench b;
  auto settings = Settings::defaults();
  for (int i = 0; i < jobs; ++i) {
    engine::NewTransfer t;
    t.profile_id = "disk";
    t.direction = TransferDirection::Upload;
    t.local_path = fmt::format("/data/files/file-{}.bin", i);
    t.remote_path = fmt::format("/upload/file-{}.bin", i);
    t.size = 4096;
    (void)engine::insert_job(*b.store, engine::new_job(settings, t, nullptr));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // What the queue_list command does: read every row, write the reply.
    auto list = engine::list_jobs(*b.store);
    bytes = engine::jobs_to_json(*list).dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["jobs"] = jobs;
  // The library multiplies jobs by the iterations, divides by the time and inverts the result:
  // 2,000 jobs listed in 10 ms give 5 microseconds per job.
  state.counters["s_per_job"] = benchmark::Counter(jobs, benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
  state.counters["reply_KiB"] = static_cast<double>(bytes) / 1024.0;
}

}  // namespace

// Manual time makes the library use what SetIterationTime was given, leaving out the tools' share.
// The fixed count stops it from repeating the costly round to reach its minimum time.
BENCHMARK(BM_OneFileLocalToLocal)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneFileVerified)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderOfSmallFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// The growing sizes show whether the time per job stays level as the queue gets longer.
BENCHMARK(BM_QueueList)->Arg(1000)->Arg(full() ? 5000 : 2000)->Arg(full() ? 10000 : 4000)->Unit(benchmark::kMillisecond);
