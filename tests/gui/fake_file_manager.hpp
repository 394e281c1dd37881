// A desktop file manager's D-Bus face, for tests: it owns
// org.freedesktop.FileManager1 on the given bus, records each ShowItems call
// and holds its reply until the test lets it answer.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

struct ShowItemsCall {
    std::vector<std::string> uris;
    std::string startup_id;
};

class FakeFileManager {
public:
    static constexpr const char* NAME = "org.freedesktop.FileManager1";

    explicit FakeFileManager(const std::string& address) {
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_clear_error(&error);
        if (!connection_) return;
        // Calls are dispatched to the context that is the thread's default
        // while the object is registered: ours, run by our own thread.
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'>"
            "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
            "<arg type='s' name='StartupId' direction='in'/></method>"
            "</interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/FileManager1",
                                                          node->interfaces[0], &vtable, this, nullptr,
                                                          nullptr);
        g_dbus_node_info_unref(node);
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });

        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", NAME, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) {
            guint32 outcome = 0;
            g_variant_get(reply, "(u)", &outcome);
            owns_name_ = outcome == 1;  // the primary owner
            g_variant_unref(reply);
        }
    }

    ~FakeFileManager() { leave(); }

    FakeFileManager(const FakeFileManager&) = delete;
    FakeFileManager& operator=(const FakeFileManager&) = delete;

    bool owns_name() const { return owns_name_; }

    bool wait_for_calls(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
    }

    std::vector<ShowItemsCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Every call held so far gets its empty reply now.
    void answer_held_calls() {
        std::vector<GDBusMethodInvocation*> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto* invocation : held) g_dbus_method_invocation_return_value(invocation, nullptr);
        // Out on the bus before anything else happens, leaving included: a
        // reply still queued when the connection closes is never sent.
        if (!held.empty()) g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }

    // Answers what it holds, gives up the name and leaves the bus.
    void leave() {
        if (!connection_) return;
        answer_held_calls();
        g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        g_object_unref(connection_);
        connection_ = nullptr;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<FakeFileManager*>(data);
        ShowItemsCall call;
        if (g_strcmp0(method, "ShowItems") == 0) {
            const gchar** uris = nullptr;
            const gchar* startup_id = nullptr;
            g_variant_get(parameters, "(^a&s&s)", &uris, &startup_id);
            for (const gchar** uri = uris; uri && *uri; ++uri) call.uris.emplace_back(*uri);
            call.startup_id = startup_id ? startup_id : "";
            g_free(uris);
        }
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(std::move(call));
            self->held_.push_back(invocation);
        }
        self->arrived_.notify_all();
    }

    GDBusConnection* connection_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    guint registration_ = 0;
    std::thread thread_;
    bool owns_name_ = false;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<ShowItemsCall> calls_;
    std::vector<GDBusMethodInvocation*> held_;
};

}  // namespace tw::test
