#include "core/fs/ftp/ftp_fs.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/fs/byte_names.hpp"
#include "core/fs/copy.hpp"
#include "core/fs/ftp/listing.hpp"
#include "core/log/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/timings.hpp"
#include "core/paths.hpp"

namespace jyr_core::fs::ftp {

namespace {

constexpr const char* kTarget = "jyr_core::fs::ftp";

// The data stream as the reader and writer of the copy routine. A failure of the stream itself
// is kept, so that it can be told from a failure of the caller's source or sink.
class DataReader final : public ByteReader {
 public:
  DataReader(net::Stream& s, const runtime::CancelToken& token) : s_(s), token_(token) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    auto n = s_.read_some(buf, token_);
    if (!n) failed_ = n.error();
    return n;
  }
  std::optional<CoreError> failed_;

 private:
  net::Stream& s_;
  const runtime::CancelToken& token_;
};

class DataWriter final : public ByteWriter {
 public:
  DataWriter(net::Stream& s, const runtime::CancelToken& token) : s_(s), token_(token) {}
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    auto w = s_.write_all(data, token_);
    if (!w) failed_ = w.error();
    return w;
  }
  std::optional<CoreError> failed_;

 private:
  net::Stream& s_;
  const runtime::CancelToken& token_;
};

// The error of a copy: the data stream's own failure through map_error, the caller's unchanged.
CoreError copy_error(const CoreError& err, const std::optional<CoreError>& stream_failure) {
  if (err.is(CoreError::Kind::Cancelled)) return CoreError::cancelled();
  if (stream_failure && *stream_failure == err) return map_error(ClientError::from_core(err));
  return err;
}

// The non-empty lines of a listing; with `only`, just those that hold that text.
std::vector<std::string> split_lines(const Bytes& bytes, std::optional<std::string_view> only) {
  std::vector<std::string> lines;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (!only || line.find(*only) != std::string_view::npos)) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The data connection of a download: REST first when the offset asks for it, then RETR.
Result<DataConnection> retrieve(Client& c, const std::string& retr_line, std::uint64_t offset,
                                const runtime::CancelToken& token) {
  if (offset > 0) {
    if (auto r = c.expect(fmt::format("REST {}", offset), 350); !r) return fail(map_error(r.error()));
  }
  auto data = c.open_data(retr_line, token);
  if (!data) return fail(map_error(data.error()));
  return std::move(*data);
}

// The folder and name of a path the kept listings answer for: an absolute path whose name could
// stand in a listing. None for any other (relative paths start at the working folder, which the
// keys do not name).
struct Place {
  std::string folder;
  std::string name;
};
std::optional<Place> place_of(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  const std::string_view name = paths::file_name(path);
  if (!is_safe_name(name)) return std::nullopt;
  return Place{paths::parent(path), std::string(name)};
}

}  // namespace

FtpFs::FtpFs(std::unique_ptr<Client> client, std::string label, std::string home, Features features)
    : client_(std::move(client)),
      label_(std::move(label)),
      home_(std::move(home)),
      uses_mlsd_(features.mlsd),
      features_(features) {}

FtpFs::~FtpFs() = default;

bool FtpFs::is_alive() const {
  // A command sequence in progress finds out for itself; between them the closed control
  // connection is looked for here.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (lock.owns_lock() && !closed_) client_->check_idle();
  return client_->alive();
}

DataMode FtpFs::data_mode() const {
  std::lock_guard lock(mu_);
  return client_->settings().mode;
}

bool FtpFs::last_data_reused() const {
  std::lock_guard lock(mu_);
  return client_->last_data_reused();
}

Result<Client*> FtpFs::client() {
  if (closed_) return fail(CoreError::connection("the connection is closed"));
  return client_.get();
}

Result<std::vector<Entry>> FtpFs::list_with(Client& c, std::string_view verb, std::string_view path,
                                            std::optional<std::string_view> only, std::optional<int>* refused) {
  auto line = command_line(verb, bytes_from_text(path));
  if (!line) return fail(line.error());
  runtime::CancelToken never;
  auto data = c.open_data(*line, never);
  if (!data) {
    if (refused && data.error().kind == ClientError::Kind::Reply) *refused = data.error().code;
    return fail(map_error(data.error()));
  }
  BytesWriter sink;
  DataReader reader(data->stream(), never);
  auto copied = copy_stream(reader, sink, never);
  if (!copied) {
    c.abort_transfer(std::move(*data));
    return fail(copy_error(copied.error(), reader.failed_));
  }
  auto done = c.finish_data(std::move(*data));
  if (!done) return fail(map_error(done.error()));
  std::optional<std::string> only_bytes;
  if (only) only_bytes = bytes_from_text(*only);
  auto lines = split_lines(sink.bytes(), only_bytes);
  auto entries = parse_listing(lines, path, verb == "MLSD");
  // The names as the server's bytes give them, in their text form (fs::text_from_bytes).
  for (auto& e : entries) {
    std::string name = text_from_bytes(e.name);
    if (name == e.name) continue;
    e.path = e.path.substr(0, e.path.size() - e.name.size()) + name;
    e.name = std::move(name);
  }
  return entries;
}

