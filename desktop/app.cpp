// The application on GTK: the window with its page, the tray, notifications, the single-instance socket and
// the signals. GTK, WebKit and the indicator are touched only on the main thread; the runtime reaches it
// through g_main_context_invoke and is never waited on from here.
#include "desktop/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/async.hpp"
#include "config/settings.hpp"
#include "desktop/assets.hpp"
#include "desktop/exit.hpp"
#include "desktop/instance.hpp"
#include "desktop/start.hpp"

namespace tarnwell::desktop {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppId = "dev.tarnwell.desktop";
constexpr const char* kScheme = "tarnwell-shell";
constexpr const char* kShellPage = "tarnwell-shell://app/index.html";
// The page object every shell page gets; the engine's pages never get it (see allow-list below).
constexpr const char* kPageObject =
    "window.tarnwellShell = { invoke: (c) => window.webkit.messageHandlers.shell.postMessage(c) };";
constexpr const char* kShellFilesServed[] = {"index.html", "shell.js", "shell.css", "jetbrains-mono.woff2"};
// Held on the session bus, for its whole life, by the copy that shows the tray icon: a copy attached to the
// engine another copy hosts shows no second icon while one is there.
constexpr const char* kTrayName = "dev.tarnwell.desktop.Tray";

struct App {
    Runtime runtime;
    std::shared_ptr<StartContext> ctx;
    fs::path private_dir;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppIndicator* tray = nullptr;
    bool tray_decided = false;
    // An attached copy without a tray icon of its own: closing its window is its quit.
    bool quit_on_close = false;
    // "http://127.0.0.1:<port>" once the page was given a connection; navigation there is allowed.
    std::string engine_origin;
};

App* g_app = nullptr;

// Runs fn on the main thread.
template <class F>
void on_main(F fn) {
    auto* boxed = new F(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<F*>(data); });
}

void show_window();

// ---- the shell page on the application's scheme ------------------------------------------------------

void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/')
        path.erase(0, 1);
    if (path.empty()) path = "index.html";
    std::optional<std::string_view> bytes;
    for (const char* served : kShellFilesServed) {
        if (path == served) bytes = asset(path);
    }
    if (!bytes) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no file %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The table is static: the stream reads it in place.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    const std::string type(content_type(path));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string policy(kShellPolicy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

bool on_shell_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(std::string(kScheme) + "://");
}

// "connection" from the shell page only: the engine's web app could post the same message, and must
// never learn the admin token this way.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    std::string command;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        command = text;
        g_free(text);
    }
    if (!g_app->view || !on_shell_page(g_app->view) || command != "connection") {
        webkit_script_message_reply_return_error_message(reply, "this command is not allowed here");
        return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    g_object_ref(value);
    auto strand = g_app->runtime.strand();
    auto task = [](std::shared_ptr<const StartContext> ctx, WebKitScriptMessageReply* reply,
                   JSCValue* value) -> asio::awaitable<void> {
        auto answer = co_await connection_command(ctx);
        on_main([answer = std::move(answer), reply, value] {
            if (answer) {
                g_app->engine_origin = answer->url;
                const auto json = connection_json(*answer);
                JSCValue* result = jsc_value_new_from_json(jsc_value_get_context(value), json.c_str());
                webkit_script_message_reply_return_value(reply, result);
                g_object_unref(result);
            } else {
                webkit_script_message_reply_return_error_message(reply, answer.error().text().c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(value);
        });
    };
    spawn(strand, task(g_app->ctx, reply, value), "the connection command");
    return TRUE;
}

bool allowed(std::string_view uri) {
    if (uri.starts_with(std::string(kScheme) + ":")) return true;
    const auto& origin = g_app->engine_origin;
    if (origin.empty() || !uri.starts_with(origin)) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/';
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && allowed(u)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Everything else (and every new window) belongs in the user's browser.
    webkit_policy_decision_ignore(decision);
    if (u.starts_with("http://") || u.starts_with("https://")) g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    return TRUE;
}

void quit();

gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer) {
    if (g_app->quit_on_close) {
        quit();
        return TRUE;
    }
    gtk_widget_hide(w);
    return TRUE;
}

// The window shows the start page and then one origin, the engine's web app: every other navigation goes to
// the person's browser. What a browser keeps for many sites costs the web process memory and start time here
// for nothing.
WebKitWebContext* make_context() {
    WebKitWebContext* ctx = webkit_web_context_new_ephemeral();
    // No page cache, no prewarmed or kept web processes, small memory caches: the app loads once and then
    // keeps its own state.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return ctx;
}

// The web app draws text, tables and a few icons. Painting on the CPU spares the web process the GL driver's
// buffers (on a machine without a GPU, a software GL whose buffers double its memory); the features below are
// ones it never uses, so their caches and start-up work are left out.
WebKitSettings* make_settings() {
    return webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-webgl", FALSE,
        "enable-webaudio", FALSE, "enable-media", FALSE, "enable-mediasource", FALSE, "enable-media-stream", FALSE,
        "enable-webrtc", FALSE, "enable-encrypted-media", FALSE, "enable-media-capabilities", FALSE,
        "enable-page-cache", FALSE, "enable-html5-database", FALSE, "enable-site-specific-quirks", FALSE, nullptr);
}

