#pragma once
// The approval dialog of writes and commands.

#include <string_view>

#include "agent/context.hpp"

namespace orvane::agent {

// Shows the Yes/No dialog and waits; yes only for Yes while the call's account is still current.
bool ask_approval(OperationContext& context, std::string_view title, std::string_view message);

}  // namespace orvane::agent
