// The desktop program's process on Linux: its log, one instance per user
// (the session bus, else a lock file), the message loop and the signals
// that end it.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "base/app_dirs.h"
#include "base/format.h"
#include "base/log.h"
#include "gui/profile.h"
#include "gui/texts.h"
#include "gui/window_gtk.h"

namespace gui::gtk {
namespace {

class DiscardSink : public base::log::Sink {
 public:
  bool Enabled(base::log::Level) const override { return false; }
  void Write(const base::log::Record&) override {}
};

void showInfo(const char* text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text);
  gtk_window_set_title(GTK_WINDOW(dialog), kWindowTitle);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

// One instance per user even without a session bus: the lock lives as long
// as the process holds the descriptor. True when this process holds it (or
// no folder exists to keep one in).
bool acquireLock(const std::filesystem::path& runtime_dir) {
  std::filesystem::path path = runtime_dir;
  if (path.empty()) path = std::filesystem::temp_directory_path() / base::Format("qiv-vivuro-%d", ::getuid());
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  path /= kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    base::log::Warn("no single-instance lock (continuing)", {{"path", path.string()}, {"errno", errno}});
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open for the life of the process
}

void initLogging() {
  std::shared_ptr<base::log::Sink> sink;
  const std::filesystem::path state = base::UserStateDir();
  if (!state.empty()) sink = RotatingFileSink::Open(defaultLogPath(state));
  if (sink == nullptr) sink = std::make_shared<DiscardSink>();
  base::log::SetSink(std::move(sink));
}

void onStartup(GApplication*, gpointer refused) {
  // Another instance runs where the session bus could not tell us.
  if (!acquireLock(base::UserRuntimeDir())) *static_cast<bool*>(refused) = true;
}

}  // namespace

DesktopProcess::DesktopProcess() {
  initLogging();
  app_ = gtk_application_new(kAppID, G_APPLICATION_DEFAULT_FLAGS);
  bool refused = false;
  const gulong startup = g_signal_connect(app_, "startup", G_CALLBACK(onStartup), &refused);
  GError* error = nullptr;
  // Without a session bus this still succeeds, as an instance of its own;
  // the lock file then keeps it single.
  if (g_application_register(G_APPLICATION(app_), nullptr, &error) == FALSE) {
    base::log::Warn("not registered on the session bus (continuing)", {{"error", error->message}});
    g_error_free(error);
  }
  g_signal_handler_disconnect(app_, startup);
  if (g_application_get_is_remote(G_APPLICATION(app_)) != FALSE) {
    base::log::Info("another instance runs: asked it to show its window");
    g_application_activate(G_APPLICATION(app_));
    return;
  }
  if (refused) {
    showInfo("Программа уже запущена.");
    return;
  }
  primary_ = true;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    signal_sources_.push_back(g_unix_signal_add(sig, onTerminate, this));
  g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
}

DesktopProcess::~DesktopProcess() {
  for (guint source : signal_sources_) g_source_remove(source);
  g_object_unref(app_);
}

void DesktopProcess::Run(DesktopWindow& window) {
  window_ = &window;
  g_application_run(G_APPLICATION(app_), 0, nullptr);
  window_ = nullptr;
}

void DesktopProcess::onActivate(GApplication*, gpointer self) {
  auto* p = static_cast<DesktopProcess*>(self);
  if (!p->activated_) {
    p->activated_ = true;
    return;
  }
  if (p->window_ != nullptr) p->window_->showForAnotherInstance();
}

gboolean DesktopProcess::onTerminate(gpointer self) {
  auto* p = static_cast<DesktopProcess*>(self);
  if (p->window_ != nullptr) {
    p->window_->quitNow();
  } else {
    g_application_quit(G_APPLICATION(p->app_));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace gui::gtk