void build_window() {
    WebKitWebContext* ctx = make_context();
    webkit_web_context_register_uri_scheme(ctx, kScheme, serve_scheme, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), kScheme);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string shell_pages = std::string(kScheme) + "://*/*";
    const char* allow[] = {shell_pages.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(kPageObject, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "shell", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::shell", G_CALLBACK(on_message), nullptr);

    WebKitSettings* settings = make_settings();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                              "settings", settings, nullptr));
    g_object_unref(ctx);
    g_object_unref(ucm);
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tarnwell");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
    GdkGeometry min{};
    min.min_width = 520;
    min.min_height = 420;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &min, GDK_HINT_MIN_SIZE);
    const auto icon = g_app->private_dir / "icons" / "tarnwell.png";
    gtk_window_set_icon_from_file(GTK_WINDOW(window), icon.c_str(), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_app->window = window;
    g_app->view = view;
    webkit_web_view_load_uri(view, kShellPage);
}

void show_window() {
    if (!g_app->window) build_window();
    if (!g_app->window) {
        std::fprintf(stderr, "tarnwell: could not open the window: %s\n", "GTK made no window");
        return;
    }
    gtk_widget_show_all(g_app->window);
    gtk_window_deiconify(GTK_WINDOW(g_app->window));
    gtk_window_present(GTK_WINDOW(g_app->window));
}

// ---- tray, notifications, quit -----------------------------------------------------------------------

void quit() {
    auto strand = g_app->runtime.strand();
    std::function<void(int)> exit = [](int code) { on_main([code] { exit_now(code); }); };
    spawn(strand, quit_task(g_app->ctx->shared, exit), "the quit");
}

// Takes the tray's bus name; false only when another copy holds it. Without a session bus there is nobody
// to ask, and the tray itself only warns.
bool take_tray_name() {
    // Only a bus that is there: asking for the session bus without one would have GLib start one for the
    // display (dbus-launch), which can hold the main thread.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    const std::string runtime_bus = runtime ? std::string(runtime) + "/bus" : std::string();
    if ((!address || !*address) && (runtime_bus.empty() || !g_file_test(runtime_bus.c_str(), G_FILE_TEST_EXISTS)))
        return true;
    GError* err = nullptr;
    // The process's shared connection, kept for its whole life: the name goes with it.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        g_clear_error(&err);
        return true;
    }
    constexpr guint32 kDoNotQueue = 4;
    constexpr guint32 kExists = 3;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", kTrayName, kDoNotQueue), G_VARIANT_TYPE("(u)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!reply) {
        g_clear_error(&err);
        return true;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    return code != kExists;
}

// The quit of an attached copy stops nothing: the builds belong to the copy that hosts the engine.
Status build_tray(bool attached) {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Open Tarnwell");
    GtkWidget* sep = gtk_separator_menu_item_new();
    GtkWidget* quit_item = gtk_menu_item_new_with_label(attached ? "Quit this window" : "Quit Tarnwell (stops builds)");
    if (!menu || !open || !sep || !quit_item) return fail("could not make the tray menu");
    g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { show_window(); }), nullptr);
    g_signal_connect(quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) { quit(); }), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), sep);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
    gtk_widget_show_all(menu);
    const auto icons = g_app->private_dir / "icons";
    AppIndicator* tray = app_indicator_new("tarnwell", "tarnwell", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray) return fail("could not make the tray icon");
    app_indicator_set_icon_theme_path(tray, icons.c_str());
    app_indicator_set_title(tray, "Tarnwell");
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    app_indicator_set_menu(tray, GTK_MENU(menu));
    g_app->tray = tray;
    return {};
}

