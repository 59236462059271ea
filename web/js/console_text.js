// What the console calls things, and how it builds the elements that show
// them: every text from the relay goes in as textContent, never as markup.

// A conversation's name: its visitor and the first 8 characters of its id.
export const conversationName = (sessionId) => `Visitor ${String(sessionId).slice(0, 8)}`;

// Who wrote a message, as the console shows it.
export const author = (message) =>
  message.from === "visitor" ? "Visitor" : message.from === "bot" ? "Bot" : message.operator || "Operator";

// A time as hours and minutes, with the date in front when not today.
export function clock(ms) {
  if (!Number.isFinite(ms)) return "";
  const when = new Date(ms);
  const time = when.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  return when.toDateString() === new Date().toDateString()
    ? time
    : `${when.toLocaleDateString([], { month: "short", day: "numeric" })}, ${time}`;
}

// <time> for a moment in ms since the epoch.
export function timeElement(ms) {
  const element = make("time", "", clock(ms));
  if (Number.isFinite(ms)) element.dateTime = new Date(ms).toISOString();
  return element;
}

export function make(tag, className = "", text = null) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text !== null) element.textContent = text;
  return element;
}
