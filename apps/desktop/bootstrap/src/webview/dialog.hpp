#pragma once
// Message dialogs and the folder picker as values, free of any toolkit type: the web-view layer
// shows them, the local tools and the desktop logic describe them and read the answers.

#include <string>

namespace orvane::webview {

enum class DialogKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel, YesNo };
// `Closed`: the dialog went away without a button (Escape, the window's close button).
enum class DialogAnswer { Ok, Cancel, Yes, No, Closed };

struct MessageDialog {
  std::string title;
  std::string message;  // shown as plain text, line feeds kept
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::Ok;
};

// The folder the user picked: a local path, or a file URL when the chooser gave no local path.
struct PickedFolder {
  enum class Form { Path, FileUrl };
  Form form = Form::Path;
  std::string value;
};

}  // namespace orvane::webview
