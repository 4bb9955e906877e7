// The portal's file chooser over GDBus, on a main context of our own that
// poll() runs without waiting.
#include "file-chooser.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include "file-uri.h"

namespace {

constexpr const char *PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char *PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char *CHOOSER = "org.freedesktop.portal.FileChooser";
constexpr const char *REQUEST = "org.freedesktop.portal.Request";
// The bus may start the portal to answer whether it is there.
constexpr int PROBE_MS = 10000;
// How long the end waits for a dialog's close to go out.
constexpr gint64 CLOSE_WAIT_US = 500000;

// The session bus the desktop named; never one started just for the asking,
// which is what GLib's own lookup does where no address is set.
std::string session_bus_address() {
  const char *named = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (named != nullptr && *named != '\0') return named;
  const char *runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return "";
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st;
  if (stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  gchar *escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// The callbacks of calls made inside one of these come to our context.
class OnContext {
 public:
  explicit OnContext(GMainContext *context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~OnContext() { g_main_context_pop_thread_default(context_); }

 private:
  GMainContext *context_;
};

}  // namespace

enum class Phase { ABSENT, CONNECTING, PROBING, READY, CHOOSING };

struct FileChooser::Impl {
  GMainContext *context = nullptr;
  GCancellable *cancellable = nullptr;
  GDBusConnection *bus = nullptr;
  Phase phase = Phase::ABSENT;
  int pending = 0;  // calls whose callback has yet to run
  bool changed = false;
  std::string request;  // the open dialog's request object, whose Response ends it
  guint subscription = 0;
  unsigned tokens = 0;
  std::optional<Outcome> outcome;

  void set(Phase p) {
    phase = p;
    changed = true;
  }

  void end(Outcome o) {
    unsubscribe();
    request.clear();
    outcome = std::move(o);
    set(Phase::READY);
  }

  void unsubscribe() {
    if (subscription != 0) g_dbus_connection_signal_unsubscribe(bus, subscription);
    subscription = 0;
  }

  void subscribe(const std::string &path) {
    unsubscribe();
    subscription = g_dbus_connection_signal_subscribe(bus, PORTAL, REQUEST, "Response", path.c_str(), nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_response, this, nullptr);
  }

  static void on_connected(GObject *, GAsyncResult *result, gpointer data) {
    Impl *impl = static_cast<Impl *>(data);
    impl->pending--;
    GError *error = nullptr;
    impl->bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (impl->bus == nullptr) {
      g_error_free(error);
      impl->set(Phase::ABSENT);
      return;
    }
    // A bus that goes away takes the Open entry with it, never the program.
    g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
    impl->pending++;
    impl->set(Phase::PROBING);
    g_dbus_connection_call(impl->bus, PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", CHOOSER, "version"), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, PROBE_MS, impl->cancellable, on_probed, impl);
  }

  static void on_probed(GObject *, GAsyncResult *result, gpointer data) {
    Impl *impl = static_cast<Impl *>(data);
    impl->pending--;
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(impl->bus, result, &error);
    if (reply == nullptr) {
      g_error_free(error);
      impl->set(Phase::ABSENT);
      return;
    }
    g_variant_unref(reply);
    impl->set(Phase::READY);
  }

  struct Opening {
    Impl *impl;
    std::string request;  // the object the dialog was expected at
  };

  static void on_opened(GObject *, GAsyncResult *result, gpointer data) {
    Opening *opening = static_cast<Opening *>(data);
    Impl *impl = opening->impl;
    const std::string expected = std::move(opening->request);
    delete opening;
    impl->pending--;
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(impl->bus, result, &error);
    // Answered already (the Response can come first), or a dialog of another call.
    const bool current = impl->phase == Phase::CHOOSING && impl->request == expected;
    if (reply == nullptr) {
      if (current) impl->end({"", std::string("The file chooser failed: ") + error->message});
      g_error_free(error);
      return;
    }
    const gchar *handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // A portal that ignores the handle token puts the dialog elsewhere.
    if (current && expected != handle) {
      impl->request = handle;
      impl->subscribe(impl->request);
    }
    g_variant_unref(reply);
  }

  static void on_response(GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *,
                          GVariant *parameters, gpointer data) {
    Impl *impl = static_cast<Impl *>(data);
    if (impl->phase != Phase::CHOOSING || impl->request != path) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
      impl->end({"", "The file chooser gave an answer of the wrong form"});
      return;
    }
    guint32 response = 0;
    GVariant *results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    Outcome outcome;  // cancelled unless the answer says otherwise
    if (response == 0) {
      const gchar **uris = nullptr;
      if (!g_variant_lookup(results, "uris", "^a&s", &uris) || uris == nullptr || uris[0] == nullptr) {
        outcome.message = "The file chooser gave no file";
      } else {
        std::string why;
        std::optional<std::string> local = local_path_of_uri(uris[0], &why);
        if (local) {
          outcome.path = *local;
        } else {
          outcome.message = std::string("Not a local file: ") + uris[0] + " (" + why + ")";
        }
      }
      g_free(uris);
    }
    g_variant_unref(results);
    impl->end(std::move(outcome));
  }

  static void on_closed(GObject *, GAsyncResult *result, gpointer data) {
    Impl *impl = static_cast<Impl *>(data);
    impl->pending--;
    GVariant *reply = g_dbus_connection_call_finish(impl->bus, result, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
};

FileChooser::FileChooser() : impl_(new Impl) {
  const std::string address = session_bus_address();
  if (address.empty()) return;
  impl_->context = g_main_context_new();
  impl_->cancellable = g_cancellable_new();
  OnContext on(impl_->context);
  impl_->pending++;
  impl_->phase = Phase::CONNECTING;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, impl_->cancellable, Impl::on_connected, impl_);
}

FileChooser::~FileChooser() {
  if (impl_->context == nullptr) {
    delete impl_;
    return;
  }
  {
    OnContext on(impl_->context);
    if (impl_->phase == Phase::CHOOSING) {
      impl_->pending++;
      g_dbus_connection_call(impl_->bus, PORTAL, impl_->request.c_str(), REQUEST, "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, Impl::on_closed, impl_);
    }
    impl_->unsubscribe();
    g_cancellable_cancel(impl_->cancellable);
    const gint64 until = g_get_monotonic_time() + CLOSE_WAIT_US;
    while (impl_->pending > 0 && g_get_monotonic_time() < until) {
      if (!g_main_context_iteration(impl_->context, FALSE)) g_usleep(2000);
    }
  }
  // A call still unanswered (a bus that hangs) holds on to impl_: it is left to the end of the process.
  if (impl_->pending > 0) return;
  if (impl_->bus != nullptr) g_object_unref(impl_->bus);
  g_object_unref(impl_->cancellable);
  g_main_context_unref(impl_->context);
  delete impl_;
}

bool FileChooser::poll() {
  if (impl_->context == nullptr) return false;
  OnContext on(impl_->context);
  while (g_main_context_iteration(impl_->context, FALSE)) {
  }
  const bool changed = impl_->changed;
  impl_->changed = false;
  return changed;
}

bool FileChooser::available() const {
  return impl_->phase == Phase::READY || impl_->phase == Phase::CHOOSING;
}

bool FileChooser::choosing() const { return impl_->phase == Phase::CHOOSING; }

bool FileChooser::open(const std::string &parent_window, const std::string &title) {
  if (impl_->phase != Phase::READY) return false;
  OnContext on(impl_->context);
  // The portal puts the dialog's request at a path made of our name on the bus and this token; listening
  // there before asking catches a Response that comes before the reply.
  const std::string token = "risc" + std::to_string(++impl_->tokens);
  std::string sender = g_dbus_connection_get_unique_name(impl_->bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char &c : sender) {
    if (c == '.') c = '_';
  }
  impl_->request = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
  impl_->subscribe(impl_->request);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  impl_->pending++;
  impl_->set(Phase::CHOOSING);
  g_dbus_connection_call(impl_->bus, PORTAL, PORTAL_PATH, CHOOSER, "OpenFile",
                         g_variant_new("(ssa{sv})", parent_window.c_str(), title.c_str(), &options),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, impl_->cancellable,
                         Impl::on_opened, new Impl::Opening{impl_, impl_->request});
  return true;
}

std::optional<FileChooser::Outcome> FileChooser::take_outcome() {
  std::optional<Outcome> outcome = std::move(impl_->outcome);
  impl_->outcome.reset();
  return outcome;
}