Result<std::vector<Entry>> FtpFs::list(std::string_view path) {
  std::lock_guard lock(mu_);
  auto c = client();
  if (!c) return fail(c.error());
  const auto fetched = runtime::clock()->now();
  auto entries = list_folder(**c, path, std::nullopt);
  if (entries && !path.empty() && path.front() == '/') listings_.keep(std::string(path), *entries, fetched);
  return entries;
}

Result<std::vector<Entry>> FtpFs::list_folder(Client& c, std::string_view path, std::optional<std::string_view> only) {
  std::optional<CoreError> machine_failed;
  if (uses_mlsd_) {
    auto machine = list_with(c, "MLSD", path, only);
    if (machine) return machine;
    // The server may refuse MLSD for one folder; LIST then answers for it.
    JYR_DEBUG(kTarget, "FTP: MLSD of {} failed ({}); listing with LIST", path, machine.error().display());
    machine_failed = machine.error();
  }
  auto listed = list_hidden_too(c, path, only);
  // When both fail, MLSD said it more exactly: proftpd answers LIST of a missing folder with a
  // 450, MLSD with a 550 (not found).
  if (!listed && machine_failed && machine_failed->is(CoreError::Kind::NotFound)) return fail(*machine_failed);
  // A listing narrowed to some names (stat) may well be empty.
  if (only || !listed || !listed->empty() || path.empty() || path.front() != '/') return listed;
  // Some servers (vsftpd) answer LIST of a path that does not exist with an empty listing: an
  // empty answer stands only for a folder the server can change into. (Its parent's listing
  // could not tell: it may leave out hidden folders.) The working folder goes back to the home
  // folder afterwards, where relative paths start.
  auto into = command_line("CWD", bytes_from_text(path));
  if (!into) return listed;
  auto entered = c.command(*into);
  if (!entered) return fail(map_error(entered.error()));
  if (entered->code >= 200 && entered->code <= 299) {
    if (auto back = command_line("CWD", bytes_from_text(home_))) (void)c.command(*back);
    return listed;
  }
  if (entered->code == 550) return fail(map_error(ClientError::from_reply(*entered)));
  return listed;
}

Result<std::vector<Entry>> FtpFs::list_hidden_too(Client& c, std::string_view path,
                                                  std::optional<std::string_view> only) {
  if (list_all_ == ListAll::Refused) return list_with(c, "LIST", path, only);
  std::optional<int> refused;
  auto all = list_with(c, "LIST -a", path, only, &refused);
  if (all) {
    list_all_ = ListAll::Taken;
    return all;
  }
  // Only a refusal of the command itself says anything about "-a": a 500-504 is a server that
  // does not take options; any other refusal before the server has taken "-a" once may be one
  // that read "-a" as part of the path, which a plain LIST then tells.
  const bool syntax = refused && *refused >= 500 && *refused <= 504;
  if (!syntax && (list_all_ == ListAll::Taken || !refused)) return all;
  auto plain = list_with(c, "LIST", path, only);
  if (syntax || plain) {
    list_all_ = ListAll::Refused;
    JYR_DEBUG(kTarget, "FTP: the server does not take LIST -a; names that begin with a dot may be left out");
  }
  return plain;
}

Result<std::optional<Entry>> FtpFs::stat(std::string_view path) {
  if (path == "/") {
    Entry root;
    root.name = "/";
    root.path = "/";
    root.kind = EntryKind::Dir;
    return std::optional<Entry>(std::move(root));
  }
  const std::string_view name = paths::file_name(path);
  if (features_.mlst) {
    if (auto settled = stat_with_mlst(path, name)) return std::move(*settled);
  }
  std::lock_guard lock(mu_);
  auto c = client();
  if (!c) return fail(c.error());
  return stat_from_listing(**c, path, name);
}

