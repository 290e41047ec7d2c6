/*
 * Plays the desktop's side of the session bus for a test and reads back what the application
 * exports there. Desktop starts a thread that owns a private bus connection and runs a main loop;
 * its callbacks append to lists under a mutex and signal one condition variable, on which the wait
 * methods sleep. The free functions work apart from that thread: each makes blocking calls through
 * call() on the shared session connection and turns the GVariant reply into JSON or plain values.
 * A failed call comes back as null, which they pass on as false, none or an empty array.
 */
#include "support/desktop_bus.h"

#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace support::desktop {
namespace {

// The order of the interfaces matters: serve() registers interfaces[0] at the watcher's path and
// interfaces[1] at the file manager's. GDBus checks incoming arguments against these signatures,
// so the format strings in on_call() must change along with them.
const char* const INTROSPECTION = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// Throws when there is no session bus, so the readers built on call() can throw too, besides
// returning an empty result for a failed call.
GDBusConnection* session() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        // The message is copied before g_clear_error frees the text it points to.
        std::string text = error ? error->message : "no session bus";
        g_clear_error(&error);
        throw std::runtime_error(text);
    }
    return bus;  // a shared connection: the caller unrefs
}

// A call on the shared session connection; null on error.
GVariant* call(const std::string& bus_name, const std::string& path, const char* interface, const char* method,
               GVariant* args, const char* reply_type) {
    GDBusConnection* bus = session();
    GError* error = nullptr;
    // A floating `args` is consumed by the call, so callers do not unref it. A given `reply_type`
    // makes a reply of another signature an error, hence null, which lets callers unpack a
    // non-null reply without checking its type. The limit is 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(bus, bus_name.c_str(), path.c_str(), interface, method, args,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(bus);
    return reply;
}

// Borrows `v`; the caller still unrefs it. Types without a branch of their own become GVariant
// text, so an int32 5 gives the number 5, but a uint32 5 gives the string "5".
Json to_json(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    // Unboxes nested variants by recursion, so a string inside two variants still comes out as a
    // plain string.
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        Json out = to_json(inner);
        g_variant_unref(inner);
        return out;
    }
    char* text = g_variant_print(v, FALSE);
    Json out = text;
    g_free(text);
    return out;
}

}  // namespace

