// Scrolls that the page itself makes in a virtual list (a key that moves the cursor, a new folder
// starting at its top, a log that follows its end).
//
// The list learns where it stands from its element's scroll events, but the web view sends the
// event for a scroll made by the page only with a later frame, and shows the new position before
// that with the rows of the old one: the rows in view stay blank until the event comes, which on
// an idle page can be long after the key. So after each such scroll the list is told at once, by
// the same event, and draws the rows of the new position before anything is shown. (The event
// the web view sends later finds the list already there and changes nothing.)
import type { Virtualizer } from "@tanstack/react-virtual";

type List = Virtualizer<HTMLDivElement, Element>;

function tellList(list: List): void {
  list.scrollElement?.dispatchEvent(new Event("scroll"));
}

/** Scrolls a row into view ("auto": only as far as needed) and draws the rows now in view. */
export function scrollListToRow(list: List, index: number, align: "auto" | "start" | "end" = "auto"): void {
  list.scrollToIndex(index, { align });
  tellList(list);
}

/** Scrolls to the top and draws the first rows. */
export function scrollListToTop(list: List): void {
  list.scrollToOffset(0);
  tellList(list);
}
