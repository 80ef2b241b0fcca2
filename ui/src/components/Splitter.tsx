// A draggable bar between two areas; arrow keys move it in steps.
import type { KeyboardEvent, PointerEvent } from "react";

export interface SplitterProps {
  orientation: "vertical" | "horizontal";
  label: string;
  value: number;
  onDrag: (clientPos: number) => void;
  onStep: (direction: -1 | 1) => void;
  onDone?: () => void;
}

export function Splitter({ orientation, label, value, onDrag, onStep, onDone }: SplitterProps) {
  const vertical = orientation === "vertical";
  const down = (e: PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const el = e.currentTarget;
    el.setPointerCapture(e.pointerId);
    const move = (ev: globalThis.PointerEvent) => onDrag(vertical ? ev.clientX : ev.clientY);
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
      onDone?.();
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
  };
  const key = (e: KeyboardEvent<HTMLDivElement>) => {
    const back = vertical ? "ArrowLeft" : "ArrowUp";
    const fwd = vertical ? "ArrowRight" : "ArrowDown";
    if (e.key !== back && e.key !== fwd) return;
    e.preventDefault();
    onStep(e.key === back ? -1 : 1);
    onDone?.();
  };
  return (
    <div
      className={vertical ? "splitter-v" : "splitter-h"}
      role="separator"
      aria-orientation={vertical ? "vertical" : "horizontal"}
      aria-label={label}
      aria-valuenow={Math.round(value)}
      title={label}
      tabIndex={0}
      onPointerDown={down}
      onKeyDown={key}
    />
  );
}