// State shared between the serving thread and the test's thread. The context and loop are created
// before the thread starts and released only after it is joined, so they need no lock.
struct Desktop::Impl {
    // Guards the three record lists, `ready` and `failure`, which the serving thread writes and
    // the test's thread reads.
    std::mutex mutex;
    // One condition serves the start-up wait and each kind of record, so every waiter must test
    // its own predicate after waking.
    std::condition_variable changed;
    std::vector<Registration> registrations;
    std::vector<std::vector<std::string>> shown;
    std::vector<std::int64_t> badges;
    bool ready = false;
    // Empty means the start succeeded; serve() fills it before it sets `ready`, so the constructor
    // sees the final value.
    std::string failure;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Handles both interfaces, as they share one vtable, and tells calls apart by method name
    // alone. Runs on the serving thread.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const char* service = nullptr;
            // "&s" borrows the string from `params`, which is why it is copied into the record
            // below.
            g_variant_get(params, "(&s)", &service);
            {
                std::lock_guard lock(self->mutex);
                self->registrations.push_back({sender ? sender : "", service ? service : ""});
            }
            self->changed.notify_all();
        } else if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* iter = nullptr;
            const char* startup = nullptr;
            g_variant_get(params, "(as&s)", &iter, &startup);
            std::vector<std::string> uris;
            const char* uri = nullptr;
            while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
            g_variant_iter_free(iter);
            {
                std::lock_guard lock(self->mutex);
                // One entry per call, even when its URI list is empty, so the size of `shown` is
                // the number of ShowItems calls.
                self->shown.push_back(std::move(uris));
            }
            self->changed.notify_all();
        }
        (void)interface;
        // Each method gets an empty reply, including those that are not recorded, so the caller
        // does not wait for its timeout. The reply follows the recording: once a caller has it,
        // the record is already there.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static void on_badge(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GVariant* props = nullptr;
        g_variant_get(params, "(&s@a{sv})", nullptr, &props);
        // Stays -1 when the update has no "count" or one that is not an int64, because a failed
        // lookup leaves the variable alone. Such an update still adds an entry to `badges`.
        gint64 count = -1;
        g_variant_lookup(props, "count", "x", &count);
        g_variant_unref(props);
        {
            std::lock_guard lock(self->mutex);
            self->badges.push_back(count);
        }
        self->changed.notify_all();
    }

    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                            GError**, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Reports a host whether or not RegisterStatusNotifierHost was ever called.
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // The remaining readable property is RegisteredStatusNotifierItems, so it needs no name
        // check. It lists the service strings just as they were passed, duplicates included.
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mutex);
        for (const auto& r : self->registrations) g_variant_builder_add(&items, "s", r.service.c_str());
        return g_variant_builder_end(&items);
    }

    // Body of the serving thread: connect, export the objects, take the names, report the outcome,
    // then run the loop until the destructor quits it. A failure on the way skips the loop but
    // still reaches the cleanup at the end.
    void serve() {
        // Must come before the registrations and the subscription: GDBus delivers their callbacks
        // in the context that is the thread's default when they are made. Without it they would go
        // to the global default context, which this loop does not run.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* bus = nullptr;
        GDBusNodeInfo* info = nullptr;
        try {
            char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!address) throw std::runtime_error(error ? error->message : "no session bus");
            // Opens a connection of its own instead of the shared one from g_bus_get_sync, so the
            // served names belong to a different unique name than the readers' calls, and closing
            // it below does not touch the shared connection.
            bus = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
            if (!bus) throw std::runtime_error(error ? error->message : "no connection");
            info = g_dbus_node_info_new_for_xml(INTROSPECTION, &error);
            if (!info) throw std::runtime_error(error ? error->message : "bad introspection");
            static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_get, nullptr, {}};
            // Objects are exported before the names are requested, so a client that sees a name
            // appear finds its object already answering.
            if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                   nullptr, &error) ||
                !g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[1], &vtable,
                                                   this, nullptr, &error))
                throw std::runtime_error(error ? error->message : "object not registered");
            // The null sender and object path match any, so badge updates from every connection
            // are recorded.
            g_dbus_connection_signal_subscribe(bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_badge, this, nullptr);
            for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.FileManager1"}) {
                GVariant* owned = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                    g_variant_new("(su)", name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                    5000, nullptr, &error);
                if (!owned) throw std::runtime_error(error ? error->message : "name not owned");
                guint32 result = 0;
                g_variant_get(owned, "(u)", &result);
                g_variant_unref(owned);
                // Reply 1 means this connection is now the primary owner. When another holds the
                // name, the do-not-queue flag yields 3 instead of a place in the queue, and the
                // start fails.
                if (result != 1) throw std::runtime_error(std::string(name) + " is owned by another connection");
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            failure = e.what();
        }
        // Waits until here because the exceptions above are built from error->message; they hold
        // copies by now.
        g_clear_error(&error);
        {
            std::lock_guard lock(mutex);
            // Set on success and on failure alike, since the constructor waits for this flag
            // without a timeout.
            ready = true;
        }
        changed.notify_all();
        // `failure` is read without the lock because this thread is its only writer.
        if (failure.empty()) g_main_loop_run(loop);
        if (info) g_dbus_node_info_unref(info);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
    }
};

// Blocks until serve() reports its outcome, and throws with its message if the start failed.
Desktop::Desktop() : impl_(std::make_unique<Impl>()) {
    impl_->context = g_main_context_new();
    impl_->loop = g_main_loop_new(impl_->context, FALSE);
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->ready; });
    if (!impl_->failure.empty()) {
        const std::string failure = impl_->failure;
        lock.unlock();
        // The join must come before the throw: the destructor does not run for a half-built
        // object, and destroying a joinable std::thread ends the process.
        impl_->thread.join();
        throw std::runtime_error("desktop bus: " + failure);
    }
}

