/*
 * Builds the JavaScript the views inject and the snippet that delivers one event to it. The
 * injected script installs a frozen window.__ORVEL__ only on asset-scheme pages and only once.
 * invoke posts JSON messages that carry the token to the native handler and unwraps the ok/err
 * reply, while dispatch calls the listeners registered through listen.
 */
#include "shell/injected_script.h"

#include "shell/bridge.h"

#include <fmt/format.h>

namespace orvel::shell {

// Doubled braces are fmt escapes for literal JavaScript braces; only the named fields are
// substituted. Byte arguments travel as base64 in `bytes`, built in slices of 0x8000 bytes so that
// each spread call has a bounded number of arguments.
std::string injected_script(std::string_view token) {
  // Pages from elsewhere (the sign-in window's identity provider) get nothing.
  return fmt::format(R"js((() => {{
  if (location.protocol !== "{scheme}:" || window.__ORVEL__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{handler};
  const listeners = new Map();
  const toBase64 = (bytes) => {{
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }};
  const invoke = async (cmd, args = {{}}) => {{
    if (!handler) throw "The native bridge is not available in this window";
    const message = {{ cmd, token: "{token}" }};
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {{
      message.bytes = toBase64(new Uint8Array(args.buffer || args, args.byteOffset || 0, args.byteLength));
    }} else {{
      message.args = args;
    }}
    const reply = JSON.parse(await handler.postMessage(JSON.stringify(message)));
    if ("err" in reply) throw reply.err;
    return reply.ok;
  }};
  const listen = async (event, callback) => {{
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = {{ callback }};
    listeners.get(event).add(entry);
    return () => {{ listeners.get(event).delete(entry); }};
  }};
  const dispatch = (event, payload) => {{
    for (const entry of [...(listeners.get(event) || [])]) {{
      try {{ entry.callback({{ event, payload }}); }} catch (error) {{ console.error(error); }}
    }}
  }};
  Object.defineProperty(window, "__ORVEL__", {{
    value: Object.freeze({{
      invoke,
      listen,
      openUrl: (url) => invoke("{open_url}", {{ url }}),
      getVersion: () => invoke("{version}"),
      dispatch,
    }}),
  }});
}})();)js",
                     fmt::arg("scheme", kAssetScheme), fmt::arg("handler", kBridgeHandlerName), fmt::arg("token", token),
                     fmt::arg("open_url", App::kOpenUrlCommand), fmt::arg("version", App::kAppVersionCommand));
}

// Invalid UTF-8 in the event name is replaced rather than throwing. payload_text is inserted as
// given, so it must already be JSON. The guard makes the snippet do nothing on pages without the
// bridge.
std::string dispatch_script(std::string_view event, std::string_view payload_text) {
  // The event name and payload go in as JSON literals, so no text of theirs can break out.
  return fmt::format("window.__ORVEL__ && window.__ORVEL__.dispatch({}, {});",
                     Json(event).dump(-1, ' ', false, Json::error_handler_t::replace), payload_text);
}

}  // namespace orvel::shell