Result<std::optional<Entry>> FtpFs::stat_from_listing(Client& c, std::string_view path, std::string_view name) {
  const auto place = place_of(path);
  const auto fresh = runtime::timings().listing_fresh;
  const auto now = runtime::clock()->now();
  if (place) {
    if (auto kept = listings_.find(place->folder, place->name, now, fresh)) {
      if (!*kept || !listings_.unconfirmed(place->folder, place->name)) return std::move(*kept);
      // A file this connection stored: the server is asked what it kept.
      auto size = size_on_server(c, path);
      if (!size) return fail(size.error());
      if (*size) {
        listings_.confirm(place->folder, place->name, **size);
        (*kept)->size = **size;
        return std::move(*kept);
      }
    }
  }
  // A name the kept listings cannot answer for is looked for alone in its folder's listing.
  auto entries = list_folder(c, parent(path), place ? std::nullopt : std::optional<std::string_view>(name));
  if (!entries) {
    if (entries.error().is(CoreError::Kind::NotFound)) return std::optional<Entry>();
    return fail(entries.error());
  }
  if (place) listings_.keep(place->folder, *entries, now);
  for (auto& e : *entries) {
    if (e.name == name) return std::optional<Entry>(std::move(e));
  }
  return std::optional<Entry>();
}

Result<std::optional<std::uint64_t>> FtpFs::size_on_server(Client& c, std::string_view path) {
  if (!features_.size) return std::optional<std::uint64_t>();
  auto line = command_line("SIZE", bytes_from_text(path));
  if (!line) return fail(line.error());
  auto r = c.command(*line);
  if (!r) return fail(map_error(r.error()));
  if (r->code != 213) return std::optional<std::uint64_t>();
  const std::string text = r->text();
  const std::string_view digits = ascii::trim(text);
  std::uint64_t size = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(size);
}

std::optional<Result<std::optional<Entry>>> FtpFs::stat_with_mlst(std::string_view path, std::string_view name) {
  using Answer = Result<std::optional<Entry>>;
  auto line = command_line("MLST", bytes_from_text(path));
  if (!line) return Answer(fail(line.error()));
  std::lock_guard lock(mu_);
  auto c = client();
  if (!c) return Answer(fail(c.error()));
  auto r = (*c)->command(*line);
  if (!r) return Answer(fail(map_error(r.error())));
  if (r->code == 550) {
    // Missing settles it; a denial is left to the listing, which may still show the name.
    if (map_error(ClientError::from_reply(*r)).is(CoreError::Kind::NotFound)) return Answer(std::optional<Entry>());
    return std::nullopt;
  }
  if (r->code != 250) return std::nullopt;
  auto entry = parse_mlst_reply(r->lines, parent(path), name);
  if (!entry) return std::nullopt;
  return Answer(std::move(entry));
}

template <typename Done>
Result<void> FtpFs::simple(std::string_view verb, std::string_view path, Done done) {
  auto line = command_line(verb, bytes_from_text(path));
  if (!line) return fail(line.error());
  std::lock_guard lock(mu_);
  auto c = client();
  if (!c) return fail(c.error());
  auto r = (*c)->expect_done(*line);
  const auto place = place_of(path);
  if (!r || !place) {
    // What a refused or broken-off command left on the server is not known.
    listings_.forget_all();
    if (!r) return fail(map_error(r.error()));
    return {};
  }
  done(*place);
  return {};
}

Result<void> FtpFs::mkdir(std::string_view path) {
  return simple("MKD", path, [&](const Place& p) { listings_.made_dir(p.folder, p.name); });
}
Result<void> FtpFs::remove_file(std::string_view path) {
  return simple("DELE", path, [&](const Place& p) { listings_.removed(p.folder, p.name); });
}
Result<void> FtpFs::remove_dir(std::string_view path) {
  return simple("RMD", path, [&](const Place& p) { listings_.removed(p.folder, p.name); });
}

Result<void> FtpFs::rename(std::string_view from, std::string_view to) {
  auto rnfr = command_line("RNFR", bytes_from_text(from));
  if (!rnfr) return fail(rnfr.error());
  auto rnto = command_line("RNTO", bytes_from_text(to));
  if (!rnto) return fail(rnto.error());
  std::lock_guard lock(mu_);
  auto c = client();
  if (!c) return fail(c.error());
  if (auto r = (*c)->expect(*rnfr, 350); !r) return fail(map_error(r.error()));
  if (auto r = (*c)->expect_done(*rnto); !r) {
    listings_.forget_all();
    return fail(map_error(r.error()));
  }
  const auto a = place_of(from);
  const auto b = place_of(to);
  if (a && b) {
    listings_.renamed(a->folder, a->name, b->folder, b->name);
  } else {
    listings_.forget_all();
  }
  return {};
}

Result<void> FtpFs::chmod(std::string_view path, std::uint32_t mode) {
  auto line = command_line("SITE", fmt::format("CHMOD {:o} {}", mode, bytes_from_text(path)));
  if (!line) return fail(line.error());
  std::lock_guard lock(mu_);
  auto c = client();
  if (!c) return fail(c.error());
  auto r = (*c)->expect(*line, 200);
  // The kept permissions are not worth keeping up to date: a later stat lists the folder again.
  listings_.forget_all();
  if (!r) return fail(map_error(r.error()));
  return {};
}