Desktop::~Desktop() {
    if (impl_->thread.joinable()) {
        // Queues the quit as a source in the serving thread's context. Should the destructor run
        // before serve() has entered g_main_loop_run, the source waits there and ends the loop
        // once it starts; a direct quit at that moment would be lost.
        g_main_context_invoke(
            impl_->context, +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            impl_->loop);
        impl_->thread.join();
    }
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// Does not consume the record: later calls return the same first registration at once. None means
// the timeout passed.
std::optional<Desktop::Registration> Desktop::wait_registration(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, timeout, [&] { return !impl_->registrations.empty(); })) return std::nullopt;
    return impl_->registrations.front();
}

// Returns a copy of what has come, also on timeout, so the result may hold fewer than `count`
// lists, or more if further calls arrived. Callers should check the size.
std::vector<std::vector<std::string>> Desktop::wait_show_items(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return impl_->shown.size() >= count; });
    return impl_->shown;
}

// Like wait_show_items(), may return fewer or more than `count` values. Entries of -1 stand for
// updates without a usable count.
std::vector<std::int64_t> Desktop::wait_badges(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, timeout, [&] { return impl_->badges.size() >= count; });
    return impl_->badges;
}

namespace {

using MenuKey = std::pair<guint32, guint32>;
using Menus = std::map<MenuKey, GVariant*>;  // (group, menu) -> aa{sv}

// Start returns the menus of the whole group, so one call can fill several keys. On error `menus`
// stays as it was.
void load_group(const std::string& bus_name, const std::string& path, guint32 group, Menus& menus) {
    GVariantBuilder groups;
    g_variant_builder_init(&groups, G_VARIANT_TYPE("au"));
    g_variant_builder_add(&groups, "u", group);
    GVariant* reply = call(bus_name, path, "org.gtk.Menus", "Start", g_variant_new("(au)", &groups), "(a(uuaa{sv}))");
    if (!reply) return;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(uuaa{sv}))", &iter);
    guint32 g = 0, m = 0;
    GVariant* items = nullptr;
    while (g_variant_iter_next(iter, "(uu@aa{sv})", &g, &m, &items)) {
        // The map owns one reference per value. A new slot starts as null; a menu that arrives
        // again replaces the old value, which is released first.
        auto& slot = menus[{g, m}];
        if (slot) g_variant_unref(slot);
        slot = items;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
}

// Builds the item array of one menu and fetches its group only when the key is not yet in `menus`.
// A key still absent after that gives an empty array.
Json render(const std::string& bus_name, const std::string& path, MenuKey key, Menus& menus) {
    if (!menus.count(key)) load_group(bus_name, path, key.first, menus);
    Json out = Json::array();
    auto it = menus.find(key);
    if (it == menus.end()) return out;
    const gsize n = g_variant_n_children(it->second);
    for (gsize i = 0; i < n; ++i) {
        GVariant* item = g_variant_get_child_value(it->second, i);
        GVariantDict dict;
        g_variant_dict_init(&dict, item);
        guint32 g = 0, m = 0;
        // Sections are flattened into the parent's array. With sections [A, B] and [C] the result
        // is A, B, separator, C; the first adds no separator because `out` is still empty.
        if (g_variant_dict_lookup(&dict, ":section", "(uu)", &g, &m)) {
            if (!out.empty()) out.push_back({{"separator", true}});
            // The recursion may insert into `menus`; std::map keeps `it` valid through that, which
            // a hash map's rehash would not.
            for (auto& child : render(bus_name, path, {g, m}, menus)) out.push_back(child);
        } else {
            Json entry = Json::object();
            for (const char* name : {"label", "action", "target", "accel"}) {
                if (GVariant* v = g_variant_dict_lookup_value(&dict, name, nullptr)) {
                    entry[name] = to_json(v);
                    g_variant_unref(v);
                }
            }
            if (g_variant_dict_lookup(&dict, ":submenu", "(uu)", &g, &m))
                entry["submenu"] = render(bus_name, path, {g, m}, menus);
            out.push_back(entry);
        }
        g_variant_dict_clear(&dict);
        g_variant_unref(item);
    }
    return out;
}

// Unpacks one (id, properties, children) node. The children are dropped, so nested submenus do not
// show in the result.
Json layout_item(GVariant* node) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    // dbusmenu leaves out properties that have their default value, so `enabled` starts as true
    // and is overwritten when the node carries it. A node 3 with only a label "Quit" gives id 3,
    // enabled true, label "Quit".
    Json item = {{"id", id}, {"enabled", true}};
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        item[key] = to_json(value);
        g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return item;
}

}  // namespace

