/*
 * Registers a libnotify-backed Notifier with the app. install_notifications initialises the
 * library under the product name if needed, then each show builds one notification, shows it and
 * releases it, turning a failure into the service's error text.
 */
#include "shell/notification_service.h"

#include <libnotify/notify.h>

#include <deployment.h>

#include <mutex>

namespace orvel::shell {
namespace {

class LibnotifyNotifier : public Notifier {
 public:
  std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
    // libnotify keeps one process-wide connection to the service; calls into it take turns.
    std::lock_guard lock(mutex_);
    NotifyNotification* toast = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(toast, &error);
    // The notification is released whether or not showing it succeeded.
    g_object_unref(toast);
    if (shown) return {};
    // A refusal that comes without a GError still fails, with this fixed text.
    std::string text = error ? error->message : "the notification service refused the notification";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::expected<void, std::string> install_notifications(App& app) {
  // The check keeps a second install from initialising the library again.
  if (!notify_is_initted() && !notify_init(deployment::kProductName))
    return std::unexpected(std::string("the notification library could not be initialised"));
  app.manage<Notifier>(std::make_shared<LibnotifyNotifier>());
  return {};
}

}  // namespace orvel::shell
