/* Quorvel chat widget loader. Include as a classic script, then call
 *   quorvelWidget({ ws_url: "wss://relay.example.com/ws", minimized_mode: "icon" });
 * It places the chat window in an iframe at the bottom-right corner and sizes
 * the iframe as the window opens and minimises. */
var quorvelWidget = (function () {
  "use strict";

  var OPEN_WIDTH = 500;
  var OPEN_HEIGHT = 700;
  var BAR_HEIGHT = 56;
  var ICON_SIZE = 64;

  // Form encoding: space as "+", every byte but ASCII letters, digits and
  // "*-._" as %XX of its UTF-8 form.
  function formEncode(value) {
    var bytes = new TextEncoder().encode(String(value));
    var out = "";
    for (var i = 0; i < bytes.length; i++) {
      var b = bytes[i];
      if ((b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x5a) || (b >= 0x61 && b <= 0x7a) ||
          b === 0x2a || b === 0x2d || b === 0x2e || b === 0x5f) {
        out += String.fromCharCode(b);
      } else if (b === 0x20) {
        out += "+";
      } else {
        out += (b < 0x10 ? "%0" : "%") + b.toString(16).toUpperCase();
      }
    }
    return out;
  }

  function option(options, key, fallback) {
    var value = options[key];
    return value === undefined || value === null ? fallback : String(value);
  }

  function widgetAddress(config) {
    var query = [
      ["ws", config.wsUrl],
      ["meta", config.metadata],
      ["title", config.title],
      ["min_mode", config.minimizedMode]
    ];
    if (config.iconUrl) query.push(["icon", config.iconUrl]);
    return config.widgetOrigin + config.widgetPath + "?" + query.map(function (pair) {
      return formEncode(pair[0]) + "=" + formEncode(pair[1]);
    }).join("&");
  }

  function setSize(iframe, width, height) {
    iframe.style.width = width + "px";
    iframe.style.height = height + "px";
  }

  function mount(config) {
    var iconMode = config.minimizedMode === "icon";
    var closedHeight = BAR_HEIGHT;

    var iframe = document.createElement("iframe");
    iframe.src = widgetAddress(config);
    iframe.setAttribute("title", config.title || "Chat widget");
    iframe.setAttribute("allow", "clipboard-write; clipboard-read");
    var style = iframe.style;
    style.position = "fixed";
    style.bottom = "20px";
    style.right = "20px";
    style.border = "none";
    style.zIndex = "2147483647";
    style.boxShadow = "0 4px 12px rgba(0,0,0,0.4)";
    style.borderRadius = "14px";
    style.overflow = "hidden";
    style.background = "transparent";
    style.transition = "height 0.25s ease, width 0.25s ease";
    if (iconMode) {
      setSize(iframe, ICON_SIZE, ICON_SIZE);
    } else {
      setSize(iframe, OPEN_WIDTH, BAR_HEIGHT);
    }
    document.body.appendChild(iframe);

    window.addEventListener("message", function (event) {
      if (event.source !== iframe.contentWindow || !event.data) return;
      var data = event.data;
      if (data.type === "quorvel-widget:header-size") {
        var height = Number(data.height);
        if (!isFinite(height) || height <= 0) return;
        closedHeight = Math.ceil(height);
        if (config.minimizedMode === "bar") iframe.style.height = closedHeight + "px";
      } else if (data.type === "quorvel-widget:toggle") {
        if (data.open) {
          setSize(iframe, OPEN_WIDTH, OPEN_HEIGHT);
        } else if (iconMode) {
          setSize(iframe, ICON_SIZE, ICON_SIZE);
        } else {
          setSize(iframe, OPEN_WIDTH, closedHeight);
        }
      }
    });
  }

  return function quorvelWidget(options) {
    options = options || {};
    var config = {
      wsUrl: option(options, "ws_url", "/ws"),
      metadata: option(options, "metadata", ""),
      title: option(options, "title", "Chat with our support"),
      widgetOrigin: option(options, "widget_origin", ""),
      widgetPath: option(options, "widget_path", "/"),
      minimizedMode: option(options, "minimized_mode", "bar"),
      iconUrl: option(options, "icon_url", "")
    };
    if (!document.body) {
      document.addEventListener("DOMContentLoaded", function () { mount(config); }, { once: true });
      return;
    }
    mount(config);
  };
})();
