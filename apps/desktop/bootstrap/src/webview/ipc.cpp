// Page calls: the global invoke function, the message handler behind it, the capability check and
// the dispatch to the command table.
//
// The message handler lives in a script world of its own, which page scripts cannot reach. The page
// side (window.__ORVANE_WEBVIEW__.invoke) hands each call to that world as a DOM event; the world
// adds what the page cannot forge (whether its frame is the top-level frame, and the document's URL)
// and posts it. So a subframe's call is always known for one, whatever its page does.
#include "base/panic.hpp"
#include "webview/internal/core.hpp"
#include "webview/internal/handles.hpp"

namespace orvane::webview {

namespace detail {

std::string invoke_world_script() {
  return R"js((() => {
  const topFrame = window.top === window;
  const handler = window.webkit.messageHandlers.)js" +
         std::string(kInvokeHandler) + R"js(;
  document.addEventListener('orvane-webview:call', (event) => {
    if (typeof event.detail !== 'string') return;
    let call;
    try { call = JSON.parse(event.detail); } catch (_) { return; }
    if (call === null || typeof call !== 'object' || typeof call.id !== 'number') return;
    const answer = (ok, value) => document.dispatchEvent(new CustomEvent('orvane-webview:answer', {
      detail: JSON.stringify({ id: call.id, ok, value }),
    }));
    handler.postMessage(JSON.stringify({
      command: call.command, args: call.args, top: topFrame, url: document.URL,
    })).then(
      (json) => answer(true, JSON.parse(json)),
      (failure) => answer(false, failure instanceof Error ? failure.message : String(failure)));
  });
})();)js";
}

std::string invoke_page_script() {
  return R"js((() => {
  if (window.__ORVANE_WEBVIEW__) return;
  let next = 0;
  const pending = new Map();
  document.addEventListener('orvane-webview:answer', (event) => {
    if (typeof event.detail !== 'string') return;
    let answer;
    try { answer = JSON.parse(event.detail); } catch (_) { return; }
    const waiting = pending.get(answer.id);
    if (!waiting) return;
    pending.delete(answer.id);
    if (answer.ok) waiting.resolve(answer.value); else waiting.reject(answer.value);
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, { resolve, reject });
    let detail;
    try {
      detail = JSON.stringify({ id, command: String(command), args: args === undefined ? {} : args });
    } catch (failure) {
      pending.delete(id);
      reject('the arguments of ' + String(command) + ' cannot be sent: ' + String(failure));
      return;
    }
    document.dispatchEvent(new CustomEvent('orvane-webview:call', { detail }));
  });
  Object.defineProperty(window, '__ORVANE_WEBVIEW__', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();)js";
}

void ReplyState::finish(bool ok, std::string payload) {
  auto owner = core.lock();
  if (!owner) return;
  auto deliver = [reply = reply, values = values, ok, payload = std::move(payload)]() {
    // The references taken with the message end with the answer.
    ObjectRef<JSCContext> owned_values(values);
    ScriptReplyRef owned_reply(reply);  // released before the context, as it was taken after it
    if (ok && values != nullptr) {
      ObjectRef<JSCValue> value(jsc_value_new_string(values, payload.c_str()));
      webkit_script_message_reply_return_value(reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply, ok ? "the application has ended" : payload.c_str());
    }
  };
  if (owner->on_ui_thread()) {
    deliver();
  } else {
    // When the loop has ended, the reply goes with the page.
    owner->post(std::move(deliver));
  }
}

nlohmann::json parse_invoke_message(std::string_view text) {
  bool too_deep = false;
  auto limit_depth = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    bool opens =
        event == nlohmann::json::parse_event_t::object_start || event == nlohmann::json::parse_event_t::array_start;
    if (opens && depth >= kMaxMessageDepth) too_deep = true;
    return !too_deep;
  };
  nlohmann::json call = nlohmann::json::parse(text, limit_depth, false);
  if (too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
  return call;
}

void Core::on_script_message(WindowRecord& record, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<ReplyState>();
  state->core = shared_from_this();
  state->reply = webkit_script_message_reply_ref(reply);
  // The answer is made in the message's own script context, which WebKit keeps for its replies.
  state->values = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  Reply answer(state);

  nlohmann::json call;
  if (jsc_value_is_string(message)) {
    GText text(jsc_value_to_string(message));
    call = parse_invoke_message(text.get());
  }
  if (!call.is_object() || !call.contains("command") || !call["command"].is_string() || !call.contains("top") ||
      !call["top"].is_boolean() || !call.contains("url") || !call["url"].is_string()) {
    state->command = "(unknown)";
    answer.reject("webview: malformed invoke message");
    return;
  }
  std::string name = call["command"].get<std::string>();
  state->command = name;
  if (!call["top"].get<bool>()) {
    answer.reject("webview: " + name + " refused: calls from subframes are not accepted");
    return;
  }
  auto command = commands.find(name);
  if (command == commands.end()) {
    answer.reject("webview: command " + name + " not found");
    return;
  }
  std::string page_url = call["url"].get<std::string>();
  Verdict verdict = authority->check(name, record.label, page_url);
  if (verdict != Verdict::Allowed) {
    answer.reject("webview: " + name + " not allowed on window " + record.label + " at " + page_url +
                  (verdict == Verdict::Denied ? ": denied by a capability" : ": no capability grants it"));
    return;
  }
  nlohmann::json args = call.contains("args") ? call["args"] : nlohmann::json::object();
  if (!args.is_object()) {
    answer.reject("invalid arguments of command `" + name + "`: expected an object of named arguments");
    return;
  }
  for (const auto& argument : command->second.arguments) {
    if (!args.contains(argument.name)) {
      answer.reject("invalid argument `" + argument.name + "` of command `" + name + "`: missing required key " +
                    argument.name);
      return;
    }
    if (argument.check) {
      if (auto refused = argument.check(args[argument.name])) {
        answer.reject("invalid argument `" + argument.name + "` of command `" + name + "`: " + *refused);
        return;
      }
    }
  }

  Invocation invocation{app_handle(), handle_for(record), name, std::move(args), answer};
  const Command& chosen = command->second;
  if (chosen.kind == CommandKind::Sync) {
    chosen.body(invocation);
    return;
  }
  auto body = chosen.body;
  spawn_thread([body, invocation = std::move(invocation)] { body(invocation); }, "command " + name).detach();
}

}  // namespace detail

void Reply::resolve(nlohmann::json value) const {
  if (state_->answered.exchange(true)) return;
  state_->finish(true, value.dump());
}

void Reply::reject(std::string text) const {
  if (state_->answered.exchange(true)) return;
  state_->finish(false, std::move(text));
}

}  // namespace orvane::webview
