// A stand-in notification server for the desktop tests: owns org.freedesktop.Notifications on the session
// bus, says it reads body markup, and appends "app<TAB>summary<TAB>body" for every Notify to the file it
// is given. Prints "ready" once it owns the name.
//   notifications <log file>
#include <gio/gio.h>

#include <cstdio>
#include <string_view>

namespace {

// GDBus checks each incoming call against these signatures before on_call runs. Notify's argument
// order must match the child indexes read there: 0, 1, 2, 3 and 4.
const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

// Borrowed from argv; main sets it before the object is registered, so on_call finds it set.
const char* g_log_path = nullptr;
// Raised before it is sent, so the first Notify gets id 1. A Notify that replaces an earlier one
// still gets a fresh id.
guint g_next = 0;

// Serves all the methods in kXml. Each branch must answer inv exactly once, since returning a
// value consumes it and an unanswered caller would wait until its timeout.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
    const std::string_view m = method;
    if (m == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // "&s" borrows the text from params, so these pointers need no freeing but hold only while
        // params lives.
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 1, "u", &replaces);
        g_variant_get_child(params, 2, "&s", &icon);
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        // Opened and closed on each call, so the line can be read from the file before the caller
        // gets its id. If the open fails, the line is dropped and the call is still answered.
        if (FILE* f = std::fopen(g_log_path, "a")) {
            std::fprintf(f, "%s\t%s\t%s\n", app, summary, body);
            std::fclose(f);
        }
        g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", ++g_next));
    } else if (m == "GetCapabilities") {
        const gchar* caps[] = {"body", "body-markup", nullptr};
        // "^as" reads caps up to its closing null.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
    } else {
        // CloseNotification lands here; a null value stands for an empty reply.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_log_path = argv[1];
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The two null entries are the property getter and setter: the interface declares no
    // properties.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return 1;
    // The object is registered before the name is requested, so a client that sees the name finds
    // something to call.
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    // Both callbacks run from the main loop below. If another process holds the name, the second
    // one ends this process with status 1.
    g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer) {
            std::printf("ready\n");
            std::fflush(stdout);
        },
        +[](GDBusConnection*, const gchar*, gpointer) { std::_Exit(1); }, nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
