#include "desktop/platform/keychain.hpp"

// The search for the paths of items (secret_service_search_for_dbus_paths) is in the part of the
// API that libsecret marks as subject to change; it has been stable since 0.7.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace jyr_transfer_lib::platform {

using jyr_core::CoreError;
using jyr_core::fail;
using jyr_core::Result;

namespace {

// Items are found by their two attributes alone, so items written by other tools under the same
// service and account are the same items.
const SecretSchema kSchema = {
    "app.jyr.transfer.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// How long a store that is going away waits for cancelled calls to come back.
constexpr std::chrono::milliseconds kShutdownGrace{2000};

// After a call that got no answer in time, how long each further call waits until one is
// answered again: a stalled Secret Service costs one full deadline, not one per call.
constexpr std::chrono::milliseconds kSilentProbe{250};

constexpr const char* kSecretsName = "org.freedesktop.secrets";

}  // namespace

// One call to the Secret Service, shared by the waiting caller and the GLib thread.
struct Op {
  enum class Kind { Get, Set, Remove, Search };
  Kind kind;
  std::string service;
  std::string account;
  std::string secret;  // for Set
  GCancellable* cancellable = g_cancellable_new();

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::optional<std::string> value;
  std::vector<std::string> accounts;  // for Search: the account of every unlocked item of the service
  std::string error;
  // For Search, touched on the GLib thread only: the service proxy and the attribute reads still out.
  SecretService* secret_service = nullptr;
  std::size_t attribute_reads = 0;
  GError* read_error = nullptr;

  ~Op() {
    if (!secret.empty()) std::fill(secret.begin(), secret.end(), '\0');
    if (value) std::fill(value->begin(), value->end(), '\0');
    if (secret_service) g_object_unref(secret_service);
    if (read_error) g_error_free(read_error);
    g_object_unref(cancellable);
  }
};

struct KeychainStore::Impl {
  std::string service;
  std::chrono::milliseconds deadline;
  GMainContext* ctx = g_main_context_new();
  std::thread thread;

  // Touched on the GLib thread only.
  std::set<std::shared_ptr<Op>> pending;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> pending_count{0};
  std::chrono::steady_clock::time_point stop_deadline;
  std::atomic<bool> silent{false};  // the last call went unanswered

  // Touched on the GLib thread only: the account attribute of every item path that a search of
  // the service returned and whose attributes were read (none for an item without one). An entry
  // holds while the Secret Service reports no change to that path: the service signals every item
  // it creates (also when it replaces a secret in place), changes or deletes, every collection it
  // creates, changes or deletes, and the bus tells when the service goes away; each of these drops
  // what it may have changed. Signals and replies come in the order the service sent them, so a
  // change made before a search was answered is seen before its answer. A search reads the
  // attributes of the paths it does not know, and keeps only the paths it found.
  std::unordered_map<std::string, std::optional<std::string>> accounts;
  struct Read;
  // Touched on the GLib thread only: the attribute reads still out, by item path. A search that
  // returns a path already being read waits for that read's answer, which came after its own.
  // A dropped path's read still answers the searches waiting for it, but is not kept.
  std::unordered_map<std::string, std::shared_ptr<Read>> reading;
  // Ends the attribute reads when the store goes away. A read serves every search waiting for
  // it, so one caller that stops waiting does not end it.
  GCancellable* reads_cancel = g_cancellable_new();
  GDBusConnection* watched = nullptr;
  std::array<guint, 3> subscriptions{};

