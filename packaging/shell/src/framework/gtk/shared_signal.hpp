// Signal handlers whose data is a shared record: each connection holds one
// reference, released with the connection.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tw::fw::gtk {

template <class Record, class Callback>
void connect_shared(gpointer instance, const char* signal, Callback callback,
                    const std::shared_ptr<Record>& record) {
    g_signal_connect_data(
        instance, signal, G_CALLBACK(callback), new std::shared_ptr<Record>(record),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Record>*>(data); },
        GConnectFlags(0));
}

// The record reference that a handler of connect_shared receives.
template <class Record>
std::shared_ptr<Record>& shared_of(gpointer data) {
    return *static_cast<std::shared_ptr<Record>*>(data);
}

}  // namespace tw::fw::gtk
