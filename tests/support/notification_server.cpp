/*
 * Puts an object on the session bus that answers as a notification daemon, and keeps what it is
 * sent. The constructor starts a thread with its own GMainContext and waits until that thread has
 * registered the object, subscribed to badge signals and asked for the bus name. Both callbacks
 * run on that thread, append under one mutex and wake the waiters; the test's thread copies or
 * waits on the same vectors under that mutex. The destructor joins the thread before it releases
 * the connection.
 */
#include "support/notification_server.h"

#include <gio/gio.h>

#include <future>

namespace support {

namespace {

// GDBus checks incoming calls against this XML before on_call runs, so the argument types here
// must agree with the format string there: Notify's eight inputs read as (susssasa{sv}i).
const char* const INTROSPECTION = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

struct NotificationServer::Impl {
    std::vector<std::string> capabilities;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    guint owner = 0, object = 0, badge_watch = 0;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> received;
    std::vector<Badge> badges;
    std::uint32_t next_id = 1;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string name = method;
        if (name == "GetCapabilities") {
            GVariantBuilder b;
            // With the type fixed here, an empty capability list still becomes a valid empty
            // array.
            g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
            for (const auto& c : self->capabilities) g_variant_builder_add(&b, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &b));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "tests", "1", "1.2"));
        } else if (name == "CloseNotification") {
            // A null value sends an empty reply. The record in received stays, and no
            // NotificationClosed signal follows.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "Notify") {
            Received r;
            r.at = std::chrono::steady_clock::now();
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter* actions;
            GVariant* hints;
            gint32 timeout;
            // The & forms borrow strings from params, so they are copied into r; the iterator and
            // the hints are ours to free.
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            r.app_name = app;
            r.summary = summary;
            r.body = body;
            const gchar* a;
            while (g_variant_iter_next(actions, "&s", &a)) r.actions.emplace_back(a);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            // Recorded once the reply is on its way, so that a click sent after it reaches the app later.
            std::lock_guard lock(self->mutex);
            // The replaces argument has no influence: a second Notify that replaces 1 gets id 2
            // and an entry of its own.
            r.id = self->next_id++;
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", r.id));
            // Returning the value only queues the reply. The flush waits until it is written, and
            // as the entry is added after that, wait_for cannot report this notification earlier.
            g_dbus_connection_flush_sync(self->bus, nullptr, nullptr);
            self->received.push_back(r);
            self->changed.notify_all();
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    static void on_badge(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Signals are not checked against any XML and come from whoever sends them, so the type
        // must be right before g_variant_get unpacks it.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv})"))) return;
        Badge badge;
        const gchar* uri;
        GVariantIter* props;
        g_variant_get(params, "(&sa{sv})", &uri, &props);
        badge.app_uri = uri;
        const gchar* key;
        GVariant* value;
        // The value comes out of its variant with a reference of its own, hence the unref on each
        // turn; the key is borrowed.
        while (g_variant_iter_next(props, "{&sv}", &key, &value)) {
            if (std::string(key) == "count" && g_variant_is_of_type(value, G_VARIANT_TYPE_INT64))
                badge.count = g_variant_get_int64(value);
            if (std::string(key) == "count-visible" && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
                badge.visible = g_variant_get_boolean(value);
            g_variant_unref(value);
        }
        g_variant_iter_free(props);
        std::lock_guard lock(self->mutex);
        self->badges.push_back(badge);
        self->changed.notify_all();
    }
};

NotificationServer::NotificationServer(std::vector<std::string> capabilities) : impl_(std::make_unique<Impl>()) {
    impl_->capabilities = std::move(capabilities);
    std::promise<bool> ready;
    auto started = ready.get_future();
    Impl* impl = impl_.get();
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    impl->thread = std::thread([impl, &ready] {
        // GDBus delivers calls and signals to the context that is the thread's default at
        // registration. Without this push they would go to the global default context, which this
        // thread does not run.
        g_main_context_push_thread_default(impl->context);
        // The session connection is shared by the whole process, so cleanup has to undo each
        // registration itself instead of relying on the connection closing.
        impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = impl->bus ? g_dbus_node_info_new_for_xml(INTROSPECTION, nullptr) : nullptr;
        if (!node) {
            ready.set_value(false);
            g_main_context_pop_thread_default(impl->context);
            return;
        }
        static const GDBusInterfaceVTable vtable{&Impl::on_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so a client that sees the name finds the object
        // behind it.
        impl->object = g_dbus_connection_register_object(impl->bus, "/org/freedesktop/Notifications",
                                                         node->interfaces[0], &vtable, impl, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        impl->badge_watch = g_dbus_connection_signal_subscribe(impl->bus, nullptr, "com.canonical.Unity.LauncherEntry",
                                                               "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                               &Impl::on_badge, impl, nullptr);
        // Owning the name synchronously: the server is reachable once the constructor returns.
        GVariant* reply = g_dbus_connection_call_sync(
            impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        // Stays 0 when the call fails. The bus answers 1 for a new owner, 3 when another
        // connection holds the name and 4 when this one already does; running() is true for 1
        // alone.
        guint32 result = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        ready.set_value(result == 1);  // PRIMARY_OWNER
        // Runs even when the name was refused: badges are still recorded until the destructor ends
        // the loop.
        g_main_loop_run(impl->loop);
        g_dbus_connection_signal_unsubscribe(impl->bus, impl->badge_watch);
        g_dbus_connection_unregister_object(impl->bus, impl->object);
        // The shared connection may stay open, so the name is given back explicitly; otherwise a
        // later server in this process would get 4.
        g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "ReleaseName", g_variant_new("(s)", "org.freedesktop.Notifications"), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        g_dbus_connection_flush_sync(impl->bus, nullptr, nullptr);
        g_main_context_pop_thread_default(impl->context);
    });
    running_ = started.get();
}

NotificationServer::~NotificationServer() {
    // While the loop runs, its thread owns the context and the quit is queued there. If startup
    // failed and the thread has returned, the context has no owner and the function runs here at
    // once.
    g_main_context_invoke(impl_->context, +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, impl_->loop);
    if (impl_->thread.joinable()) impl_->thread.join();
    if (impl_->bus) g_object_unref(impl_->bus);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

std::vector<NotificationServer::Received> NotificationServer::received() {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Counts from the server's start, as received is not cleared: after one notification, waiting for
// the next takes a count of 2.
bool NotificationServer::wait_for(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

// Needs a connection, so check running() first. The id is not compared with those handed out.
void NotificationServer::invoke(std::uint32_t id, const std::string& action, const std::string& token) {
    // As a desktop's server does, the activation token first.
    if (!token.empty())
        g_dbus_connection_emit_signal(impl_->bus, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActivationToken",
                                      g_variant_new("(us)", id, token.c_str()), nullptr);
    g_dbus_connection_emit_signal(impl_->bus, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

std::vector<NotificationServer::Badge> NotificationServer::badges() {
    std::lock_guard lock(impl_->mutex);
    return impl_->badges;
}

// Looks through the whole history, not just the latest update. After {count 3, visible true} and
// then {visible false}, waiting for 3 and waiting for nullopt both succeed at once.
bool NotificationServer::wait_for_badge(std::optional<std::int64_t> shown, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] {
        for (const auto& b : impl_->badges) {
            // An update that says nothing of visibility counts as hidden, so {count 3} alone
            // satisfies a wait for nullopt but not one for 3.
            const bool visible = b.visible.value_or(false);
            if (shown ? (visible && b.count == shown) : !visible) return true;
        }
        return false;
    });
}

}  // namespace support