  Impl(std::string s, std::chrono::milliseconds d) : service(std::move(s)), deadline(d) {
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    stop_deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    stopping = true;
    // Cancel what is still running, then keep the loop turning until it has come back or the grace ends.
    g_main_context_invoke(
        ctx,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<Impl*>(p);
          for (const auto& op : self->pending) g_cancellable_cancel(op->cancellable);
          g_cancellable_cancel(self->reads_cancel);
          return G_SOURCE_REMOVE;
        },
        this);
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, ctx);
    thread.join();
    // Nothing turns the loop any more, so no signal handler runs after this.
    if (watched) {
      for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(watched, id);
      g_object_unref(watched);
    }
    g_object_unref(reads_cancel);
    g_source_destroy(tick);
    g_source_unref(tick);
    g_main_context_unref(ctx);
  }

  void run() {
    g_main_context_push_thread_default(ctx);
    for (;;) {
      g_main_context_iteration(ctx, TRUE);
      if (stopping && (pending_count == 0 || std::chrono::steady_clock::now() >= stop_deadline)) break;
    }
    g_main_context_pop_thread_default(ctx);
  }

  // Subscribes, once, to what ends the known accounts. The subscriptions go out on the connection
  // before the search that follows, so the bus routes every signal sent after that search began.
  // Any sender is heard: a signal from elsewhere only makes paths be read again.
  void watch(GDBusConnection* connection) {
    if (watched) return;
    watched = G_DBUS_CONNECTION(g_object_ref(connection));
    subscriptions = {
        g_dbus_connection_signal_subscribe(connection, nullptr, "org.freedesktop.Secret.Collection", nullptr, nullptr,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, item_signal, this, nullptr),
        g_dbus_connection_signal_subscribe(connection, nullptr, "org.freedesktop.Secret.Service", nullptr, nullptr,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, forget_all, this, nullptr),
        g_dbus_connection_signal_subscribe(connection, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                           "NameOwnerChanged", "/org/freedesktop/DBus", kSecretsName,
                                           G_DBUS_SIGNAL_FLAGS_NONE, forget_all, this, nullptr),
    };
  }

  // ItemCreated, ItemChanged or ItemDeleted of a collection: the item's path is read again when a
  // search returns it. A signal of another shape forgets everything.
  static void item_signal(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                          const gchar* signal, GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(o)")))
      return forget_all(connection, sender, path, interface, signal, params, data);
    const gchar* item = nullptr;
    g_variant_get(params, "(&o)", &item);
    self->accounts.erase(item);
    self->reading.erase(item);
  }

  // A collection was created, changed or deleted (a new collection may reuse the paths of one that
  // went), or the Secret Service went away or was replaced: no known path can be trusted.
  static void forget_all(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->accounts.clear();
    self->reading.clear();
  }

  struct Start {
    Impl* impl;
    std::shared_ptr<Op> op;
  };

  static void finished(GObject*, GAsyncResult* res, gpointer data) {
    auto* start = static_cast<Start*>(data);
    auto op = start->op;
    GError* err = nullptr;
    bool ok = false;
    std::optional<std::string> value;
    switch (op->kind) {
      case Op::Kind::Get: {
        SecretValue* v = secret_password_lookup_binary_finish(res, &err);
        if (v) {
          gsize len = 0;
          const gchar* bytes = secret_value_get(v, &len);
          value = std::string(bytes, len);
          secret_value_unref(v);
        } else if (!err) {
          return check_locked(start);
        }
        ok = err == nullptr;
        break;
      }
      case Op::Kind::Set: ok = secret_password_store_finish(res, &err) && !err; break;
      case Op::Kind::Remove:
        if (!secret_password_clear_finish(res, &err) && !err) return check_locked(start);
        ok = err == nullptr;
        break;
      case Op::Kind::Search: break;  // answered by search_service and the steps after it
    }
    complete(start, ok, std::move(value), err);
  }

  // The search of all items of the service: one SearchItems call for their paths, then the
  // attributes of every unlocked item not known from an earlier search, all requested at once on
  // the one connection. (Asking libsecret for the items themselves costs a proxy per item with its
  // own bus round trips, about a millisecond each; even a bare read costs the Secret Service a
  // fraction of that per item, so a listing after the first reads only what changed.) Items of
  // locked collections count as none, as their get() would fail.
  static void search_service(GObject*, GAsyncResult* res, gpointer data) {
    auto* start = static_cast<Start*>(data);
    Op& op = *start->op;
    GError* err = nullptr;
    op.secret_service = secret_service_get_finish(res, &err);
    if (!op.secret_service) return complete(start, false, std::nullopt, err);
    start->impl->watch(g_dbus_proxy_get_connection(G_DBUS_PROXY(op.secret_service)));
    GHashTable* attributes = secret_attributes_build(&kSchema, "service", op.service.c_str(), nullptr);
    secret_service_search_for_dbus_paths(op.secret_service, &kSchema, attributes, op.cancellable, found_paths, start);
    g_hash_table_unref(attributes);
  }

  // One attribute read still out: the item's path and the searches waiting for its answer.
  struct Read {
    Impl* impl;
    std::string path;
    std::vector<Start*> waiting;
  };

  static void found_paths(GObject*, GAsyncResult* res, gpointer data) {
    auto* start = static_cast<Start*>(data);
    Op& op = *start->op;
    Impl& impl = *start->impl;
    GError* err = nullptr;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (!secret_service_search_for_dbus_paths_finish(op.secret_service, res, &unlocked, &locked, &err))
      return complete(start, false, std::nullopt, err);
    g_strfreev(locked);
    // What the search found and is known stays known; paths it no longer returns are dropped.
    std::unordered_map<std::string, std::optional<std::string>> kept;
    std::vector<std::string> unknown;
    for (gchar** path = unlocked; path && *path; ++path) {
      if (auto it = impl.accounts.find(*path); it != impl.accounts.end()) {
        if (it->second) op.accounts.push_back(*it->second);
        kept.insert(impl.accounts.extract(it));
      } else {
        unknown.emplace_back(*path);
      }
    }
    g_strfreev(unlocked);
    impl.accounts = std::move(kept);
    op.attribute_reads = unknown.size();
    if (unknown.empty()) return complete(start, true, std::nullopt, nullptr);
    GDBusProxy* proxy = G_DBUS_PROXY(op.secret_service);
    GDBusConnection* connection = g_dbus_proxy_get_connection(proxy);
    const gchar* name = g_dbus_proxy_get_name(proxy);
    for (auto& path : unknown) {
      auto& read = impl.reading[path];
      if (read) {
        read->waiting.push_back(start);
        continue;
      }
      read = std::make_shared<Read>(Read{&impl, std::move(path), {start}});
      g_dbus_connection_call(connection, name, read->path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NONE, -1, impl.reads_cancel, read_attributes,
                             new std::shared_ptr<Read>(read));
    }
  }

  static void read_attributes(GObject* source, GAsyncResult* res, gpointer data) {
    const std::shared_ptr<Read> read = *static_cast<std::shared_ptr<Read>*>(data);
    delete static_cast<std::shared_ptr<Read>*>(data);
    Impl& impl = *read->impl;
    auto it = impl.reading.find(read->path);
    const bool current = it != impl.reading.end() && it->second == read;
    if (current) impl.reading.erase(it);
    GError* err = nullptr;
    std::optional<std::string> found;
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err)) {
      GVariant* attributes = nullptr;
      g_variant_get(reply, "(v)", &attributes);
      const gchar* account = nullptr;
      if (attributes && g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}")) &&
          g_variant_lookup(attributes, "account", "&s", &account))
        found = account;
      if (current) impl.accounts.insert_or_assign(read->path, found);
      if (attributes) g_variant_unref(attributes);
      g_variant_unref(reply);
    }
    // An item deleted since the search is simply not there; a cancel ends the searches waiting.
    const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    for (Start* start : read->waiting) {
      Op& op = *start->op;
      if (found) op.accounts.push_back(*found);
      if (cancelled && !op.read_error) op.read_error = g_error_copy(err);
      if (--op.attribute_reads > 0) continue;
      GError* failure = std::exchange(op.read_error, nullptr);
      complete(start, failure == nullptr, std::nullopt, failure);
    }
    if (err) g_error_free(err);
  }

  // A lookup or delete that found nothing also answers so when the item exists in a locked
  // collection. Only a search that sees locked items too tells "no item" from "locked item",
  // so that a delete never reports success while the secret stays behind.
  static void check_locked(Start* start) {
    const Op& op = *start->op;
    secret_password_search(&kSchema, SECRET_SEARCH_ALL, op.cancellable, searched, start, "service", op.service.c_str(),
                           "account", op.account.c_str(), nullptr);
  }

  static void searched(GObject*, GAsyncResult* res, gpointer data) {
    auto* start = static_cast<Start*>(data);
    GError* err = nullptr;
    GList* found = secret_password_search_finish(res, &err);
    if (found) {
      g_list_free_full(found, g_object_unref);
      if (!err) err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "the keyring holding this secret is locked");
    }
    complete(start, err == nullptr, std::nullopt, err);
  }

  static void complete(Start* start, bool ok, std::optional<std::string> value, GError* err) {
    auto op = start->op;
    {
      std::lock_guard lock(op->mu);
      op->done = true;
      op->ok = ok;
      op->value = std::move(value);
      if (err) op->error = err->message ? err->message : "unknown Secret Service error";
      op->cv.notify_all();
    }
    if (err) g_error_free(err);
    start->impl->pending.erase(op);
    start->impl->pending_count = start->impl->pending.size();
    delete start;
  }

  static gboolean begin(gpointer data) {
    auto* start = static_cast<Start*>(data);
    Op& op = *start->op;
    start->impl->pending.insert(start->op);
    start->impl->pending_count = start->impl->pending.size();
    const char* svc = op.service.c_str();
    const char* acc = op.account.c_str();
    switch (op.kind) {
      case Op::Kind::Get:
        secret_password_lookup(&kSchema, op.cancellable, finished, start, "service", svc, "account", acc, nullptr);
        break;
      case Op::Kind::Set: {
        SecretValue* v = secret_value_new(op.secret.data(), static_cast<gssize>(op.secret.size()), "text/plain");
        std::string label = fmt::format("JYR Transfer {}", op.account);
        secret_password_store_binary(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), v, op.cancellable, finished,
                                     start, "service", svc, "account", acc, nullptr);
        secret_value_unref(v);
        break;
      }
      case Op::Kind::Remove:
        secret_password_clear(&kSchema, op.cancellable, finished, start, "service", svc, "account", acc, nullptr);
        break;
      case Op::Kind::Search: secret_service_get(SECRET_SERVICE_NONE, op.cancellable, search_service, start); break;
    }
    return G_SOURCE_REMOVE;
  }

  // Runs one call on the GLib thread and waits for it, at most the deadline.
  std::shared_ptr<Op> call(Op::Kind kind, std::string_view key, std::string_view secret, std::string& failure) {
    auto op = std::make_shared<Op>();
    op->kind = kind;
    op->service = service;
    op->account = std::string(key);
    op->secret = std::string(secret);
    g_main_context_invoke(ctx, begin, new Start{this, op});

    const auto wait = silent ? std::min(deadline, kSilentProbe) : deadline;
    std::unique_lock lock(op->mu);
    if (!op->cv.wait_for(lock, wait, [&] { return op->done; })) {
      silent = true;
      lock.unlock();
      // Cancel on the GLib thread, where the call's handlers live; nobody waits for it.
      g_main_context_invoke_full(
          ctx, G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            g_cancellable_cancel(static_cast<std::shared_ptr<Op>*>(p)->get()->cancellable);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<Op>(op), [](gpointer p) { delete static_cast<std::shared_ptr<Op>*>(p); });
      failure = fmt::format("the Secret Service did not answer within {} ms", wait.count());
      return nullptr;
    }
    silent = false;
    if (!op->ok) {
      failure = op->error;
      return nullptr;
    }
    return op;
  }
};

