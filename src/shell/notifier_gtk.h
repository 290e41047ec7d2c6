// System notifications through libnotify, for the GTK shell: one NotifyNotification per notice, whose
// "default" action stands for a click on the notification itself (reported as the action "tap"). Each object is kept until `forget_all`,
// so that its click still arrives; the click's callback runs on the main thread.
//
// libnotify keeps process-wide state without locks of its own: every call into it that is made off the main
// thread (show, forget) runs under one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/expected.h"
#include "shell/app.h"
#include "shell/handles.h"

typedef struct _NotifyNotification NotifyNotification;

namespace shell {

class GtkNotifier {
public:
    // `app_name` is given to notify_init.
    explicit GtkNotifier(std::string app_name);
    GtkNotifier(const GtkNotifier&) = delete;
    GtkNotifier& operator=(const GtkNotifier&) = delete;

    // Waits for the notification server; its error text on failure. Not on the main thread.
    common::Status show(const Notice& notice);
    // Releases every notification shown so far.
    void forget_all();
    // Main thread only, like the clicks it receives.
    void set_listener(App::NoticeListener listener);

private:
    static void on_default(NotifyNotification* n, char* action, void* self);

    const std::string app_name_;
    std::mutex mutex_;
    std::optional<bool> body_markup_;  // the server's capability, once it told it
    std::map<std::int32_t, GObjectHandle<NotifyNotification>> shown_;
    App::NoticeListener listener_;
};

}  // namespace shell
