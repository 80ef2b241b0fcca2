// The frame of every modal dialog: backdrop, header with title and close button, body, footer.
// Only the topmost open dialog reacts to Escape and keeps Tab inside itself; the focus it found
// on opening comes back when it closes.
import { useEffect, useId, useRef, type ReactNode } from "react";
import { hideTooltip } from "../bridge";
import { IconClose } from "./Icons";

const stack: HTMLElement[] = [];

export function modalIsOpen(): boolean {
  return stack.length > 0;
}

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !el.closest("[hidden]") && el.offsetParent !== null,
  );
}

/** The element a newly opened dialog focuses: one marked for it, else the first field or button of the body. */
function initialFocus(root: HTMLElement): HTMLElement | null {
  const marked = root.querySelector<HTMLElement>("[data-autofocus]:not([disabled])");
  if (marked) return marked;
  const body = root.querySelector<HTMLElement>(".modal-body");
  const field = body?.querySelector<HTMLElement>("input:not([disabled]), select:not([disabled]), textarea:not([disabled])");
  if (field) return field;
  const inBody = body ? focusables(body)[0] : undefined;
  const footer = root.querySelector<HTMLElement>(".modal-footer");
  return inBody ?? (footer ? focusables(footer)[0] : undefined) ?? focusables(root)[0] ?? null;
}

export interface ModalDialogProps {
  title: string;
  onClose: () => void;
  width?: number;
  footer?: ReactNode;
  children: ReactNode;
  className?: string;
  danger?: boolean;
  role?: "dialog" | "alertdialog";
  /** False: no close button, and neither Escape nor the backdrop closes it (only its own buttons do). */
  closable?: boolean;
}

export function ModalDialog({ title, onClose, width = 460, footer, children, className, role = "dialog", closable = true }: ModalDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = closable ? onClose : () => undefined;
  const titleId = useId();

  useEffect(() => {
    const el = ref.current!;
    const before = document.activeElement as HTMLElement | null;
    // The tooltip of the button that opened the dialog would stay over it.
    hideTooltip();
    stack.push(el);
    (initialFocus(el) ?? el).focus();

    const onKey = (e: KeyboardEvent) => {
      if (stack[stack.length - 1] !== el) return;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        closeRef.current();
        return;
      }
      if (e.key === "Tab") {
        const list = focusables(el);
        if (list.length === 0) {
          e.preventDefault();
          return;
        }
        const i = list.indexOf(document.activeElement as HTMLElement);
        const next = e.shiftKey ? (i <= 0 ? list.length - 1 : i - 1) : i === -1 || i === list.length - 1 ? 0 : i + 1;
        e.preventDefault();
        list[next].focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      const at = stack.indexOf(el);
      if (at >= 0) stack.splice(at, 1);
      if (before && document.contains(before)) before.focus();
    };
  }, []);

  return (
    <div
      className="backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeRef.current();
      }}
    >
      <div
        ref={ref}
        className={`modal ${className ?? ""}`}
        role={role}
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        style={{ width }}
      >
        <div className="modal-header">
          <h2 id={titleId}>{title}</h2>
          {closable && (
            <button type="button" className="btn ghost icon small" title="Close" aria-label="Close" onClick={() => closeRef.current()}>
              <IconClose />
            </button>
          )}
        </div>
        <div className="modal-body">{children}</div>
        {footer && <div className="modal-footer">{footer}</div>}
      </div>
    </div>
  );
}