Json read_menubar(const std::string& bus_name, const std::string& object_path) {
    Menus menus;
    const std::string path = object_path + "/menus/menubar";
    // Group 0, menu 0 is the root of an exported menu model. An application that does not answer
    // yields an empty array, the same as an empty menu bar.
    Json out = render(bus_name, path, {0, 0}, menus);
    for (auto& [key, items] : menus) g_variant_unref(items);
    return out;
}

bool activate_action(const std::string& bus_name, const std::string& object_path, const std::string& action,
                     const std::optional<std::string>& target) {
    GVariantBuilder params;
    g_variant_builder_init(&params, G_VARIANT_TYPE("av"));
    // The parameter travels as an array of variants with zero or one element, D-Bus having no null
    // value. A target is sent as a string.
    if (target) g_variant_builder_add(&params, "v", g_variant_new_string(target->c_str()));
    GVariantBuilder platform;
    g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
    GVariant* reply = call(bus_name, object_path, "org.gtk.Actions", "Activate",
                           g_variant_new("(sava{sv})", action.c_str(), &params, &platform), nullptr);
    // True tells only that the call was answered without an error, not that the action had an
    // effect.
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

std::optional<Json> action_state(const std::string& bus_name, const std::string& object_path, const std::string& action) {
    GVariant* reply = call(bus_name, object_path, "org.gtk.Actions", "Describe", g_variant_new("(s)", action.c_str()),
                           "((bgav))");
    if (!reply) return std::nullopt;
    gboolean enabled = FALSE;
    const char* type = nullptr;
    GVariantIter* state = nullptr;
    // The double parentheses are the reply tuple around the one (bgav) structure. The state is an
    // array holding no element for a stateless action, so none can mean either that or a failed
    // call.
    g_variant_get(reply, "((b&gav))", &enabled, &type, &state);
    std::optional<Json> out;
    GVariant* value = nullptr;
    if (g_variant_iter_next(state, "v", &value)) {
        out = to_json(value);
        g_variant_unref(value);
    }
    g_variant_iter_free(state);
    g_variant_unref(reply);
    return out;
}

std::optional<unsigned> name_owner_pid(const std::string& bus_name) {
    // Asks the bus daemon itself, which answers with an error when the name has no owner.
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), "(u)");
    if (!reply) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

std::optional<std::string> item_property(const std::string& bus_name, const std::string& item_path,
                                         const std::string& property) {
    GVariant* reply = call(bus_name, item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()), "(v)");
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> out;
    // Values of other types, such as a boolean or an icon's pixel data, give none, just as a
    // failed call does.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
}

Json read_tray_menu(const std::string& bus_name, const std::string& menu_path) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    GVariant* reply = call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(iias)", 0, -1, &names), "(u(ia{sv}av))");
    Json out = Json::array();
    if (!reply) return out;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    // Child 2 of the (id, properties, children) tuple is the array of the root's items, each boxed
    // in a variant that must be opened before layout_item() can read it.
    GVariant* children = g_variant_get_child_value(root, 2);
    const gsize n = g_variant_n_children(children);
    for (gsize i = 0; i < n; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* node = g_variant_get_variant(boxed);
        out.push_back(layout_item(node));
        g_variant_unref(node);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
}

bool click_tray_item(const std::string& bus_name, const std::string& menu_path, int id) {
    GVariant* reply = call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

}  // namespace support::desktop
