/* Quorvel chat widget loader. Include as a classic script, then call
 *   quorvelWidget({ ws_url: "wss://relay.example.com/ws", minimized_mode: "icon" });
 * The widget page comes from the relay this script was loaded from, unless
 * `widget_origin` names another ("" for the page's own origin).
 * It places the chat window in an iframe at the bottom-right corner and sizes
 * the iframe as the window opens and minimises. On a viewport narrower than
 * 600 px the open window is a full-screen sheet instead: it fills the visible
 * viewport inside the safe-area insets, follows the on-screen keyboard, and
 * the page behind it does not scroll. */
var quorvelWidget = (function () {
  "use strict";

  var OPEN_WIDTH = 500;
  var OPEN_HEIGHT = 700;
  var BAR_HEIGHT = 56;
  var ICON_SIZE = 64;
  var SHEET_QUERY = "(max-width: 599.98px)";
  var SAFE_TOP = "env(safe-area-inset-top, 0px)";
  var SAFE_BOTTOM = "env(safe-area-inset-bottom, 0px)";
  var SAFE_LEFT = "env(safe-area-inset-left, 0px)";
  var SAFE_RIGHT = "env(safe-area-inset-right, 0px)";

  // Known only while the script runs, not when the page calls later. Empty
  // when the script was inlined or has an opaque origin: the page's own.
  var LOADER_ORIGIN = (function () {
    var script = document.currentScript;
    try {
      var origin = new URL(script.src).origin;
      return origin === "null" ? "" : origin;
    } catch (e) {
      return "";
    }
  })();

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
    if (config.greeting) query.push(["greeting", config.greeting]);
    if (config.iconUrl) query.push(["icon", config.iconUrl]);
    return config.widgetOrigin + config.widgetPath + "?" + query.map(function (pair) {
      return formEncode(pair[0]) + "=" + formEncode(pair[1]);
    }).join("&");
  }

  function setSize(iframe, width, height) {
    iframe.style.width = width + "px";
    iframe.style.height = height + "px";
  }

  // Stops the host page from scrolling behind the sheet; gives back what the
  // page had set.
  function holdScroll(hold, saved) {
    var roots = [document.documentElement, document.body].filter(Boolean);
    if (hold) {
      var before = roots.map(function (el) { return el.style.overflow; });
      roots.forEach(function (el) { el.style.overflow = "hidden"; });
      return before;
    }
    roots.forEach(function (el, i) { el.style.overflow = saved[i]; });
    return null;
  }

  function mount(config) {
    var iconMode = config.minimizedMode === "icon";
    var closedHeight = BAR_HEIGHT;
    var open = false;
    var savedScroll = null;
    var phone = typeof window.matchMedia === "function" ? window.matchMedia(SHEET_QUERY) : null;
    var viewport = window.visualViewport || null;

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
    // The closed bar never overflows a phone's screen.
    style.maxWidth = "calc(100% - 40px)";
    if (iconMode) {
      setSize(iframe, ICON_SIZE, ICON_SIZE);
    } else {
      setSize(iframe, OPEN_WIDTH, BAR_HEIGHT);
    }
    document.body.appendChild(iframe);

    // The visible viewport, which the on-screen keyboard shrinks; the sheet
    // keeps the input above it.
    function showSheet() {
      var top = viewport ? viewport.offsetTop : 0;
      var height = viewport ? viewport.height + "px" : "100dvh";
      var keyboardUp = viewport && viewport.height < window.innerHeight - 1;
      if (!savedScroll) savedScroll = holdScroll(true);
      style.transition = "none";
      style.maxWidth = "none";
      style.borderRadius = "0";
      style.boxShadow = "none";
      style.right = "auto";
      style.bottom = "auto";
      style.left = SAFE_LEFT;
      style.top = "calc(" + top + "px + " + SAFE_TOP + ")";
      style.width = "calc(100% - " + SAFE_LEFT + " - " + SAFE_RIGHT + ")";
      style.height = "calc(" + height + " - " + SAFE_TOP + (keyboardUp ? "" : " - " + SAFE_BOTTOM) + ")";
    }

    function showCorner() {
      if (savedScroll) {
        holdScroll(false, savedScroll);
        savedScroll = null;
        style.transition = "height 0.25s ease, width 0.25s ease";
        style.maxWidth = "calc(100% - 40px)";
        style.borderRadius = "14px";
        style.boxShadow = "0 4px 12px rgba(0,0,0,0.4)";
        style.top = "";
        style.left = "";
        style.right = "20px";
        style.bottom = "20px";
      }
      if (open) {
        setSize(iframe, OPEN_WIDTH, OPEN_HEIGHT);
      } else if (iconMode) {
        setSize(iframe, ICON_SIZE, ICON_SIZE);
      } else {
        setSize(iframe, OPEN_WIDTH, closedHeight);
      }
    }

    function layout() {
      if (open && phone && phone.matches) {
        showSheet();
      } else {
        showCorner();
      }
    }

    if (phone) {
      if (phone.addEventListener) {
        phone.addEventListener("change", layout);
      } else if (phone.addListener) {
        phone.addListener(layout);
      }
    }
    if (viewport) {
      viewport.addEventListener("resize", function () { if (savedScroll) showSheet(); });
      viewport.addEventListener("scroll", function () { if (savedScroll) showSheet(); });
    }

    window.addEventListener("message", function (event) {
      if (event.source !== iframe.contentWindow || !event.data) return;
      var data = event.data;
      if (data.type === "quorvel-widget:header-size") {
        var height = Number(data.height);
        if (!isFinite(height) || height <= 0) return;
        closedHeight = Math.ceil(height);
        if (config.minimizedMode === "bar" && !open) iframe.style.height = closedHeight + "px";
      } else if (data.type === "quorvel-widget:toggle") {
        open = Boolean(data.open);
        layout();
      }
    });
  }

  return function quorvelWidget(options) {
    options = options || {};
    var config = {
      wsUrl: option(options, "ws_url", "/ws"),
      metadata: option(options, "metadata", ""),
      title: option(options, "title", "Chat with our support"),
      widgetOrigin: option(options, "widget_origin", LOADER_ORIGIN),
      widgetPath: option(options, "widget_path", "/"),
      minimizedMode: option(options, "minimized_mode", "bar"),
      greeting: option(options, "greeting", ""),
      iconUrl: option(options, "icon_url", "")
    };
    if (!document.body) {
      document.addEventListener("DOMContentLoaded", function () { mount(config); }, { once: true });
      return;
    }
    mount(config);
  };
})();
