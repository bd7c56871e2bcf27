#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "applog/applog.h"
#include "platform/make_dirs.h"
#include "shell/desktop_icons.h"
#include "shell/desktop_parts.h"

namespace tarvel::shell::desktop {
namespace {

// An AppIndicator without the library's XEmbed fallback icon, whose code
// reads past the end of the icon theme's search path. Where no panel takes
// StatusNotifierItems there is then no icon at all, which is what
// TrayHostPresent reports: the window minimises instead of hiding.
struct BusOnlyIndicator {
  AppIndicator parent;
};
struct BusOnlyIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(BusOnlyIndicator, bus_only_indicator, APP_INDICATOR_TYPE)

void bus_only_indicator_class_init(BusOnlyIndicatorClass* klass) {
  klass->parent_class.fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
  klass->parent_class.unfallback = nullptr;
}

void bus_only_indicator_init(BusOnlyIndicator*) {}

AppIndicator* NewIndicator(const TrayOptions& options) {
  return APP_INDICATOR(g_object_new(bus_only_indicator_get_type(), "id", options.id.c_str(),
                                    "category", "ApplicationStatus", "icon-name", kIconName,
                                    "icon-theme-path", options.icon_dir.c_str(), nullptr));
}

}  // namespace

SerialWorker::SerialWorker(std::function<void(bool)> fn)
    : fn_(std::move(fn)), thread_([this] { loop(); }) {}

SerialWorker::~SerialWorker() { Finish(); }

void SerialWorker::Post(bool value) {
  {
    std::lock_guard lock(mu_);
    if (finishing_) return;
    queue_.push_back(value);
  }
  cv_.notify_one();
}

void SerialWorker::Finish() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SerialWorker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return finishing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // finishing, nothing left
    const bool value = queue_.front();
    queue_.pop_front();
    lock.unlock();
    if (fn_) fn_(value);
    lock.lock();
  }
}

base::Status WriteIconTheme(const std::string& icon_dir) {
  for (const EmbeddedIcon& icon : EmbeddedIcons()) {
    const std::string dir = fmt::format("{}/hicolor/{}x{}/apps", icon_dir, icon.size, icon.size);
    TARVEL_RETURN_IF_ERROR(platform::MakeDirs(dir, 0700), "icon folder");
    const std::string path = fmt::format("{}/{}.png", dir, kIconName);
    const std::string temp = path + ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(icon.png.data(), static_cast<std::streamsize>(icon.png.size()));
      if (!out.flush()) return base::Fail(fmt::format("write {}: {}", temp, std::strerror(errno)));
    }
    // Whole files only: a tray host may read while a second start writes.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
      return base::Fail(fmt::format("rename {}: {}", path, std::strerror(errno)));
    }
  }
  return {};
}

base::Result<std::unique_ptr<Tray>> Tray::Create(const TrayOptions& options,
                                                 std::function<void()> show,
                                                 std::function<void()> quit) {
  TARVEL_RETURN_IF_ERROR(WriteIconTheme(options.icon_dir), "tray icon");
  std::unique_ptr<Tray> self(new Tray(options.pause_toggled, std::move(show), std::move(quit)));

  self->menu_ = gtk_menu_new();
  g_object_ref_sink(self->menu_);
  GtkWidget* open = gtk_menu_item_new_with_label(options.open_item.c_str());
  GtkWidget* pause = gtk_check_menu_item_new_with_label(options.pause_item.c_str());
  GtkWidget* quit_item = gtk_menu_item_new_with_label(options.quit_item.c_str());
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(pause), FALSE);
  self->pause_item_ = pause;
  g_signal_connect(open, "activate", G_CALLBACK(OnOpen), self.get());
  g_signal_connect(pause, "toggled", G_CALLBACK(OnPauseToggled), self.get());
  g_signal_connect(quit_item, "activate", G_CALLBACK(OnQuit), self.get());
  for (GtkWidget* item : {open, pause, gtk_separator_menu_item_new(), quit_item}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(self->menu_), item);
  }
  gtk_widget_show_all(self->menu_);

  self->indicator_ = NewIndicator(options);
  app_indicator_set_title(self->indicator_, options.label.c_str());
  app_indicator_set_label(self->indicator_, options.label.c_str(), options.label.c_str());
  app_indicator_set_menu(self->indicator_, GTK_MENU(self->menu_));
  // A host that sends a secondary (middle) click opens the window.
  app_indicator_set_secondary_activate_target(self->indicator_, open);
  app_indicator_set_status(self->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  applog::Info("tray: icon added");
  return self;
}

Tray::~Tray() {
  pause_worker_.Finish();
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* it = items; it != nullptr; it = it->next) {
      g_signal_handlers_disconnect_by_data(it->data, this);
    }
    g_list_free(items);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::OnOpen(GtkMenuItem*, gpointer data) {
  applog::Info("tray: open");
  static_cast<Tray*>(data)->show_();
}

void Tray::OnPauseToggled(GtkCheckMenuItem* item, gpointer data) {
  const bool checked = gtk_check_menu_item_get_active(item);
  applog::Info("tray: pause all", {{"checked", checked}});
  static_cast<Tray*>(data)->pause_worker_.Post(checked);
}

void Tray::SetPauseChecked(bool checked) {
  if (pause_item_ == nullptr) return;
  GtkCheckMenuItem* item = GTK_CHECK_MENU_ITEM(pause_item_);
  if (static_cast<bool>(gtk_check_menu_item_get_active(item)) == checked) return;
  // Not a click: the engine has the pause already.
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(&Tray::OnPauseToggled), this);
  gtk_check_menu_item_set_active(item, checked ? TRUE : FALSE);
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(&Tray::OnPauseToggled), this);
}

void Tray::OnQuit(GtkMenuItem*, gpointer data) {
  applog::Info("tray: quit");
  static_cast<Tray*>(data)->quit_();
}

}  // namespace tarvel::shell::desktop