Result<void> FtpFs::set_modified(std::string_view path, std::int64_t unix_seconds) {
  // "YYYYMMDDHHMMSS" in UTC, as both commands take it.
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31 23:59:59
  if (unix_seconds < 0 || unix_seconds > kLast)
    return fail(CoreError::invalid(fmt::format("FTP cannot store the time {}", unix_seconds)));
  const auto t = std::chrono::sys_seconds(std::chrono::seconds(unix_seconds));
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  const std::string stamp =
      fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  std::lock_guard lock(mu_);
  const bool mdtm = !features_.mfmt && features_.mdtm && mdtm_sets_;
  if (!features_.mfmt && !mdtm) return FileSystem::set_modified(path, unix_seconds);
  auto line = command_line(features_.mfmt ? "MFMT" : "MDTM", fmt::format("{} {}", stamp, bytes_from_text(path)));
  if (!line) return fail(line.error());
  auto c = client();
  if (!c) return fail(c.error());
  auto r = (*c)->expect(*line, 213);
  if (!r) {
    // MDTM with a time is an extension: a server that reads it as a file name is not asked again.
    if (mdtm && r.error().kind == ClientError::Kind::Reply) mdtm_sets_ = false;
    listings_.forget_all();
    return fail(map_error(r.error()));
  }
  if (auto p = place_of(path)) {
    listings_.set_time(p->folder, p->name, unix_seconds);
  } else {
    listings_.forget_all();
  }
  return {};
}

Result<void> FtpFs::close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  if (client_->alive()) {
    auto r = client_->expect("QUIT", 221);
    (void)r;  // a server that already went away is closed just the same
  }
  client_->shutdown();
  return {};
}

Result<std::uint64_t> FtpFs::download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                      const runtime::CancelToken& cancel) {
  auto retr = command_line("RETR", bytes_from_text(path));
  if (!retr) return fail(retr.error());
  std::lock_guard lock(mu_);
  auto c = client();
  if (!c) return fail(c.error());
  auto data = retrieve(**c, *retr, offset, cancel);
  if (!data) return fail(data.error());
  DataReader reader(data->stream(), cancel);
  auto copied = copy_stream(reader, sink, cancel);
  if (!copied) {
    (*c)->abort_transfer(std::move(*data));
    return fail(copy_error(copied.error(), reader.failed_));
  }
  auto done = (*c)->finish_data(std::move(*data));
  if (!done) return fail(map_error(done.error()));
  return *copied;
}

Result<Bytes> FtpFs::read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return Bytes{};
  if (auto ok = check_read_length(length); !ok) return fail(ok.error());
  auto retr = command_line("RETR", bytes_from_text(path));
  if (!retr) return fail(retr.error());
  std::lock_guard lock(mu_);
  auto c = client();
  if (!c) return fail(c.error());
  runtime::CancelToken never;
  auto data = retrieve(**c, *retr, offset, never);
  if (!data) return fail(data.error());
  DataReader reader(data->stream(), never);
  auto bytes = read_up_to(reader, length);
  if (!bytes) {
    (*c)->abort_transfer(std::move(*data));
    return fail(copy_error(bytes.error(), reader.failed_));
  }
  // Stopping before the end of the file usually makes the server answer with an error.
  if (auto done = (*c)->finish_data(std::move(*data)); !done) {
    JYR_DEBUG(kTarget, "ftp: preview read stopped early: {}", map_error(done.error()).display());
  }
  return bytes;
}

Result<std::uint64_t> FtpFs::upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                                    const runtime::CancelToken& cancel) {
  auto line = command_line(offset > 0 ? "APPE" : "STOR", bytes_from_text(path));
  if (!line) return fail(line.error());
  std::lock_guard lock(mu_);
  auto c = client();
  if (!c) return fail(c.error());
  // Whatever becomes of the store, the file may have changed on the server.
  const auto place = place_of(path);
  if (offset > 0 || !place) listings_.forget_all();
  auto data = (*c)->open_data(*line, cancel);
  if (!data) {
    listings_.forget_all();
    return fail(map_error(data.error()));
  }
  DataWriter writer(data->stream(), cancel);
  auto copied = copy_stream(source, writer, cancel);
  if (!copied) {
    listings_.forget_all();
    (*c)->abort_transfer(std::move(*data));
    return fail(copy_error(copied.error(), writer.failed_));
  }
  auto done = (*c)->finish_data(std::move(*data));
  if (!done) {
    listings_.forget_all();
    return fail(map_error(done.error()));
  }
  // The server took every byte (its 226 came after the data connection's end).
  if (place && offset == 0) listings_.wrote_file(place->folder, place->name, *copied);
  return *copied;
}

}  // namespace jyr_core::fs::ftp
