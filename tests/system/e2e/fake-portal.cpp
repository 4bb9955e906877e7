// A stand-in for the desktop's file chooser portal on the session bus, for
// the start screen's tests. Each OpenFile call takes the next answer:
//   uri:URI      the dialog chose URI (its Response sent before the reply, as a racing portal may)
//   cancel:MS    the user cancelled after MS milliseconds
//   hold         the dialog stays open until closed
// Every call and every Close is a line in LOG, its fields apart by tabs:
// "open PARENT TITLE TOKEN modal|modeless REQUEST" and "close REQUEST". Prints "ready" once it owns the name.
//
//     fake-portal LOG ANSWER...      (DBUS_SESSION_BUS_ADDRESS names the bus)
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Other code picks the interfaces by position: index 0 is the file chooser that main registers,
// index 1 the request object registered for each call. Reordering them here would swap the two
// handlers' objects. GDBus checks a call's arguments against these signatures first, so
// on_chooser_call can unpack its tuple without testing its type.
const char *const XML =
    "<node>"
    " <interface name='org.freedesktop.portal.FileChooser'>"
    "  <method name='OpenFile'>"
    "   <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='o' direction='out'/>"
    "  </method>"
    "  <property name='version' type='u' access='read'/>"
    " </interface>"
    " <interface name='org.freedesktop.portal.Request'>"
    "  <method name='Close'/>"
    " </interface>"
    "</node>";

// Parsed from XML once in main and kept until the process ends, since each OpenFile call takes its
// request interface from it.
GDBusNodeInfo *node;
FILE *log_file;
std::vector<std::string> answers;
size_t next_answer = 0;

// Flushed line by line, because a stream to a file is normally buffered in blocks and a test reads
// the log while this process is still running.
void log_line(const std::string &line) {
  fprintf(log_file, "%s\n", line.c_str());
  fflush(log_file);
}

// Sends one Response signal, addressed to the caller alone rather than broadcast. With a uri the
// results hold a one-element "uris" array; with null they stay an empty dictionary, as for a
// cancelled dialog. The flush blocks until the signal is written out, which puts it ahead of a
// method reply sent later.
void respond(GDBusConnection *bus, const std::string &to, const std::string &request, guint32 code,
             const char *uri) {
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (uri != nullptr) {
    const char *uris[] = {uri, nullptr};
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, -1));
  }
  // g_variant_new ends and clears the builder when it takes it for a{sv}, so nothing is left to
  // free here.
  g_dbus_connection_emit_signal(bus, to.c_str(), request.c_str(), "org.freedesktop.portal.Request",
                                "Response", g_variant_new("(ua{sv})", code, &results), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Carries a delayed answer past the end of its call. The strings are copies, because the sender's
// name belongs to the invocation; the bus pointer is borrowed from the connection main keeps open.
struct Later {
  GDBusConnection *bus;
  std::string to, request;
};

// Runs once: it frees its data, so returning anything that kept the timer alive would use freed
// memory on the next tick.
gboolean cancel_now(gpointer data) {
  Later *later = static_cast<Later *>(data);
  respond(later->bus, later->to, later->request, 1, nullptr);
  delete later;
  return G_SOURCE_REMOVE;
}

// Answers calls on any of the request objects, telling them apart by path. Close is logged and
// gets an empty reply; it sends no Response.
void on_request_call(GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *method,
                     GVariant *, GDBusMethodInvocation *invocation, gpointer) {
  if (std::string(method) == "Close") log_line(std::string("close\t") + path);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable REQUEST_VTABLE = {on_request_call, nullptr, nullptr, {}};

// Logs the call, puts the request object on the bus, takes the next answer and then replies with
// the object's path. Calls arrive one at a time through the main loop, so the answer counter needs
// no lock.
void on_chooser_call(GDBusConnection *bus, const gchar *sender, const gchar *, const gchar *, const gchar *,
                     GVariant *parameters, GDBusMethodInvocation *invocation, gpointer) {
  const gchar *parent = nullptr, *title = nullptr;
  GVariant *options = nullptr;
  // The & strings point into parameters and are not freed, while @ hands over a reference to the
  // options, released at the end.
  g_variant_get(parameters, "(&s&s@a{sv})", &parent, &title, &options);
  const gchar *token = "";
  gboolean modal = FALSE;
  // A lookup that finds no entry, or one of another type, leaves its variable alone, so the empty
  // token and modeless stand as defaults. The token points into options, which must therefore
  // outlive its uses below.
  g_variant_lookup(options, "handle_token", "&s", &token);
  g_variant_lookup(options, "modal", "b", &modal);
  // The request path follows the portal's naming rule, so a client can subscribe to it before
  // calling: the leading colon goes and dots become underscores. Sender ":1.42" with token "t"
  // gives a path ending in "request/1_42/t".
  std::string name = sender + 1;
  for (char &c : name) {
    if (c == '.') c = '_';
  }
  const std::string request = std::string("/org/freedesktop/portal/desktop/request/") + name + "/" + token;
  log_line(std::string("open\t") + parent + "\t" + title + "\t" + token + "\t" +
           (modal ? "modal" : "modeless") + "\t" + request);
  g_dbus_connection_register_object(bus, request.c_str(), node->interfaces[1], &REQUEST_VTABLE, nullptr,
                                    nullptr, nullptr);
  // Once the answers run out, each further call is held. "hold" matches neither prefix below, so
  // such a call gets its reply and no Response.
  const std::string answer = next_answer < answers.size() ? answers[next_answer++] : "hold";
  if (answer.starts_with("uri:")) respond(bus, sender, request, 0, answer.c_str() + 4);
  // "cancel:250" leaves "250" after the seven-character prefix. The timer fires from the main
  // loop, so even a delay of 0 comes after this handler has replied.
  if (answer.starts_with("cancel:")) {
    g_timeout_add(std::stoi(answer.substr(7)), cancel_now, new Later{bus, sender, request});
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
  g_variant_unref(options);
}

// Version is the one readable property declared, so the property name needs no check.
GVariant *on_get(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GError **,
                 gpointer) {
  return g_variant_new_uint32(4);
}

const GDBusInterfaceVTable CHOOSER_VTABLE = {on_chooser_call, on_get, nullptr, {}};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: fake-portal LOG ANSWER...\n");
    return 2;
  }
  log_file = fopen(argv[1], "w");
  if (log_file == nullptr) return 1;
  for (int i = 2; i < argc; i++) answers.push_back(argv[i]);
  node = g_dbus_node_info_new_for_xml(XML, nullptr);
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    fprintf(stderr, "fake-portal: %s\n", error->message);
    return 1;
  }
  // The object goes up before the name is requested, so a client that sees the name appear finds
  // something behind it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0],
                                    &CHOOSER_VTABLE, nullptr, nullptr, nullptr);
  GVariant *owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (owned == nullptr) {
    fprintf(stderr, "fake-portal: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  // Flushed because a test may read this through a pipe, where it would otherwise sit in the
  // buffer while the loop runs.
  printf("ready\n");
  fflush(stdout);
  // Nothing quits this loop; the process serves calls until it is ended from outside.
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
