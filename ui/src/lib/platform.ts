import { bootFacts } from "../bridge";
import { keychainName } from "./siteForm";

/** The secret store's name for labels, on the platform the page runs on. */
export function keychainLabel(): string {
  return keychainName(typeof navigator === "undefined" ? undefined : navigator, bootFacts()?.platform);
}

/** Phones and narrow touch screens; the desktop program never is one. */
export function isPhoneLayout(): boolean {
  if (typeof navigator === "undefined") return false;
  if (/Android|iPhone|iPad|iPod/.test(navigator.userAgent)) return true;
  return typeof matchMedia !== "undefined" && matchMedia("(pointer: coarse)").matches && innerWidth < 760;
}
