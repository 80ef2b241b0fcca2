import { bootFacts } from "../bridge";
import { keychainName } from "./siteForm";

/** The secret store's name for labels, on the platform the page runs on. */
export function keychainLabel(): string {
  return keychainName(typeof navigator === "undefined" ? undefined : navigator, bootFacts()?.platform);
}

/** What the phone layout is decided on: the browser's name, the pointer and the window's width. */
export interface ScreenFacts {
  userAgent: string;
  coarsePointer: boolean;
  width: number;
}

/** Phones and tablets by name, and narrow touch screens; the desktop program never is one. */
export function isMobile(f: ScreenFacts): boolean {
  if (/Android|iPhone|iPad|iPod/.test(f.userAgent)) return true;
  return f.coarsePointer && f.width < 760;
}

/** The facts of the window the page is in; none outside a browser. */
export function screenFacts(): ScreenFacts | null {
  if (typeof navigator === "undefined" || typeof window === "undefined") return null;
  const coarse = typeof matchMedia !== "undefined" && matchMedia("(pointer: coarse)").matches;
  return { userAgent: navigator.userAgent, coarsePointer: coarse, width: window.innerWidth };
}

export function isPhoneLayout(): boolean {
  const f = screenFacts();
  return f !== null && isMobile(f);
}
