/*
 * Turns a blocking Yes/No dialog into a bool and checks the account afterwards, since it may
 * change while the dialog waits.
 */
#include "agent/approval.hpp"

namespace orvane::agent {

bool ask_approval(OperationContext& context, std::string_view title, std::string_view message) {
  MessageDialog dialog{std::string(title), std::string(message), DialogKind::Info, DialogButtons::YesNo};
  if (context.app.show_message(dialog) != DialogAnswer::Yes) return false;
  return context.account_unchanged();
}

}  // namespace orvane::agent
