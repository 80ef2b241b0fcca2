// Local backend against the system's own tools, like with like:
//   copy:   LocalFs download -> pipe -> LocalFs upload (durable)  vs  cp SRC DST && sync DST
//   digest: fs::sha256_file                                       vs  openssl dgst -sha256
//   list:   LocalFs list                                          vs  ls -f
// Default sizes keep a CI run to seconds; JYR_BENCH_FULL=1 runs 1 GiB and 100,000 entries.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/fs/copy.hpp"
#include "core/fs/digest.hpp"
#include "core/fs/local.hpp"
#include "core/runtime/byte_pipe.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace jyr_core;
namespace fs = jyr_core::fs;
namespace stdfs = std::filesystem;

bool full_size() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && std::string(v) == "1";
}

std::uint64_t file_bytes() { return full_size() ? (1ull << 30) : (64ull << 20); }
int entry_count() { return full_size() ? 100000 : 10000; }

// Reads a file once so every run starts from a warm cache.
void warm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

// The files the benchmarks share, made once and removed when the program ends.
struct Fixture {
  jyr_test::TempDir dir{"jyr-fs-bench"};
  std::string source = (dir / "source.bin").string();
  std::string target = (dir / "target.bin").string();
  std::string folder = (dir / "many").string();

  Fixture() {
    {
      std::ofstream out(source, std::ios::binary);
      std::vector<char> chunk(1 << 20);
      std::uint64_t x = 88172645463325252ull;
      for (std::uint64_t done = 0; done < file_bytes(); done += chunk.size()) {
        for (auto& c : chunk) {  // xorshift: incompressible, not all zero
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          c = static_cast<char>(x);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    ::sync();
    warm(source);
    // One untimed copy first: on a virtual machine the first use of fresh memory pages is slow,
    // and the page cache of the first timed copy would pay for it.
    if (std::system(("cp '" + source + "' '" + target + "' && sync '" + target + "'").c_str()) != 0) {
      std::fprintf(stderr, "warm-up copy failed\n");
    }
    ::unlink(target.c_str());
    stdfs::create_directory(folder);
    for (int i = 0; i < entry_count(); ++i) {
      int fd = ::open((folder + "/entry-" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_shell(const std::string& cmd, benchmark::State& state) {
  if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

// The two sides of a copy meet in a byte pipe, as the engine joins a transfer's two sides.
class PipeWriter final : public fs::ByteWriter {
 public:
  PipeWriter(runtime::BytePipeWriter& w, const runtime::CancelToken& token) : w_(w), token_(token) {}
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    return w_.write(runtime::Bytes(data.begin(), data.end()), token_);
  }

 private:
  runtime::BytePipeWriter& w_;
  const runtime::CancelToken& token_;
};

class PipeReader final : public fs::ByteReader {
 public:
  PipeReader(runtime::BytePipeReader& r, const runtime::CancelToken& token) : r_(r), token_(token) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (pos_ == current_.size()) {
      auto next = r_.read(token_);
      if (!next) return fail(std::move(next.error()));
      if (!*next) return std::size_t{0};
      current_ = std::move(**next);
      pos_ = 0;
    }
    std::size_t n = std::min(buf.size(), current_.size() - pos_);
    std::memcpy(buf.data(), current_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  runtime::BytePipeReader& r_;
  const runtime::CancelToken& token_;
  runtime::Bytes current_;
  std::size_t pos_ = 0;
};

void BM_Copy_LocalFs(benchmark::State& state) {
  auto& fx = fixture();
  fs::LocalFs local;
  runtime::CancelToken token;
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(fx.target.c_str());
    state.ResumeTiming();
    auto [pipe_in, pipe_out] = runtime::byte_pipe(4 * fs::kCopyChunk);
    // One token per copy: a failed upload cancels the download, which would otherwise wait for
    // ever on a pipe that nobody reads any more.
    const auto copy = token.child();
    Result<std::uint64_t> sent = 0;
    std::thread reader([&, in = std::move(pipe_in)]() mutable {
      PipeWriter w(in, copy);
      sent = local.download(fx.source, 0, w, copy);
      if (sent) in.close();
      else in.fail(sent.error());
    });
    PipeReader r(pipe_out, copy);
    auto stored = local.upload(fx.target, 0, r, copy);
    if (!stored) copy.cancel();
    reader.join();
    if (!sent || !stored || *stored != file_bytes()) state.SkipWithError("copy failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void BM_Copy_CpSync(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(fx.target.c_str());
    state.ResumeTiming();
    run_shell("cp '" + fx.source + "' '" + fx.target + "' && sync '" + fx.target + "'", state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void BM_Sha256_LocalFs(benchmark::State& state) {
  auto& fx = fixture();
  fs::LocalFs local;
  runtime::CancelToken token;
  for (auto _ : state) {
    auto hex = fs::sha256_file(local, fx.source, token);
    if (!hex) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void BM_Sha256_OpensslDgst(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) run_shell("openssl dgst -sha256 '" + fx.source + "' > /dev/null", state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void BM_List_LocalFs(benchmark::State& state) {
  auto& fx = fixture();
  fs::LocalFs local;
  for (auto _ : state) {
    auto entries = local.list(fx.folder);
    if (!entries || entries->size() != static_cast<std::size_t>(entry_count())) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * entry_count());
}

void BM_List_LsF(benchmark::State& state) {
  auto& fx = fixture();
  for (auto _ : state) run_shell("ls -f '" + fx.folder + "' > /dev/null", state);
  state.SetItemsProcessed(state.iterations() * entry_count());
}

const int kCopyRuns = full_size() ? 5 : 2;
const int kReadRuns = full_size() ? 5 : 3;

BENCHMARK(BM_Copy_LocalFs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kCopyRuns);
BENCHMARK(BM_Copy_CpSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kCopyRuns);
BENCHMARK(BM_Sha256_LocalFs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kReadRuns);
BENCHMARK(BM_Sha256_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kReadRuns);
BENCHMARK(BM_List_LocalFs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kReadRuns);
BENCHMARK(BM_List_LsF)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kReadRuns);

}  // namespace
