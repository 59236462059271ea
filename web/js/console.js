// The operators' console: the conversations, one of them open, and the
// reply box; everything live over the console's WebSocket.
document.documentElement.dataset.console = "loading";
