#include "applog/applog.h"
#include "shell/desktop_parts.h"

namespace tarvel::shell::desktop {

void FolderRequest::Answer(base::Result<std::string> result) {
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    answer = std::move(result);
  }
  cv.notify_all();
}

namespace {

void OnResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* request = static_cast<std::shared_ptr<FolderRequest>*>(data);
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = chosen;
      g_free(chosen);
    }
  }
  CloseFolderDialog(*request, path);
}

}  // namespace

void ShowFolderDialog(const std::shared_ptr<FolderRequest>& request, GtkWindow* parent) {
  // The native chooser goes through the desktop portal where one runs and is
  // GTK's own dialog otherwise.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request->choice.title.c_str(), parent,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, request->choice.can_create_folders);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  request->dialog = dialog;
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(OnResponse), new std::shared_ptr<FolderRequest>(request),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<FolderRequest>*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  applog::Info("folder dialog: shown");
}

void CloseFolderDialog(const std::shared_ptr<FolderRequest>& request,
                       base::Result<std::string> result) {
  // Keeps the request alive while its dialog's handler data goes.
  std::shared_ptr<FolderRequest> keep = request;
  if (GtkFileChooserNative* dialog = std::exchange(keep->dialog, nullptr)) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog));
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
  }
  keep->Answer(std::move(result));
}

}  // namespace tarvel::shell::desktop