// Once the start knows whether this copy hosts or attached: the tray icon with its quit, or none when this
// copy attached and another one shows it. A second start (after a failed one) changes nothing.
void place_tray(bool attached) {
    if (g_app->tray_decided) return;
    g_app->tray_decided = true;
    if (!take_tray_name() && attached) {
        std::fprintf(stderr, "tarnwell: another copy shows the tray icon; closing this window quits this copy\n");
        g_app->quit_on_close = true;
        return;
    }
    if (auto t = build_tray(attached); !t) {
        std::fprintf(stderr, "Tarnwell could not start: %s\n", t.error().text().c_str());
        exit_now(1);
    }
}

// Sent from the blocking pool: showing is a synchronous D-Bus call that a hung server could hold for long.
void notify(const Note& n) {
    asio::post(g_app->runtime.pool(), [n] {
        static const bool markup = [] {
            GList* caps = notify_get_server_caps();
            bool found = false;
            for (GList* c = caps; c; c = c->next) {
                if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") found = true;
            }
            g_list_free_full(caps, g_free);
            return found;
        }();
        const std::string body = markup ? escape_markup(n.body) : n.body;
        const auto icon = g_app->private_dir / "icons" / "tarnwell.png";
        NotifyNotification* note = notify_notification_new(n.title.c_str(), body.c_str(), icon.c_str());
        notify_notification_show(note, nullptr);
        g_object_unref(note);
    });
}

Status write_icons(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(Error::os(ec).context("creating " + dir.string()));
    const std::pair<const char*, const char*> files[] = {{"icons/128x128.png", "tarnwell.png"},
                                                         {"icons/32x32.png", "tarnwell-32.png"}};
    for (const auto& [from, to] : files) {
        auto bytes = asset(from);
        if (!bytes) return fail(std::string("the program lacks ") + from);
        std::ofstream out(dir / to, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        if (!out) return fail("writing " + (dir / to).string());
    }
    return {};
}

gboolean on_peer(gint fd, GIOCondition, gpointer) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
        instance::serve(c, [] { show_window(); });
        ::close(c);
    }
    return G_SOURCE_CONTINUE;
}

int could_not_start(const Error& e) {
    std::fprintf(stderr, "Tarnwell could not start: %s\n", e.text().c_str());
    return 1;
}

}  // namespace

int run() {
    if (!gtk_init_check(nullptr, nullptr)) return could_not_start(Error("cannot open the display"));
    auto dir = instance::private_dir(kAppId);
    if (!dir) return could_not_start(dir.error());
    auto claimed = instance::claim(*dir);
    if (!claimed) return could_not_start(claimed.error());
    if (std::holds_alternative<instance::Shown>(*claimed)) return 0;
    auto owner = std::get<instance::Owner>(std::move(*claimed));

    // Never destroyed: the process ends through exit_now.
    g_app = new App;
    g_app->private_dir = *dir;
    auto ctx = std::make_shared<StartContext>();
    ctx->shared = std::make_shared<Shared>();
    ctx->data_dir = config::data_dir();
    ctx->runtime = &g_app->runtime;
    ctx->show = notify;
    g_app->ctx = ctx;
    set_exit_state(ctx->shared->hosted, ctx->data_dir);
    std::atexit(exit_backstop);

    if (auto w = write_icons(*dir / "icons"); !w) return could_not_start(w.error());
    // The window with its start page ("Starting the engine…") first: launching the web process is the longest
    // part of the start, and the engine opens while it runs.
    show_window();
    notify_init("Tarnwell");
    ctx->decided = [](bool attached) { on_main([attached] { place_tray(attached); }); };
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(
            sig, +[](gpointer) -> gboolean { exit_now(0); }, nullptr);
    }
    g_unix_fd_add(owner.listener.release(), G_IO_IN, on_peer, nullptr);

    g_app->runtime.start();
    start_engine(ctx);
    gtk_main();
    exit_now(0);
}

}  // namespace tarnwell::desktop
