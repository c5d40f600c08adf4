// Message dialogs and the native folder picker, shown on the UI thread; a worker that asks waits.
#include "webview/internal/core.hpp"
#include "webview/internal/handles.hpp"

namespace orvane::webview {

namespace detail {

namespace {

// Heap-allocated context of one open message dialog: `open_message` creates it, and
// `on_message_response` takes it back and frees it.
struct MessageAnswer {
  std::weak_ptr<Core> core;
  std::function<void(DialogAnswer)> on_answer;
};

// The buttons added for custom labels use the same response codes, so they map here too. Escape
// and the window's close button arrive as GTK_RESPONSE_DELETE_EVENT and fall to `Closed`.
DialogAnswer answer_of(gint response) {
  switch (response) {
    case GTK_RESPONSE_OK: return DialogAnswer::Ok;
    case GTK_RESPONSE_CANCEL: return DialogAnswer::Cancel;
    case GTK_RESPONSE_YES: return DialogAnswer::Yes;
    case GTK_RESPONSE_NO: return DialogAnswer::No;
    default: return DialogAnswer::Closed;
  }
}

void forget_dialog(Core& core, GtkWidget* dialog) { std::erase(core.dialogs, dialog); }

// Takes ownership of `data`, so it must run once per dialog. The widget leaves `dialogs` before it
// is destroyed, so the list never keeps a dangling pointer to it.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageAnswer> answer(static_cast<MessageAnswer*>(data));
  auto core = answer->core.lock();
  if (core) forget_dialog(*core, GTK_WIDGET(dialog));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // The callback may be empty when the caller wants no answer. `guarded` keeps a C++ exception
  // from unwinding through GTK's C frames.
  if (core && answer->on_answer) core->guarded([&] { answer->on_answer(answer_of(response)); });
}

struct FolderAnswer {
  std::weak_ptr<Core> core;
  std::function<void(std::optional<PickedFolder>)> on_answer;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FolderAnswer> answer(static_cast<FolderAnswer*>(data));
  std::optional<PickedFolder> picked;
  // Any other response, such as Cancel, leaves `picked` empty, which is how a dismissed picker is
  // reported.
  if (response == GTK_RESPONSE_ACCEPT) {
    ObjectRef<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    if (file) {
      // `g_file_get_path` gives null for a location without a local path; only then is the URI
      // taken.
      if (GText path{g_file_get_path(file.get())}) {
        picked = PickedFolder{PickedFolder::Form::Path, path.get()};
      } else if (GText uri{g_file_get_uri(file.get())}) {
        picked = PickedFolder{PickedFolder::Form::FileUrl, uri.get()};
      }
    }
  }
  // A native chooser is a plain GObject, not a widget: this drops the reference held since
  // `open_folder_picker`, after the file has been read from it.
  g_object_unref(dialog);
  auto core = answer->core.lock();
  if (core) core->guarded([&] { answer->on_answer(std::move(picked)); });
}

}  // namespace

// Returns once the dialog is on screen; the answer comes later through the "response" signal.
void Core::open_message(const MessageDialog& spec, std::function<void(DialogAnswer)> on_answer,
                        const std::optional<ButtonLabels>& labels) {
  GtkMessageType type = spec.kind == DialogKind::Error     ? GTK_MESSAGE_ERROR
                        : spec.kind == DialogKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
  // Labels override `spec.buttons`: a YesNo dialog with labels still answers `Ok` or `Cancel`,
  // never `Yes` or `No`.
  GtkButtonsType buttons = labels                                    ? GTK_BUTTONS_NONE
                           : spec.buttons == DialogButtons::YesNo    ? GTK_BUTTONS_YES_NO
                           : spec.buttons == DialogButtons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                     : GTK_BUTTONS_OK;
  // The text goes in through "%s" because GTK treats this parameter as a printf format; a message
  // like "50% done" would otherwise be misread.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, buttons, "%s", spec.message.c_str());
  if (labels) {
    // Labels are taken as they stand: an underscore is not a mnemonic here.
    GtkWidget* cancel = gtk_dialog_add_button(GTK_DIALOG(dialog), labels->cancel.c_str(), GTK_RESPONSE_CANCEL);
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), labels->ok.c_str(), GTK_RESPONSE_OK);
    gtk_button_set_use_underline(GTK_BUTTON(cancel), FALSE);
    gtk_button_set_use_underline(GTK_BUTTON(ok), FALSE);
    // Enter activates a focused button before the default one, so OK is given the focus as well.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gtk_widget_grab_focus(ok);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  dialogs.push_back(dialog);
  auto* answer = new MessageAnswer{shared_from_this(), std::move(on_answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), answer);
  gtk_widget_show(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void Core::open_folder_picker(const std::string& title, std::function<void(std::optional<PickedFolder>)> on_answer) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  auto* answer = new FolderAnswer{shared_from_this(), std::move(on_answer)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_folder_response), answer);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace detail

namespace {

WebviewError no_plugin() { return error("the dialog plug-in is not registered"); }

}  // namespace

// Does not wait for the answer: `on_answer` runs later, on the UI thread.
Done AppHandle::show_message(MessageDialog dialog, std::function<void(DialogAnswer)> on_answer) const {
  if (!core_->dialogs_enabled) return no_plugin();
  return core_->request([core = core_, dialog = std::move(dialog), on_answer = std::move(on_answer)]() -> Done {
    // Tested inside the task because `exiting` belongs to the UI thread and may change while the
    // task is queued.
    if (core->exiting) return detail::ended_error();
    core->open_message(dialog, on_answer);
    return {};
  });
}

Done AppHandle::show_message(MessageDialog dialog, ButtonLabels labels,
                             std::function<void(DialogAnswer)> on_answer) const {
  if (!core_->dialogs_enabled) return no_plugin();
  return core_->request([core = core_, dialog = std::move(dialog), labels = std::move(labels),
                         on_answer = std::move(on_answer)]() -> Done {
    if (core->exiting) return detail::ended_error();
    core->open_message(dialog, on_answer, labels);
    return {};
  });
}

Expected<DialogAnswer> AppHandle::ask(MessageDialog dialog) const {
  if (!core_->dialogs_enabled) return no_plugin();
  // Waiting here on the UI thread would block the very loop that has to deliver the response.
  if (core_->on_ui_thread()) return error("a dialog is waited for on another thread than the UI thread");
  return core_->read<DialogAnswer>([core = core_, dialog = std::move(dialog)](auto slot) {
    if (core->exiting) {
      // The slot must be filled before returning: once the task has run, the guard in `read` no
      // longer answers for it, and the caller would wait forever.
      slot->set(detail::ended_error());
      return;
    }
    // Registered before the dialog opens, so a loop that ends with it still open releases the
    // waiting thread with `Closed`.
    std::uint64_t pending = core->on_shutdown_add([slot] { slot->set(DialogAnswer::Closed); });
    core->open_message(dialog, [core, slot, pending](DialogAnswer answer) {
      core->on_shutdown_remove(pending);
      slot->set(answer);
    });
  });
}

// An error means that the picker could not be shown; an empty optional means that no folder was
// chosen.
Expected<std::optional<PickedFolder>> AppHandle::pick_folder(std::string title) const {
  if (!core_->dialogs_enabled) return no_plugin();
  if (core_->on_ui_thread()) return error("the folder picker is waited for on another thread than the UI thread");
  return core_->read<std::optional<PickedFolder>>([core = core_, title = std::move(title)](auto slot) {
    if (core->exiting) {
      slot->set(detail::ended_error());
      return;
    }
    // A shutdown while the picker is open yields the same empty value as a cancel, so callers
    // cannot tell them apart.
    std::uint64_t pending = core->on_shutdown_add([slot] { slot->set(std::optional<PickedFolder>()); });
    core->open_folder_picker(title, [core, slot, pending](std::optional<PickedFolder> picked) {
      core->on_shutdown_remove(pending);
      slot->set(std::move(picked));
    });
  });
}

}  // namespace orvane::webview