KeychainStore::KeychainStore(std::string service, std::chrono::milliseconds deadline)
    : impl_(std::make_unique<Impl>(std::move(service), deadline)) {}

KeychainStore::~KeychainStore() = default;

const std::string& KeychainStore::service() const { return impl_->service; }

Result<std::optional<std::string>> KeychainStore::get(std::string_view key) {
  std::string failure;
  auto op = impl_->call(Op::Kind::Get, key, {}, failure);
  if (!op) return fail(CoreError::secret(std::move(failure)));
  std::lock_guard lock(op->mu);
  return std::move(op->value);
}

Result<void> KeychainStore::set(std::string_view key, std::string_view secret) {
  // Refused before anything goes out: the bus would drop a message this large, and the process with it.
  if (auto ok = jyr_core::check_secret_size(secret); !ok) return ok;
  std::string failure;
  if (!impl_->call(Op::Kind::Set, key, secret, failure)) return fail(CoreError::secret(std::move(failure)));
  return {};
}

Result<void> KeychainStore::remove(std::string_view key) {
  std::string failure;
  if (!impl_->call(Op::Kind::Remove, key, {}, failure)) return fail(CoreError::secret(std::move(failure)));
  return {};
}

void KeychainStore::warm_up() {
  auto op = std::make_shared<Op>();
  op->kind = Op::Kind::Search;
  op->service = impl_->service;
  g_main_context_invoke(impl_->ctx, Impl::begin, new Impl::Start{impl_.get(), op});
}

jyr_core::Result<std::unordered_set<std::string>> KeychainStore::keys_with_items(std::span<const std::string> keys) {
  std::string failure;
  auto op = impl_->call(Op::Kind::Search, {}, {}, failure);
  if (!op) return fail(CoreError::secret(std::move(failure)));
  const std::unordered_set<std::string_view> wanted(keys.begin(), keys.end());
  std::unordered_set<std::string> out;
  std::lock_guard lock(op->mu);
  for (auto& account : op->accounts)
    if (wanted.count(account)) out.insert(std::move(account));
  return out;
}

}  // namespace jyr_transfer_lib::platform
